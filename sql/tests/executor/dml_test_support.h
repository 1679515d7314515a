// The harness of the DML statement tests: one in-memory store, committed catalog and explicit
// transaction driven by SQL text through the planner and the in-transaction dispatcher, and a
// check that a table's index entries (B-tree, full-text, HNSW) equal those a rebuild from its rows
// would write.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/debug_writer.h"
#include "core/vector/hnsw_index.h"
#include "sql/executor/dml/dml_context.h"
#include "sql/executor/fts_bridge/fts_bridge.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/index_upkeep.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/executor/sql_session.h"
#include "sql/values/relational_keys.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql::dml_testing {

// NULL, integers and quoted texts as SQL writes them, other values as their debug text.
inline std::string dml_value_text(const SqlValue& v) { return exec_testing::cell_text(v); }

// Keys under `prefix` (full-text postings of one index share its index prefix).
std::set<Bytes> dml_keys_under(KvTransaction& txn, const Bytes& prefix);

// The live entries of an HNSW graph: row id to vector.
std::map<uint64_t, std::vector<float>> hnsw_live_entries(const HnswIndex& index);

// Every B-tree, full-text and HNSW index in `indexes` holds exactly the entries that writing it
// afresh from the table's rows gives (for HNSW: the live row ids and their vectors, through
// `hnsw`); the first difference, or "".
std::string indexes_differ_from_rebuild(
    KvTransaction& txn, const TableMetadata& t, const std::vector<IndexMetadata>& indexes,
    const std::function<const HnswIndex*(const std::string&)>& hnsw);

// Its members are defined in dml_test_support.cpp (test support), compiled once.
class DmlRun : public exec_testing::SqlSession {
 public:
  // "ok", "rows N", the result rows ("a | b; c | d"), or "error " and the message.
  std::string run(const std::string& sql);
  // The same for a plan that `edit` changes before it runs (plans the planner would refuse).
  std::string run(const std::string& sql, const std::function<void(LogicalPlan&)>& edit);

  void ok(const std::string& sql);

  // Registers an index the statements then keep up to date (the table must still be empty).
  void add_index(IndexMetadata index);

  // Every index of `name` (B-tree, full-text, HNSW) holds exactly the entries that writing it
  // afresh from the table's rows gives; the first difference, or "".
  std::string indexes_differ_from_rebuild(const std::string& name);
};

struct DmlStep {
  const char* sql;
  const char* expected;
};

void run_steps(DmlRun& db, std::initializer_list<DmlStep> steps);

}  // namespace morvel::sql::dml_testing
