// The harness of the DML statement tests: one in-memory store, committed catalog and explicit
// transaction driven by SQL text through the planner and the in-transaction dispatcher, and a
// check that a table's index entries equal those a rebuild from its rows would write.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/debug_writer.h"
#include "sql/executor/dml/dml_context.h"
#include "sql/executor/fts_bridge/fts_bridge.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/executor/sql_session.h"
#include "sql/values/relational_keys.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql::dml_testing {

inline std::string dml_value_text(const SqlValue& v) {
  switch (v.kind()) {
    case SqlValueKind::Null:
      return "NULL";
    case SqlValueKind::Integer:
      return std::to_string(v.get<SqlValueKind::Integer>());
    case SqlValueKind::Text:
      return "'" + v.get<SqlValueKind::Text>() + "'";
    default:
      return debug_text(v);
  }
}

class DmlRun : public exec_testing::SqlSession {
 public:
  // "ok", "rows N", the result rows ("a | b; c | d"), or "error " and the message.
  std::string run(const std::string& sql) {
    return outcome(sql, dml_value_text, " | ", "; ", "error ");
  }

  void ok(const std::string& sql) { ASSERT_EQ(run(sql), "ok") << sql; }

  // Registers an index the statements then keep up to date (the table must still be empty).
  void add_index(IndexMetadata index) {
    auto guard = catalog().write();
    index.index_id = *(*guard)->next_index_id();
    const QualifiedIndexName key = index.qualified_name();
    overlay().put_index(key, std::move(index));
  }

  // Every B-tree and full-text index of `name` holds exactly the entries that writing them
  // afresh from the table's rows gives; the first difference, or "".
  std::string indexes_differ_from_rebuild(const std::string& name) {
    const TableMetadata t = table(name);
    const std::vector<IndexMetadata> indexes = this->indexes(name);
    auto rows = TableStorage::read_all_rows(txn(), t);
    if (!rows) return "rows unreadable";
    for (const IndexMetadata& index : indexes) {
      const bool fts = index.method && *index.method == IndexMethod::Fts;
      if (index.method && !fts && *index.method != IndexMethod::BTree) continue;
      KvStore scratch = KvStore::in_memory();
      KvTransaction fresh = scratch.begin(TxnMode::ReadWrite);
      for (const StoredRow& row : *rows) {
        if (fts) {
          if (!fts_postings_on_insert(fresh, index, t.table_id, row.first, row.second)) {
            return "rebuild failed";
          }
          continue;
        }
        if (index.unique && index_key_has_null(index, row.second)) continue;
        IndexStorage rebuilt(fresh, index, t.table_id);
        if (!rebuilt.insert(row.second, row.first)) return "rebuild of " + index.name + " failed";
      }
      const Bytes prefix = index_key_prefix(index.index_id);
      if (keys_under(fresh, prefix) != keys_under(txn(), prefix)) {
        return "index " + index.name + " differs from its rebuild";
      }
    }
    return "";
  }

  // Keys under `prefix` (full-text postings of one index share its index prefix).
  static std::set<Bytes> keys_under(KvTransaction& txn, const Bytes& prefix) {
    std::set<Bytes> keys;
    auto scan = txn.scan_prefix(prefix);
    if (!scan) return keys;
    while (auto pair = scan->next()) keys.insert(std::move(pair->first));
    return keys;
  }
};

struct DmlStep {
  const char* sql;
  const char* expected;
};

inline void run_steps(DmlRun& db, std::initializer_list<DmlStep> steps) {
  for (const DmlStep& step : steps) EXPECT_EQ(db.run(step.sql), step.expected) << step.sql;
}

}  // namespace morvel::sql::dml_testing
