// The rows and index entries that DDL and DELETE delete or rewrite reach the transaction's
// range-change record: what the tracked keys give equals the difference of the whole row and index
// key spaces before and after.
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "common/testing/test_scale.h"
#include "core/kv/memory_kv.h"
#include "core/lsm/store_open.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/range_changes.h"
#include "sql/tests/executor/ddl_run.h"

namespace morvel::sql {
namespace {

using ddl_testing::DdlRun;
using KeyValues = std::map<Bytes, std::optional<Bytes>, BytesLess>;

KeyValues row_and_index_keys(KvTransaction& txn) {
  KeyValues out;
  auto scan = txn.scan_range(Bytes{0x01}, Bytes{0x03});
  EXPECT_TRUE(scan);
  while (auto pair = scan->next()) out.emplace(std::move(pair->first), std::move(pair->second));
  return out;
}

std::string entries_text(const std::vector<ChangeEntry>& entries) {
  std::string out;
  for (const ChangeEntry& e : entries) {
    out += std::to_string(e.kind) + ":" + std::to_string(e.index_number) + ":" + to_hex(e.first) +
           ":" + to_hex(e.second) + "\n";
  }
  return out;
}

// Plain and owned transactions, in memory and on disk: each store deletes a range its way.
struct Where {
  const char* name;
  DdlRun::Txn kind;
  bool disk;
};
constexpr Where kWheres[] = {{"memory, plain", DdlRun::Txn::Plain, false},
                             {"memory, owned", DdlRun::Txn::Owned, false},
                             {"disk, plain", DdlRun::Txn::Plain, true},
                             {"disk, owned", DdlRun::Txn::Owned, true}};

// A session over a new store of `where` (on disk, under `dir`).
std::unique_ptr<DdlRun> session_at(const Where& where, const testutil::TempDir& dir) {
  auto store = where.disk
                   ? open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{dir.path / "data", {}}})
                   : CoreResult<KvStore>(KvStore::in_memory());
  EXPECT_TRUE(store);
  return store ? std::make_unique<DdlRun>(where.kind, std::move(*store)) : nullptr;
}

// Runs the statements of `text`, separated by "; ", each of which must succeed.
void run_each(DdlRun& r, std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    const size_t cut = std::min(rest.find("; "), rest.size());
    const std::string done = r.run(std::string(rest.substr(0, cut)));
    ASSERT_EQ(done.find("error["), std::string::npos) << done;
    rest.remove_prefix(std::min(cut + 2, rest.size()));
  }
}

std::map<uint32_t, uint32_t> index_tables_of(DdlRun& r, std::initializer_list<const char*> tables) {
  std::map<uint32_t, uint32_t> out;
  for (const char* table : tables) {
    for (const IndexMetadata& i : r.indexes(table)) out[i.index_id] = r.table(table).table_id;
  }
  return out;
}

// The record the journal writes equals the difference of the whole key spaces (the record is
// written into the session's transaction).
void expect_whole_difference(DdlRun& r, const SqlDataSnapshot& journal, const KeyValues& before,
                             std::string_view statement) {
  auto expected = range_changes_of(journal, before, row_and_index_keys(r.txn));
  ASSERT_TRUE(expected);
  ASSERT_FALSE(expected->empty()) << statement;
  auto recorded = record_range_changes(journal, r.txn);
  ASSERT_TRUE(recorded) << recorded.error().message();
  ASSERT_TRUE(recorded->has_value()) << statement;
  EXPECT_EQ(entries_text((*recorded)->changes), entries_text(*expected)) << statement;
}

// An index's entry keys as stored, and as its rows make them (rows with a NULL have none in a
// unique index), in hex, ascending.
std::vector<std::string> stored_entries(KvTransaction& txn, uint32_t index_id) {
  std::vector<std::string> out;
  auto scan = txn.scan_prefix(index_key_prefix(index_id));
  EXPECT_TRUE(scan);
  while (auto pair = scan->next()) out.push_back(to_hex(pair->first));
  return out;
}
std::vector<std::string> entries_of_rows(DdlRun& r, const IndexMetadata& index,
                                         const std::string& table) {
  const IndexStorage storage(r.txn, index, r.table(table).table_id);
  std::vector<std::string> out;
  for (const auto& [row_id, values] : r.rows(table)) {
    bool has_null = false;
    for (uint64_t c : index.column_indices) has_null |= values[c].is_null();
    if (index.unique && has_null) continue;
    auto key = storage.entry_key(values, row_id);
    EXPECT_TRUE(key);
    if (key) out.push_back(to_hex(*key));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs each statement on a fresh session of every store, after `seed` has built its tables and
// with the journal on from then, and checks that the journal holds the whole difference of the
// rows and index entries of `tables`; `then` checks more on the same session.
template <typename Seed, typename Then>
void expect_journal_whole_difference(std::initializer_list<const char*> statements,
                                     std::initializer_list<const char*> tables, Seed seed,
                                     Then then) {
  for (const Where& where : kWheres) {
    for (const char* statement : statements) {
      SCOPED_TRACE(where.name);
      testutil::TempDir dir;
      auto session = session_at(where, dir);
      ASSERT_TRUE(session);
      DdlRun& r = *session;
      seed(r);
      if (::testing::Test::HasFatalFailure()) return;
      if (where.kind == DdlRun::Txn::Plain) {
        // A plain transaction's journal starts with it, as a statement's does.
        r.settle_catalog();
        ASSERT_TRUE(r.commit_plain());
      }
      SqlDataSnapshot journal(to_bytes("local-default"), 1, index_tables_of(r, tables));
      const KeyValues before = row_and_index_keys(r.txn);
      r.journal_into(&journal);
      run_each(r, statement);
      expect_whole_difference(r, journal, before, statement);
      then(r, statement);
    }
  }
}

TEST(DdlJournal, tracked_keys_give_the_whole_difference) {
  const std::initializer_list<const char*> statements = {
      "TRUNCATE TABLE t",
      // Rows and entries written before and after a deletion of the whole table or index:
      // their former values are those at the start.
      "TRUNCATE TABLE t; INSERT INTO t VALUES (1, 5, 5), (300, 1, 1)",
      "INSERT INTO t VALUES (500, 3, 3); UPDATE t SET v = 1 WHERE id < 5; TRUNCATE TABLE t; "
      "INSERT INTO t VALUES (2, 20, 2), (501, 4, 4)",
      "TRUNCATE TABLE t; INSERT INTO t VALUES (1, 10, 1); TRUNCATE TABLE t",
      "DELETE FROM t WHERE id > 3; DROP INDEX iv; TRUNCATE TABLE t",
      "UPDATE t SET v = 7 WHERE id = 2; TRUNCATE TABLE other; DROP TABLE t",
      "ALTER TABLE t ADD COLUMN n INTEGER DEFAULT 7",
      "ALTER TABLE t ALTER COLUMN w SET DATA TYPE BIGINT",
      "DROP INDEX iv",
      "DROP TABLE t",
      // Batches of deleted rows noted together: runs of close keys read by walks.
      "DELETE FROM t WHERE id % 2 = 0",
      "DELETE FROM t WHERE v = 20 OR id > 150",
      "DELETE FROM t",
      // Rows rewritten or deleted earlier in the transaction: their former values are those
      // before its first write, not those the DELETE reads.
      "UPDATE t SET w = 9, v = v + 1 WHERE id % 3 = 0; DELETE FROM t WHERE id % 2 = 0",
      "DELETE FROM t WHERE id < 40; INSERT INTO t VALUES (2, 5, 5), (7, 6, 6); DELETE FROM t",
      // Foreign-key actions that rewrite and delete rows of the same batch before it goes.
      "CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES c(id) ON DELETE SET NULL, "
      "q INTEGER REFERENCES t(id) ON DELETE CASCADE); "
      "INSERT INTO c SELECT g.generate_series, NULL, g.generate_series % 50 + 1 "
      "FROM generate_series(1, 60) g; "
      "INSERT INTO c SELECT g.generate_series, g.generate_series - 60, g.generate_series % 50 + 1 "
      "FROM generate_series(61, 120) g; "
      "DELETE FROM c WHERE id % 3 <> 1; DELETE FROM t WHERE id % 5 = 0",
  };
  expect_journal_whole_difference(
      statements, {"t", "other"},
      [](DdlRun& r) {
        r.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w INTEGER)");
        r.ok("CREATE INDEX iv ON t (v)");
        r.ok("CREATE TABLE other (id INTEGER PRIMARY KEY)");
        ASSERT_EQ(r.run("INSERT INTO t VALUES (1, 10, 1), (2, 20, 2), (3, 20, NULL)"), "rows 3");
        ASSERT_EQ(r.run("INSERT INTO t SELECT g.generate_series, g.generate_series % 7, NULL "
                        "FROM generate_series(4, 200) g"),
                  "rows 197");
        ASSERT_EQ(r.run("INSERT INTO other VALUES (1)"), "rows 1");
      },
      [](DdlRun&, const char*) {});
}

// DELETE holds the B-tree entries of the rows it deletes back and removes them together in key
// order, when nothing in the statement reads the table's indexes. Over several batches of rows,
// with unique indexes holding NULLs (one of two columns), every index ends holding the entries
// of the remaining rows, and the journal holds the whole difference.
TEST(DdlJournal, index_entries_removed_together_are_those_of_the_remaining_rows) {
  const std::initializer_list<const char*> statements = {
      "DELETE FROM t WHERE id % 3 <> 0",
      "DELETE FROM t WHERE v < 40 OR w IS NULL",
      "DELETE FROM t",
      "DELETE FROM t WHERE id > 100 RETURNING id, v",
      // Entries written earlier in the transaction: their notes are the first write's.
      "UPDATE t SET v = v + 1, w = w + 5000 WHERE id % 2 = 0; DELETE FROM t WHERE id % 5 < 3",
      "DELETE FROM t WHERE id < 700; INSERT INTO t VALUES (5, 1, 1, 'a'), (9, 1, 2, 'b'); "
      "DELETE FROM t WHERE v = 1",
  };
  // Two whole batches of deleted rows and part of a third at the least.
  const uint64_t rows = testutil::scaled(3000, 1200);
  expect_journal_whole_difference(
      statements, {"t"},
      [rows](DdlRun& r) {
        r.ok(
            "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w INTEGER UNIQUE, s TEXT, "
            "UNIQUE (s, v))");
        r.ok("CREATE INDEX iv ON t (v)");
        ASSERT_EQ(r.run("INSERT INTO t SELECT g.generate_series, g.generate_series % 97, "
                        "CASE WHEN g.generate_series % 4 = 0 THEN NULL ELSE g.generate_series END, "
                        "CASE WHEN g.generate_series % 7 = 0 THEN NULL "
                        "ELSE CAST(g.generate_series AS TEXT) END FROM generate_series(1, " +
                        std::to_string(rows) + ") g"),
                  "rows " + std::to_string(rows));
        ASSERT_GE(r.indexes("t").size(), 4u);  // the primary key's, w's, (s, v)'s and iv
      },
      [](DdlRun& r, const char* statement) {
        for (const IndexMetadata& index : r.indexes("t")) {
          EXPECT_EQ(stored_entries(r.txn, index.index_id), entries_of_rows(r, index, "t"))
              << index.name << " after " << statement;
        }
      });
}

// DELETE without WHERE in the plain in-memory transaction deletes a table's rows and entries as
// ranges where nothing else must follow the rows (no foreign key referencing the table, no
// full-text or vector index). Against the row-by-row path (the same DELETE with a WHERE every
// row meets), after other writes of the transaction or none: the same count, the same rows and
// entries left everywhere, the same record bytes, the same commit.
TEST(DdlJournal, delete_without_where_matches_the_row_by_row_path) {
  struct Case {
    const char* table;
    const char* before;  // statements of the transaction before the DELETE ("" for none)
  };
  const Case cases[] = {
      {"t", ""},
      {"t", "UPDATE t SET v = v + 1, w = 9 WHERE id % 3 = 0"},
      {"t", "DELETE FROM t WHERE id < 40; INSERT INTO t VALUES (2, 5, 5), (7, 6, 6)"},
      {"t", "DELETE FROM t WHERE id > 0"},              // nothing left to delete
      {"p", ""},                                        // referenced: the cascade reaches c
      {"d", "INSERT INTO d VALUES (9, 'late words')"},  // full-text postings
  };
  for (const Case& c : cases) {
    std::string seen[2];
    for (int by_rows = 0; by_rows < 2; ++by_rows) {
      SCOPED_TRACE(std::string(c.table) + " after '" + c.before + "'");
      DdlRun r(DdlRun::Txn::Plain, KvStore::in_memory());
      r.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w INTEGER UNIQUE)");
      r.ok("CREATE INDEX iv ON t (v)");
      run_each(r,
               "INSERT INTO t SELECT g.generate_series, g.generate_series % 7, "
               "CASE WHEN g.generate_series % 4 = 0 THEN NULL ELSE g.generate_series END "
               "FROM generate_series(1, 300) g");
      r.ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
      r.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, q INTEGER REFERENCES p(id) ON DELETE CASCADE)");
      run_each(r, "INSERT INTO p SELECT g.generate_series FROM generate_series(1, 20) g");
      run_each(r,
               "INSERT INTO c SELECT g.generate_series, g.generate_series % 20 + 1 "
               "FROM generate_series(1, 50) g");
      r.ok("CREATE TABLE d (id INTEGER PRIMARY KEY, body TEXT)");
      r.ok("CREATE INDEX df ON d (body) USING FTS");
      run_each(r, "INSERT INTO d VALUES (1, 'some words'), (2, 'more words here')");
      r.settle_catalog();
      ASSERT_TRUE(r.commit_plain());
      SqlDataSnapshot journal(to_bytes("local-default"), 1,
                              index_tables_of(r, {"t", "p", "c", "d"}));
      r.journal_into(&journal);
      if (*c.before != '\0') run_each(r, c.before);
      const std::string table(c.table);
      seen[by_rows] =
          r.run("DELETE FROM " + table + (by_rows ? " WHERE id IS NOT NULL" : "")) + "\n";
      auto recorded = write_range_changes(journal, r.txn);
      ASSERT_TRUE(recorded) << recorded.error().message();
      if (recorded->has_value()) seen[by_rows] += to_hex(**r.txn.get(**recorded)) + "\n";
      auto scan = r.txn.scan_range(Bytes{0x00}, Bytes{0xFF});
      ASSERT_TRUE(scan);
      while (auto pair = scan->next()) {
        if (pair->first[0] == 0x01 || pair->first[0] == 0x02) {
          seen[by_rows] += to_hex(pair->first) + "=" + to_hex(pair->second) + "\n";
        }
      }
      seen[by_rows] += r.commit_plain() ? "committed" : "refused";
    }
    EXPECT_EQ(seen[0], seen[1]);
  }
}

// The former values DELETE notes count against the journal's memory account: past it the
// statement fails with the limit's error instead of holding them uncounted.
TEST(DdlJournal, deleted_rows_noted_past_the_account_fail_the_delete) {
  DdlRun r;
  r.ok("CREATE TABLE big (id INTEGER PRIMARY KEY, s TEXT)");
  ASSERT_EQ(r.run("INSERT INTO big SELECT g.generate_series, repeat('x', 200000) "
                  "FROM generate_series(1, 120) g"),
            "rows 120");
  SqlDataSnapshot journal(to_bytes("local-default"), 1, {});
  journal.charge_to(MemoryKv::create(0));  // the allowance alone: 16 MiB
  r.journal_into(&journal);
  const std::string outcome = r.run("DELETE FROM big");
  EXPECT_NE(outcome.find("memory limit exceeded"), std::string::npos) << outcome;
}

}  // namespace
}  // namespace morvel::sql
