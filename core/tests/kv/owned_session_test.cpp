/*
 * Drives a session that owns one store transaction and lends it out under a single lease at a
 * time, then a read-only session shared between handles. An operation goes through
 * begin_operation, run and end_operation, or through run_operation, which does all three; finish
 * then commits or rolls back. The tests check results through the returned state, the error text,
 * and a fresh read-only transaction that sees just what was committed. The read-only session has
 * to be started before it runs anything, and closing it through one handle shows in the others.
 */
#include "core/kv/owned_session.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/tests/kv/kv_test_util.h"

namespace morvel {
namespace {

using namespace kvtest;
using S = OwnedTransactionSession;

// The transaction is moved into the session, so the tests can reach it afterwards only through a
// lease or run_operation, and end it only through finish or by dropping the session.
std::shared_ptr<S> session(const KvStore& store, TxnMode mode = TxnMode::ReadWrite) {
  return S::create(std::move(*store.begin_owned_transaction(mode)));
}

TEST(OwnedTransactionSession, lease_cycle_and_commit) {
  auto store = KvStore::in_memory();
  auto s = session(store);
  EXPECT_EQ(s->state(), S::kOpen);
  auto lease = *s->begin_operation();
  EXPECT_EQ(s->state(), S::kInOperation);
  EXPECT_EQ(err(s->begin_operation()), "transaction is closed");  // never queued
  EXPECT_EQ(s->state(), S::kInOperation);
  auto put = s->run(lease, [](OwnedTransaction& t) { return t.put(b("k"), b("v")); });
  EXPECT_TRUE(put);
  // The flag tells whether the operation failed: false returns the session to kIdle, where another
  // lease or a commit is possible; true would leave it kFailed.
  EXPECT_EQ(*s->end_operation(std::move(lease), false), S::kIdle);
  EXPECT_EQ(*s->finish(true), S::kCommitted);
  EXPECT_EQ(err(s->begin_operation()), "transaction is closed");
  EXPECT_EQ(err(s->finish(false)), "transaction is closed");
  auto check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read(check, "k"), "v");
}

// run_operation is begin_operation, run and end_operation in one step: the same states, errors
// and writes as the three calls, and a throwing operation poisons the session.
TEST(OwnedTransactionSession, run_operation_is_one_lease_cycle) {
  auto store = KvStore::in_memory();
  auto s = session(store);
  auto put = [](OwnedTransaction& t) { return t.put(b("k"), b("v")); };
  EXPECT_TRUE(s->run_operation(put));
  EXPECT_EQ(s->state(), S::kIdle);
  // An error the operation returns is passed to the caller but does not fail the session, unlike
  // end_operation with true.
  auto refused = s->run_operation(
      [](OwnedTransaction&) -> CoreResult<void> { return unexpected(CoreError::TxnConflict{}); });
  EXPECT_EQ(err(refused), "transaction conflict");
  EXPECT_EQ(s->state(), S::kIdle);  // ended as successful, as in_session ends it
  {
    auto lease = *s->begin_operation();
    bool ran = false;
    // With a lease outstanding the call is refused before the callable is invoked, which the ran
    // flag proves.
    auto busy = s->run_operation([&](OwnedTransaction&) -> CoreResult<void> {
      ran = true;
      return {};
    });
    EXPECT_EQ(err(busy), "transaction is closed");
    EXPECT_FALSE(ran);
    EXPECT_EQ(*s->end_operation(std::move(lease), true), S::kFailed);
  }
  EXPECT_EQ(err(s->run_operation(put)), "transaction is closed");
  EXPECT_EQ(*s->finish(false), S::kRolledBack);
  EXPECT_EQ(err(s->run_operation(put)), "transaction is closed");

  auto committed = session(store);
  ASSERT_TRUE(committed->run_operation(put));
  EXPECT_EQ(*committed->finish(true), S::kCommitted);
  auto check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read(check, "k"), "v");

  auto thrown = session(store);
  EXPECT_THROW((void)thrown->run_operation([](OwnedTransaction&) -> CoreResult<void> {
    throw std::runtime_error("operation failed");
  }),
               std::runtime_error);
  // The exception reaches the caller first; after that even reading the state throws.
  EXPECT_THROW((void)thrown->state(), PoisonedLockFailure);
}

TEST(OwnedTransactionSession, run_needs_a_live_lease) {
  auto store = KvStore::in_memory();
  auto s = session(store);
  auto lease = *s->begin_operation();
  ASSERT_TRUE(s->end_operation(std::move(lease), false));
  // The session is idle and its transaction still open here, so the refusal comes from the lease,
  // which was given up by the move above.
  auto r = s->run(lease, [](OwnedTransaction& t) { return t.get(b("k")); });
  EXPECT_EQ(err(r), "transaction is closed");
}

TEST(OwnedTransactionSession, failed_or_abandoned_lease_allows_only_rollback) {
  auto store = KvStore::in_memory();
  // Two ways into kFailed: ending the lease with true, or letting it go out of scope without
  // end_operation.
  for (bool abandon : {false, true}) {
    auto s = session(store);
    {
      auto lease = *s->begin_operation();
      if (!abandon) {
        EXPECT_EQ(*s->end_operation(std::move(lease), true), S::kFailed);
      }
    }
    EXPECT_EQ(s->state(), S::kFailed);
    EXPECT_EQ(err(s->begin_operation()), "transaction is closed");
    // A refused commit must leave the state as it was, or the rollback below would be refused too.
    EXPECT_EQ(err(s->finish(true)), "transaction is closed");
    EXPECT_EQ(s->state(), S::kFailed);
    EXPECT_EQ(*s->finish(false), S::kRolledBack);
  }
}

TEST(OwnedTransactionSession, failed_commit_is_final) {
  auto store = KvStore::in_memory();
  seed(store, {{"k", "0"}});
  auto s = session(store);
  {
    auto lease = *s->begin_operation();
    ASSERT_TRUE(s->run(lease, [](OwnedTransaction& t) { return t.put(b("k"), b("s")); }));
    ASSERT_TRUE(s->end_operation(std::move(lease), false));
  }
  // Commits k after the session's snapshot, so the session's own write of k conflicts when it
  // finishes.
  seed(store, {{"k", "other"}});
  EXPECT_EQ(err(s->finish(true)), "transaction conflict");
  // A failed commit does not fall back to kFailed, which would still allow a rollback; here
  // finish(false) is refused as well.
  EXPECT_EQ(s->state(), S::kFinishing);
  EXPECT_EQ(err(s->finish(false)), "transaction is closed");
  auto lease = s->begin_operation();
  EXPECT_FALSE(lease);
}

TEST(OwnedTransactionSession, end_operation_after_finish_is_refused) {
  auto store = KvStore::in_memory();
  auto s = session(store);
  auto lease = *s->begin_operation();
  EXPECT_EQ(err(s->finish(false)), "transaction is closed");  // state 1 refuses finish
  // The refused finish left the lease valid, so the operation can still end normally.
  EXPECT_EQ(*s->end_operation(std::move(lease), false), S::kIdle);
  EXPECT_EQ(*s->finish(false), S::kRolledBack);
  auto s2 = session(store);
  auto l2 = *s2->begin_operation();
  ASSERT_TRUE(s2->end_operation(std::move(l2), false));
  ASSERT_TRUE(s2->finish(true));
  auto l3 = s2->begin_operation();
  EXPECT_FALSE(l3);
}

TEST(OwnedTransactionSession, last_reference_rolls_back) {
  auto store = KvStore::in_memory();
  {
    auto s = session(store);
    auto lease = *s->begin_operation();
    ASSERT_TRUE(s->run(lease, [](OwnedTransaction& t) { return t.put(b("k"), b("v")); }));
    ASSERT_TRUE(s->end_operation(std::move(lease), false));
  }
  auto check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read(check, "k"), std::nullopt);
}

TEST(KvTransaction, owned_adapter_then_session_commit) {
  auto store = KvStore::in_memory();
  auto s = session(store);
  auto lease = *s->begin_operation();
  // The borrowed adapter writes into the session's transaction but may not end it. Its put
  // survives the refused commit and is published by the session's finish.
  auto refused = s->run(lease, [](OwnedTransaction& t) -> CoreResult<void> {
    auto adapter = KvTransaction::borrow_owned(t);
    MORVEL_TRY_VOID(adapter.put(b("k"), b("v")));
    return adapter.commit();
  });
  EXPECT_EQ(err(refused),
            "invalid parameter owned_transaction_adapter: terminal ownership belongs to "
            "OwnedTransactionSession");
  // Ended with false despite the refusal, because a failed session would not accept finish(true).
  ASSERT_TRUE(s->end_operation(std::move(lease), false));
  EXPECT_EQ(*s->finish(true), S::kCommitted);
  auto check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read(check, "k"), "v");
}

TEST(OwnedReadSession, requires_read_only_transaction) {
  auto store = KvStore::in_memory();
  auto r = OwnedReadSession::create(std::move(*store.begin_owned_transaction(TxnMode::ReadWrite)));
  EXPECT_EQ(err(r), "invalid parameter owned_read_session: requires a read-only transaction");
}

TEST(OwnedReadSession, start_run_close) {
  auto store = KvStore::in_memory();
  seed(store, {{"k", "v"}});
  auto rs = std::move(
      *OwnedReadSession::create(std::move(*store.begin_owned_transaction(TxnMode::ReadOnly))));
  EXPECT_EQ(err(rs.run([](OwnedTransaction& t) { return t.get(b("k")); })),
            "transaction is closed");  // not started
  ASSERT_TRUE(rs.start());
  EXPECT_EQ(err(rs.start()), "transaction is closed");
  auto v = rs.run([](OwnedTransaction& t) { return t.get(b("k")); });
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, b("v"));
  // In these tests the closed state is 2 plus the reason: 0 gives 2, 1 gives 3, 2 gives 4.
  EXPECT_EQ(*rs.close(2), 4);
  EXPECT_EQ(*rs.close(0), 4);  // second close returns the first close's state
  EXPECT_EQ(err(rs.run([](OwnedTransaction& t) { return t.get(b("k")); })),
            "transaction is closed");
}

TEST(OwnedReadSession, releasing_a_handle_closes_with_reason_1) {
  auto store = KvStore::in_memory();
  auto rs = std::move(
      *OwnedReadSession::create(std::move(*store.begin_owned_transaction(TxnMode::ReadOnly))));
  { auto other = rs.share(); }
  // Dropping one shared handle closes the session even though rs is still alive; it does not wait
  // for the last handle.
  EXPECT_EQ(rs.state(), 3);
  // Close from state 0 works too, and an explicitly closed handle's release does nothing more.
  auto rs2 = std::move(
      *OwnedReadSession::create(std::move(*store.begin_owned_transaction(TxnMode::ReadOnly))));
  auto keep = rs2.share();
  EXPECT_EQ(*rs2.close(0), 2);
  { auto moved = std::move(rs2); }
  // Had the release of the moved handle closed again with reason 1, this would read 3.
  EXPECT_EQ(keep.state(), 2);
}

}  // namespace
}  // namespace morvel
