/*
 * Checks embedded transactions from begin to commit, rollback or destruction, and what other
 * readers and a reopened database then find. The helpers write rows through the transaction's
 * session and stage tables straight in its overlay, while the reading helpers open their own
 * read-only transaction on the store and so see committed data. Most tests follow one path: begin,
 * write or stage, finish, then compare the store, the catalog and the catalog generation. Later
 * tests cover loading the catalog, committing vectors to an HNSW index and surviving a killed
 * process. Those that need a second open use a temporary directory and close the first database by
 * leaving its scope.
 */
#include "embedded/owned_session/transaction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/crc32.h"
#include "common/testing/child_process.h"
#include "common/testing/test_support.h"
#include "core/kv/change_journal.h"
#include "core/kv/row_key.h"
#include "core/lsm/store_open.h"
#include "core/vector/hnsw_persistence.h"
#include "embedded/database_state.h"
#include "embedded/owned_session/hnsw_session.h"
#include "embedded/owned_session/transaction_state.h"
#include "embedded/tests/embedded_test_support.h"

namespace morvel::embedded {
namespace {

using testing::outcome;

// Writes through the transaction as the row storage does: the tracker first, then the put.
CoreResult<void> put_row(EmbeddedTransaction& txn, uint64_t row, std::string_view value) {
  // The body runs inside one session operation, so a write is refused when the session cannot
  // start one. The kv object borrows the owned transaction and neither commits it nor ends it.
  return in_session(txn.session(), [&](OwnedTransaction& owned) -> CoreResult<void> {
    KvTransaction kv = KvTransaction::borrow_owned(owned);
    const Bytes key = RowKey::encode(7, row);
    // A read-only transaction has no tracker, so this step is skipped there and the put below is
    // what reports TxnReadOnly. In a read-write transaction an error from the tracker returns
    // before anything is put.
    if (sql::SqlDataSnapshot* changes = txn.state().changes()) {
      MORVEL_TRY_VOID(changes->note_write(kv, key));
    }
    return kv.put(key, to_bytes(value));
  });
}

// Reads in a fresh transaction of its own, so uncommitted writes of the transaction under test do
// not show. A failed read and a missing row both give nullopt, but the failed read also marks the
// test as failed.
std::optional<Bytes> stored_row(EmbeddedDatabase& db, uint64_t row) {
  KvTransaction read = db.state().store.begin(TxnMode::ReadOnly);
  auto value = read.get(RowKey::encode(7, row));
  EXPECT_TRUE(value);
  return value ? *value : std::nullopt;
}

// Counts the committed change records by walking every key under the journal prefix. The epoch key
// is left out of the count, so one journaled commit of one row gives 1.
size_t journal_records(EmbeddedDatabase& db) {
  KvTransaction read = db.state().store.begin(TxnMode::ReadOnly);
  size_t n = 0;
  auto records = read.scan_prefix(ByteView(
      reinterpret_cast<const uint8_t*>(kRangeChangePrefix.data()), kRangeChangePrefix.size()));
  EXPECT_TRUE(records);
  const Bytes epoch = range_change_epoch_key(to_bytes("local-default"));
  // The expectation above does not stop the function, so this condition keeps a failed scan from
  // being used. It does not change inside the loop; the break on the missing pair is what ends it.
  while (records) {
    auto pair = records->next();
    if (!pair) break;
    if (pair->first != epoch) ++n;
  }
  return n;
}

// Builds a table with one integer column and an id taken from the database's catalog. It changes
// no stored table: the result matters once a caller stages it and commits.
sql::TableMetadata table_named(EmbeddedDatabase& db, std::string name, std::string ns = "default") {
  sql::TableMetadata t;
  // The object returned by write_catalog is a temporary that dies at the end of this statement, so
  // it is not held while the rest of the table is filled in.
  t.table_id = *(*write_catalog(db))->next_table_id();
  t.name = std::move(name);
  t.namespace_name = std::move(ns);
  sql::ColumnMetadata a;
  a.name = "a";
  a.data_type = sql::ResolvedType::integer();
  t.columns = {a};
  return t;
}

// Puts a table into the transaction without running SQL, which lets tests use names and namespaces
// of their choice. Both the overlay and the schema_changed flag are set, since the savepoint test
// expects both to be undone together.
void stage_table(EmbeddedTransaction& txn, sql::TableMetadata t) {
  // The name is copied out first because the table is moved in the next call, and the order in
  // which arguments are evaluated is not fixed.
  const sql::QualifiedName name = t.qualified_name();
  txn.state().overlay.put_table(name, std::move(t));
  txn.state().schema_changed = true;
}

TEST(EmbeddedTransactions, begin_gives_read_only_by_default_and_tracks_writes_only_read_write) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto ro = db->begin(false);
  ASSERT_TRUE(ro);
  EXPECT_EQ((*ro)->mode(), TxnMode::ReadOnly);
  // No tracker exists for a transaction that cannot write, which is the case put_row has to allow
  // for.
  EXPECT_EQ((*ro)->state().changes(), nullptr);
  auto refused = put_row(**ro, 1, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<CoreError::TxnReadOnly>());

  auto rw = db->begin(true);
  ASSERT_TRUE(rw);
  ASSERT_NE((*rw)->state().changes(), nullptr);
  EXPECT_TRUE((*rw)->state().changes()->touched().empty());
  // Released unfinished: nothing of it is stored.
  ASSERT_TRUE(put_row(**rw, 1, "x"));
  // This resets the unique_ptr held in the result, so the transaction is destroyed without commit
  // or rollback. It is not a method of the transaction.
  rw->reset();
  EXPECT_EQ(stored_row(*db, 1), std::nullopt);
}

// Transaction.get/put/delete: each call is one session operation that leaves the session idle,
// failed or not; a call while another operation holds the session is refused; only the commit
// makes the writes visible to others.
TEST(EmbeddedTransactions, key_value_calls_are_single_session_operations) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto rw = std::move(*db->begin(true));
  ASSERT_TRUE(rw->put(to_bytes("k"), to_bytes("v1")));
  ASSERT_TRUE(rw->put(to_bytes("k"), to_bytes("v2")));
  ASSERT_TRUE(rw->put(to_bytes("gone"), to_bytes("x")));
  ASSERT_TRUE(rw->delete_key(to_bytes("gone")));
  EXPECT_EQ(*rw->get(to_bytes("k")), std::optional<Bytes>(to_bytes("v2")));
  EXPECT_EQ(*rw->get(to_bytes("gone")), std::nullopt);
  EXPECT_EQ(rw->session()->state(), OwnedTransactionSession::kIdle);

  {
    // Taking the lease by hand plays the part of another running operation. The get that follows
    // must fail at once rather than wait, because this same thread is the one that would have to
    // end the lease.
    auto lease = rw->session()->begin_operation();
    ASSERT_TRUE(lease);
    auto busy = rw->get(to_bytes("k"));
    ASSERT_FALSE(busy);
    // Ended with failed set to false, so the refused get does not count against the transaction
    // and the commit below is allowed. Passing true would make the session demand a rollback.
    ASSERT_TRUE(rw->session()->end_operation(std::move(*lease), false));
  }
  ASSERT_TRUE(rw->commit());

  auto ro = std::move(*db->begin(false));
  EXPECT_EQ(*ro->get(to_bytes("k")), std::optional<Bytes>(to_bytes("v2")));
  auto refused = ro->put(to_bytes("k"), to_bytes("v3"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<CoreError::TxnReadOnly>());
  EXPECT_EQ(ro->session()->state(), OwnedTransactionSession::kIdle);  // still usable
  EXPECT_EQ(*ro->get(to_bytes("k")), std::optional<Bytes>(to_bytes("v2")));
}

// A stream leasing the session blocks commit and rollback; after its operation failed only a
// rollback may end the transaction.
TEST(EmbeddedTransactions, commit_and_rollback_wait_for_the_transactions_streams) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto txn = std::move(*db->begin(true));
  EXPECT_EQ(txn->commit_refusal(), std::nullopt);
  EXPECT_EQ(txn->rollback_refusal(), std::nullopt);
  // Turns an absent refusal into "none", so a mismatch prints readable text and an empty optional
  // is never dereferenced.
  auto text = [](const std::optional<CodedFailure>& f) {
    return f ? f->code + ": " + f->message : std::string("none");
  };

  auto lease = txn->session()->begin_operation();
  ASSERT_TRUE(lease);
  EXPECT_EQ(text(txn->commit_refusal()),
            "stream_active: commit is not allowed while a transaction stream is active");
  EXPECT_EQ(text(txn->rollback_refusal()),
            "stream_active: rollback is not allowed while a transaction stream is active");

  // The stream is over now, so the refusal changes from stream_active to stream_abort_required.
  // Rollback becomes possible again while commit stays refused.
  ASSERT_TRUE(txn->session()->end_operation(std::move(*lease), /*failed=*/true));
  EXPECT_EQ(text(txn->commit_refusal()),
            "stream_abort_required: transaction stream requires rollback before commit");
  EXPECT_EQ(txn->rollback_refusal(), std::nullopt);
  EXPECT_EQ(outcome(txn->rollback()), "ok");
}

TEST(EmbeddedTransactions, rollback_to_savepoint_restores_writes_catalog_changes_and_flags) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto txn = std::move(*db->begin(true));
  ASSERT_TRUE(put_row(*txn, 1, "before"));
  ASSERT_EQ(outcome(txn->savepoint("a")), "ok");
  ASSERT_TRUE(put_row(*txn, 2, "after"));
  stage_table(*txn, table_named(*db, "t"));
  // Set by hand to stand for a failed statement. Commit must refuse while it is set, and that
  // refusal must leave the transaction open so that the rollback to the savepoint can clear the
  // flag.
  txn->state().failed = true;
  EXPECT_EQ(outcome(txn->commit()), "transaction is failed and must be rolled back");

  // The savepoint was made as "a", so this also shows that names match without regard to case. Row
  // 2, the staged table, schema_changed and failed all came after it and are undone; row 1 came
  // before and stays.
  EXPECT_EQ(outcome(txn->rollback_to_savepoint("A")), "ok");
  EXPECT_FALSE(txn->state().failed);
  EXPECT_FALSE(txn->state().schema_changed);
  EXPECT_TRUE(txn->state().overlay.empty());
  ASSERT_EQ(txn->state().savepoints.size(), 1u);
  // The savepoint stays: it can be rolled back to again.
  ASSERT_TRUE(put_row(*txn, 3, "again"));
  EXPECT_EQ(outcome(txn->rollback_to_savepoint("a")), "ok");

  ASSERT_EQ(outcome(txn->commit()), "ok");
  EXPECT_EQ(stored_row(*db, 1), to_bytes("before"));
  EXPECT_EQ(stored_row(*db, 2), std::nullopt);
  EXPECT_EQ(stored_row(*db, 3), std::nullopt);
  EXPECT_EQ((*read_catalog(*db))->find_table("t"), nullptr);
  // The staged table was undone before the commit, so the commit has no catalog change to publish
  // and the generation keeps its starting value of 0.
  EXPECT_EQ(db->state().catalog_generation.load(), 0u);
}

TEST(EmbeddedTransactions, savepoint_names_match_newest_first_and_release_drops_the_newer_ones) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto txn = std::move(*db->begin(true));
  // Duplicate names are allowed, even when they differ only in case. The list then holds "one" at
  // index 0, "two" at 1 and "One" at 2.
  for (const char* name : {"one", "two", "One"}) ASSERT_EQ(outcome(txn->savepoint(name)), "ok");
  // Both index 0 and index 2 match when case is ignored, and the newest wins, so the answer is 2.
  EXPECT_EQ(*find_savepoint(txn->state().savepoints, "ONE"), 2u);
  EXPECT_EQ(outcome(txn->rollback_to_savepoint("x")), "savepoint not found: x");
  // A part of a name is no match: "tw" does not find "two".
  EXPECT_EQ(outcome(find_savepoint(txn->state().savepoints, "tw")), "savepoint not found: tw");

  // Written after all three savepoints. Releasing a savepoint drops the marker and not the writes,
  // so this row must still reach the store at commit.
  ASSERT_TRUE(put_row(*txn, 1, "kept"));
  // Releasing the newer "One" leaves "one" and "two"; releasing "one" then removes both.
  EXPECT_EQ(outcome(txn->release_savepoint("one")), "ok");
  EXPECT_EQ(txn->state().savepoints.size(), 2u);
  EXPECT_EQ(outcome(txn->release_savepoint("one")), "ok");
  EXPECT_TRUE(txn->state().savepoints.empty());
  ASSERT_EQ(outcome(txn->commit()), "ok");
  EXPECT_EQ(stored_row(*db, 1), to_bytes("kept"));
}

TEST(EmbeddedTransactions, finished_transactions_refuse_further_work) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto txn = std::move(*db->begin(true));
  ASSERT_TRUE(put_row(*txn, 1, "x"));
  ASSERT_EQ(outcome(txn->rollback()), "ok");
  EXPECT_EQ(stored_row(*db, 1), std::nullopt);
  // After the rollback, commit, a second rollback and a new savepoint give the same closed error,
  // so a caller can't revive the transaction by picking another call.
  EXPECT_EQ(outcome(txn->commit()), "core error: transaction is closed");
  EXPECT_EQ(outcome(txn->rollback()), "core error: transaction is closed");
  EXPECT_EQ(outcome(txn->savepoint("a")), "core error: transaction is closed");
}

TEST(EmbeddedTransactions, a_commit_retried_after_a_catalog_failure_still_writes_the_journal) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto txn = std::move(*db->begin(true));
  ASSERT_TRUE(put_row(*txn, 1, "x"));
  // The slash in the table name is what makes the catalog part of this commit fail. The row write
  // beside it is valid, so the test can see whether a failed commit stores half of its work.
  sql::TableMetadata bad = table_named(*db, "a/b");
  // Kept because the table is moved into the overlay next, and the name is needed later to take it
  // out again.
  const sql::QualifiedName bad_name = bad.qualified_name();
  stage_table(*txn, std::move(bad));
  auto first = txn->commit();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("MORVEL-C999"), std::string::npos)
      << first.error().message();
  EXPECT_EQ(stored_row(*db, 1), std::nullopt);

  // Removing the staged table by hand takes away the cause of the failure while the transaction
  // stays open. The schema_changed flag stays set, so the retry runs with the flag on and an empty
  // overlay.
  ASSERT_EQ(txn->state().overlay.pending_tables.erase(bad_name), 1u);
  ASSERT_TRUE(txn->state().overlay.empty());
  ASSERT_EQ(outcome(txn->commit()), "ok");
  EXPECT_EQ(stored_row(*db, 1), to_bytes("x"));
  // The first attempt must not use up the tracked writes. If it did, the row would be stored by
  // the retry but this count would be 0; if it had journaled on its own, the count could be 2.
  EXPECT_EQ(journal_records(*db), 1u);
}

// Eight transactions stage a table "t" in the namespaces ns0 to ns7. The qualified names differ,
// so the clash is on the bare name alone, and exactly one commit may succeed.
TEST(EmbeddedTransactions, one_bare_table_name_wins_among_concurrent_commits_in_other_namespaces) {
  testutil::TempDir dir("embedded-names");
  {
    auto db = *EmbeddedDatabase::open(dir / "db");
    constexpr int kWriters = 8;
    std::vector<std::unique_ptr<EmbeddedTransaction>> txns;
    // All transactions begin and stage their table before the first thread starts, so none of them
    // can see another's table until commit. The check for a taken name therefore has to happen
    // during commit.
    for (int i = 0; i < kWriters; ++i) {
      txns.push_back(std::move(*db->begin(true)));
      stage_table(*txns.back(), table_named(*db, "t", "ns" + std::to_string(i)));
    }
    std::atomic<int> committed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread then uses
      // its own transaction, and the vector itself is not altered while threads run.
      threads.emplace_back([&, i] {
        if (txns[i]->commit()) ++committed;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(committed.load(), 1);
    // The seven refused commits must not raise the generation, so it moves from 0 to 1 for the
    // single winner.
    EXPECT_EQ(db->state().catalog_generation.load(), 1u);
  }
  // The transactions and the database were destroyed at the end of the block above, in that order.
  // What is found now comes from disk, and shows that no loser left a table behind.
  auto reopened = EmbeddedDatabase::open(dir / "db");
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto catalog = *read_catalog(**reopened);
  ASSERT_EQ(catalog->tables().size(), 1u);
  EXPECT_NE(catalog->find_table("t"), nullptr);
}

TEST(EmbeddedCatalogLoad, reopen_finds_committed_tables_and_refuses_unknown_versions) {
  testutil::TempDir dir("embedded-load");
  {
    auto db = *EmbeddedDatabase::open(dir / "db");
    auto txn = std::move(*db->begin(true));
    stage_table(*txn, table_named(*db, "t"));
    ASSERT_EQ(outcome(txn->commit()), "ok");
  }
  auto db = EmbeddedDatabase::open(dir / "db");
  ASSERT_TRUE(db) << db.error().message();
  // Nothing has been run on the reopened handle yet, so the table can only have come from the load
  // that open performs.
  EXPECT_NE((*read_catalog(**db))->find_table("t"), nullptr);
  // A new table gets an id past the reopened one's.
  EXPECT_EQ(table_named(**db, "u").table_id, 2u);

  KvStore store = KvStore::in_memory();
  KvTransaction w = store.begin(TxnMode::ReadWrite);
  // The first argument is the version. The header is written straight to the store, before a
  // database handle exists, so that the load meets a version it does not know.
  ASSERT_TRUE(w.put(to_bytes("__catalog__/meta"), sql::encode_catalog_header(3, 0, 0)));
  ASSERT_TRUE(w.commit());
  auto newer = EmbeddedDatabase::create(store, true);
  auto loaded = newer->load_catalog();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "error[MORVEL-C999]: catalog persistence error: invalid catalog key: unsupported "
            "catalog version: 3");
}

TEST(EmbeddedCatalogLoad, a_table_key_keeps_the_slashes_of_its_table_part) {
  KvStore store = KvStore::in_memory();
  KvTransaction w = store.begin(TxnMode::ReadWrite);
  sql::PersistedTableMeta record;
  record.table_id = 1;
  record.name = "a/b";
  record.catalog_name = "c";
  record.namespace_name = "n";
  ASSERT_TRUE(w.put(to_bytes("__catalog__/meta"), sql::encode_catalog_header(2, 1, 0)));
  // The text after "tables/" splits at its first two slashes: "c" is the catalog, "n" the
  // namespace, and the rest, "a/b", is the table. Splitting at the last slash would give the table
  // "b".
  ASSERT_TRUE(w.put(to_bytes("__catalog__/tables/c/n/a/b"), record.encode()));
  ASSERT_TRUE(w.commit());
  auto db = EmbeddedDatabase::create(store, true);
  ASSERT_EQ(outcome(db->load_catalog()), "ok");
  const sql::TableMetadata* t = (*read_catalog(*db))->find_table("a/b");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->namespace_name, "n");
}

TEST(EmbeddedDatabaseHandle, columnar_state_only_in_memory) {
  testutil::TempDir dir("embedded-handle");
  auto disk = *EmbeddedDatabase::open(dir / "db");
  EXPECT_EQ(outcome(disk->columnar_state()), "not in in-memory columnar mode");
  EXPECT_EQ(outcome(EmbeddedDatabase::open_with_config(1 << 20)->columnar_state()), "ok");
}

TEST(EmbeddedHnswCommit, a_thousand_committed_vectors_reload_with_the_documented_checksum) {
  testutil::TempDir dir("embedded-hnsw");
  {
    auto db = *EmbeddedDatabase::open(dir / "db");
    KvTransaction w = db->state().store.begin(TxnMode::ReadWrite);
    // An empty index is saved and committed with a plain store transaction first, so the upserts
    // below have a stored index to load.
    HnswIndex index = *HnswIndex::create(to_bytes("idx"), HnswConfig{4, Metric::L2, 8, 32});
    ASSERT_TRUE(save_hnsw_index(index, w));
    ASSERT_TRUE(w.commit());
    auto txn = std::move(*db->begin(true));
    // Vector i is {i, i/2, -i, 1}; for i = 2 that is {2, 1, -2, 1}. No two are equal, so a search
    // for one of them has a single exact match at distance 0.
    for (int i = 0; i < 1000; ++i) {
      const float f = static_cast<float>(i);
      ASSERT_TRUE(txn->upsert_to_hnsw("idx", to_bytes("k" + std::to_string(i)),
                                      std::vector<float>{f, f * 0.5f, -f, 1.0f}, {}));
    }
    ASSERT_EQ(outcome(txn->commit()), "ok");
    // After the commit the index must also be in the shared cache, where later users of this
    // database handle look for it.
    EXPECT_NE(db->state().hnsw_cache.get("idx"), nullptr);
  }
  auto db = *EmbeddedDatabase::open(dir / "db");
  KvTransaction read = db->state().store.begin(TxnMode::ReadOnly);
  auto index = read_hnsw_index("idx", read);
  ASSERT_TRUE(index) << index.error().message();
  // Steps of 37 probe 28 of the vectors, from 0 up to 999, so both the first and the last key are
  // covered without a thousand searches.
  for (int i = 0; i < 1000; i += 37) {
    auto hit = index->search(std::vector<float>{float(i), float(i) * 0.5f, -float(i), 1.0f}, 1,
                             std::nullopt);
    ASSERT_TRUE(hit);
    ASSERT_FALSE(hit->hits.empty());
    EXPECT_EQ(hit->hits[0].key, to_bytes("k" + std::to_string(i)));
  }
  auto meta_bytes = *read.get(hnsw_meta_key("idx"));
  ASSERT_TRUE(meta_bytes);
  HnswMetadata meta = *HnswMetadata::decode(*meta_bytes);
  EXPECT_EQ(meta.slot_count, 1000u);
  // The checksum covers the metadata as encoded with its own checksum field at zero, so the stored
  // value is kept aside and the field cleared before encoding again.
  const uint32_t stored = meta.checksum;
  meta.checksum = 0;
  uint32_t sum = crc32(meta.encode());
  auto nodes = read.scan_prefix(to_bytes("hnsw:node:idx:"));
  ASSERT_TRUE(nodes);
  size_t count = 0;
  while (auto pair = nodes->next()) {
    // The CRC of each stored node is added to the CRC of the metadata, wrapping at 32 bits.
    // Addition makes the order of the nodes irrelevant, so the scan may return them in key order.
    sum += crc32(pair->second);
    ++count;
  }
  EXPECT_EQ(count, 1000u);
  EXPECT_EQ(stored, sum);
}

TEST(EmbeddedDurability, an_acknowledged_commit_survives_kill_9) {
  testutil::TempDir dir("embedded-kill");
  const auto killed = testutil::kill_9_when_ready(
      std::chrono::milliseconds(0), [&](const std::function<void()>& acknowledged) {
        // This runs in the child process. The exit codes tell the failures apart: 2 for the open,
        // 3 for begin, write or commit. _exit skips destructors, so nothing is tidied up on the
        // way out.
        auto db = EmbeddedDatabase::open(dir / "db");
        if (!db) _exit(2);
        auto txn = (*db)->begin(true);
        if (!txn || !put_row(**txn, 1, "durable") || !(*txn)->commit()) _exit(3);
        acknowledged();
        // Acknowledged: the parent kills the process before it can close anything.
        for (;;) pause();
      });
  ASSERT_EQ(killed, "ok");
  auto db = EmbeddedDatabase::open(dir / "db");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(stored_row(**db, 1), to_bytes("durable"));
}

}  // namespace
}  // namespace morvel::embedded
