// Opening SQL row streams over a read session of their own or a lease of a transaction's
// session; every failure releases what the earlier steps opened.
#include "embedded/result_stream/open_sql_stream.h"

#include <utility>

#include "embedded/database_state.h"

namespace morvel::embedded {

namespace {

// Wraps a CoreError in an EmbeddedError first, the form the open failure is built from here;
// option and registration errors skip this step and go into StreamOpenFailure directly.
StreamOpenFailure opener_core_failure(CoreError e) {
  return StreamOpenFailure(EmbeddedError(std::move(e)));
}

}  // namespace

// Builds the stream in a fixed order: options, read-only transaction, session, start, cursor,
// registration, handle. Each step consumes or borrows the result of the one before, and the first
// failure returns at once.
StreamOpenResult open_read_session_stream(EmbeddedDatabase& engine,
                                          std::shared_ptr<DatabaseControl> control,
                                          StreamRegistry& registry,
                                          std::unique_ptr<SqlStreamPlan> plan,
                                          std::optional<uint64_t> resource_limit_bytes,
                                          std::optional<double> timeout) {
  // Checked before the transaction begins, so a bad limit or time-out returns with nothing opened.
  auto options = validate_stream_options(resource_limit_bytes, timeout);
  if (!options) return unexpected(StreamOpenFailure(options.error()));
  auto txn = engine.state().store.begin_owned_transaction(TxnMode::ReadOnly);
  if (!txn) return unexpected(opener_core_failure(std::move(txn).error()));
  // Refuses (and releases) a transaction that is not read-only.
  auto session = OwnedReadSession::create(std::move(*txn));
  if (!session) return unexpected(opener_core_failure(std::move(session).error()));
  if (auto started = session->start(); !started) {
    return unexpected(opener_core_failure(std::move(started).error()));
  }
  // The callback only borrows `plan`, which must stay owned here until the handle takes it at the
  // end.
  auto cursor =
      session->run([&](OwnedTransaction& kv) { return with_table_row_prefix(plan->table, kv); });
  // The result of the close is discarded so that the caller gets the cursor's error, not a later
  // one from cleaning up.
  if (!cursor) {
    (void)session->close(uint8_t(SqlStreamOutcome::Failed) - 1);
    return unexpected(opener_core_failure(std::move(cursor).error()));
  }
  // Session and cursor are handed over together, so the failure branch below does not close the
  // session itself, unlike the one above.
  auto shared =
      register_sql_stream(registry, std::move(control), std::move(*session), std::move(*cursor));
  if (!shared) return unexpected(StreamOpenFailure(shared.error()));
  // The null argument is where the transaction variant passes its shared session; this stream has
  // none.
  return std::make_shared<SqlStreamHandle>(std::move(plan), *options, nullptr, std::move(*shared));
}

StreamOpenResult open_transaction_stream(std::shared_ptr<DatabaseControl> control,
                                         StreamRegistry& registry,
                                         std::shared_ptr<OwnedTransactionSession> session,
                                         std::unique_ptr<SqlStreamPlan> plan,
                                         std::optional<uint64_t> resource_limit_bytes,
                                         std::optional<double> timeout) {
  auto options = validate_stream_options(resource_limit_bytes, timeout);
  if (!options) return unexpected(StreamOpenFailure(options.error()));
  // From here until registration takes the lease, a failure has to end the operation explicitly.
  auto lease = session->begin_operation();
  if (!lease) return unexpected(opener_core_failure(std::move(lease).error()));
  auto cursor = session->run(
      *lease, [&](OwnedTransaction& kv) { return with_table_row_prefix(plan->table, kv); });
  if (!cursor) {
    (void)session->end_operation(std::move(*lease), /*failed=*/true);
    return unexpected(opener_core_failure(std::move(cursor).error()));
  }
  // `session` is passed without a move because the handle below still needs it; only the lease and
  // the cursor are given up here.
  auto shared =
      register_sql_stream(registry, std::move(control),
                          TransactionLease{session, std::move(*lease)}, std::move(*cursor));
  if (!shared) return unexpected(StreamOpenFailure(shared.error()));
  return std::make_shared<SqlStreamHandle>(std::move(plan), *options, std::move(session),
                                           std::move(*shared));
}

}  // namespace morvel::embedded
