// Helpers of the SQL tests that check the committed store: a statement's outcome as text, and a
// table's committed indexes (B-tree, full-text, HNSW) against a rebuild from its committed rows.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/endian.h"
#include "core/kv/change_journal.h"
#include "core/vector/hnsw_persistence.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "sql/tests/executor/dml_test_support.h"

namespace morvel::embedded::testing {

// "rows N", the rows ("a | b; c | d"), "ok", or "error " and the message.
inline std::string sql_rows(EmbeddedDatabase& db, const std::string& text) {
  auto r = db.execute_sql(text);
  if (!r) return "error " + r.error().message();
  if (const auto* n = r->as<sql::ExecutionResult::RowsAffected>()) {
    return "rows " + std::to_string(n->count);
  }
  const auto* q = r->as<sql::ExecutionResult::Query>();
  if (!q) return "ok";
  std::string out;
  for (const auto& row : q->result.rows) {
    if (!out.empty()) out += "; ";
    for (size_t i = 0; i < row.size(); ++i) {
      out += (i ? " | " : "") + sql::dml_testing::dml_value_text(row[i]);
    }
  }
  return out;
}

// "" when every committed index of `table` equals its rebuild, else the first difference.
inline std::string committed_indexes_differ(EmbeddedDatabase& db, const std::string& table) {
  sql::TableMetadata t;
  std::vector<sql::IndexMetadata> indexes;
  {
    auto guard = read_catalog(db);
    if (!guard) return "catalog unreadable";
    const sql::TableMetadata* found = (*guard)->find_table(table);
    if (!found) return "no table " + table;
    t = *found;
    for (const sql::IndexMetadata* i : (*guard)->indexes_for_table(table)) indexes.push_back(*i);
  }
  KvTransaction read = db.state().store.begin(TxnMode::ReadOnly);
  std::map<std::string, HnswIndex> graphs;
  return sql::dml_testing::indexes_differ_from_rebuild(
      read, t, indexes, [&](const std::string& name) -> const HnswIndex* {
        auto graph = read_hnsw_index(name, read);
        if (!graph) return nullptr;
        return &graphs.emplace(name, std::move(*graph)).first->second;
      });
}

// Every key and value of the store but the journal's records, which hold their commit's time.
inline std::map<Bytes, Bytes, BytesLess> stored_entries_but_journal(EmbeddedDatabase& db) {
  KvTransaction read = db.state().store.begin(TxnMode::ReadOnly);
  auto it = read.scan_range(Bytes{}, Bytes(64, 0xff));
  EXPECT_TRUE(it);
  std::map<Bytes, Bytes, BytesLess> out;
  const std::string_view journal = kRangeChangePrefix;
  while (it) {
    auto pair = it->next();
    if (!pair) break;
    const std::string_view key(reinterpret_cast<const char*>(pair->first.data()),
                               pair->first.size());
    if (!key.starts_with(journal)) out.emplace(std::move(pair->first), std::move(pair->second));
  }
  return out;
}

// The journal's records as (scope, epoch, identity): the identity is the digest of a record's
// change list, so two stores whose commits noted the same changes give the same set. The origin
// and time are left out.
inline std::set<std::tuple<Bytes, uint64_t, std::string>> journal_records(EmbeddedDatabase& db) {
  KvTransaction read = db.state().store.begin(TxnMode::ReadOnly);
  const Bytes prefix(kRangeChangePrefix.begin(), kRangeChangePrefix.end());
  auto it = read.scan_range(prefix, prefix_successor(prefix));
  EXPECT_TRUE(it);
  std::set<std::tuple<Bytes, uint64_t, std::string>> out;
  const std::string_view epoch_keys = "epoch/";
  constexpr size_t kTail = 1 + 8 + 8 + 1 + 64;  // 0x00, origin, epoch, 0x00, identity
  while (it) {
    auto pair = it->next();
    if (!pair) break;
    const Bytes& key = pair->first;
    const std::string_view rest(reinterpret_cast<const char*>(key.data()) + prefix.size(),
                                key.size() - prefix.size());
    if (rest.starts_with(epoch_keys)) continue;
    EXPECT_GE(rest.size(), kTail);
    if (rest.size() < kTail) continue;
    const size_t scope_end = key.size() - kTail;
    out.emplace(Bytes(key.begin() + prefix.size(), key.begin() + scope_end),
                load_be<uint64_t>(key.data() + scope_end + 9),
                std::string(rest.substr(rest.size() - 64)));
  }
  return out;
}

}  // namespace morvel::embedded::testing
