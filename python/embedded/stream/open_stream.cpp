// The openers of SQL row streams and the argument steps of the stream methods of Database and
// Transaction.
#include "python/embedded/stream/open_stream.h"

#include <optional>
#include <utility>

#include "embedded/result_stream/open_sql_stream.h"
#include "python/binding/arguments.h"
#include "python/binding/classes.h"
#include "python/binding/convert.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/fields.h"
#include "python/embedded/sql/param_binder.h"
#include "python/embedded/stream/sql_result_stream.h"
#include "python/error/engine_errors.h"

namespace morvel::py {

using embedded::EmbeddedError;
using embedded::SqlStreamPlan;

namespace {

// Whichever alternative the failure holds is moved into a LayerFailure, so the generic lambda
// compiles only while LayerFailure can be built from each of them. Both owned openers below pass
// their errors through here.
LayerFailure layer_failure_of(embedded::StreamOpenFailure f) {
  return std::visit([](auto&& e) { return LayerFailure(std::move(e)); }, std::move(f));
}

// Sets the Python exception and returns a null handle, so an opener can fail in one return
// statement. It needs the interpreter lock, which is why callers reach it only after their
// ReleasedInterpreter block has ended.
std::shared_ptr<SqlStreamHandle> raise_open_failure(const LayerFailure& f) {
  layer_failure_to_py(f);
  return nullptr;
}

// Planning yields the plan by value while the openers take ownership through a unique_ptr; this
// moves it to the heap between the two.
std::unique_ptr<SqlStreamPlan> boxed_stream_plan(SqlStreamPlan plan) {
  return std::make_unique<SqlStreamPlan>(std::move(plan));
}

// Plans `sql` inside the transaction (transaction lock held only for the planning) and returns
// the plan with the transaction's session; nothing is leased yet. Without the interpreter lock.
LayerResult<std::pair<SqlStreamPlan, std::shared_ptr<OwnedTransactionSession>>> plan_in_transaction(
    TransactionShared& shared, const std::string& sql) {
  // The guard lives until this function returns, so the lock is free again before the caller
  // leases the session. A failure to take the lock is returned as it is.
  auto held = MORVEL_TRY(shared.engine.lock());
  // The callers' transaction_guard ran earlier, and the transaction may have ended since then,
  // while parameters were bound or this thread waited for the lock. The state is therefore tested
  // again under the lock.
  if (!*held)
    return unexpected(LayerFailure(CodedFailure{"MORVEL-PY999", "transaction is closed"}));
  auto plan = (*held)->open_sql_stream(sql);
  if (!plan) return unexpected(LayerFailure(std::move(plan).error()));
  // The session reference is taken while the lock is still held, so it belongs to the same open
  // transaction that planned the statement.
  return std::pair(std::move(*plan), (*held)->session());
}

// Planning and the session lease wait for the transaction lock and the catalog, so both run
// without the interpreter lock; the references are copied first.
std::shared_ptr<SqlStreamHandle> transaction_stream_of_text(TransactionObject& t,
                                                            const std::string& sql,
                                                            const StreamOpenArgs& args) {
  // These local references keep the shared state, control and registry alive while other Python
  // threads run and might drop the transaction object. Inside the released block only they are
  // used, not `t`.
  std::shared_ptr<TransactionShared> shared = t.shared;
  std::shared_ptr<DatabaseControl> control = t.control;
  std::shared_ptr<StreamRegistry> registry = t.streams;
  // Declared outside the block so that the result outlives the released section. Both branches
  // fill it, so the first dereference after the block is always valid and the second tests
  // success.
  std::optional<LayerResult<std::shared_ptr<SqlStreamHandle>>> opened;
  {
    ReleasedInterpreter released;
    auto planned = plan_in_transaction(*shared, sql);
    if (!planned) {
      opened.emplace(unexpected(std::move(planned).error()));
    } else {
      // The session and the boxed plan are moved out of different members of the pair, so the
      // order in which the arguments are evaluated does not matter.
      opened.emplace(open_owned_transaction_session(
          std::move(control), *registry, std::move(planned->second),
          boxed_stream_plan(std::move(planned->first)), args.resource_limit_bytes, args.timeout));
    }
  }
  if (!*opened) return raise_open_failure(opened->error());
  return std::move(**opened);
}

}  // namespace

// `engine` and `registry` are plain references, so the caller has to keep both alive for the whole
// call; `control` and the plan are handed over.
LayerResult<std::shared_ptr<SqlStreamHandle>> open_owned_read_session(
    embedded::EmbeddedDatabase& engine, std::shared_ptr<DatabaseControl> control,
    StreamRegistry& registry, std::unique_ptr<SqlStreamPlan> plan,
    std::optional<uint64_t> resource_limit_bytes, std::optional<double> timeout) {
  auto opened = embedded::open_read_session_stream(engine, std::move(control), registry,
                                                   std::move(plan), resource_limit_bytes, timeout);
  if (!opened) return unexpected(layer_failure_of(std::move(opened).error()));
  return std::move(*opened);
}

// Differs from the read-session opener in taking a session that already exists, which is why no
// engine is passed. The plan should come from the same transaction as `session`, as
// plan_in_transaction pairs them.
LayerResult<std::shared_ptr<SqlStreamHandle>> open_owned_transaction_session(
    std::shared_ptr<DatabaseControl> control, StreamRegistry& registry,
    std::shared_ptr<OwnedTransactionSession> session, std::unique_ptr<SqlStreamPlan> plan,
    std::optional<uint64_t> resource_limit_bytes, std::optional<double> timeout) {
  auto opened = embedded::open_transaction_stream(std::move(control), registry, std::move(session),
                                                  std::move(plan), resource_limit_bytes, timeout);
  if (!opened) return unexpected(layer_failure_of(std::move(opened).error()));
  return std::move(*opened);
}

std::shared_ptr<SqlStreamHandle> database_sql_stream(DatabaseObject& db, const std::string& sql,
                                                     const StreamOpenArgs& args) {
  // Planning reads the catalog and the read session's begin can wait: both run without the
  // interpreter lock, over copies of the database's references.
  std::shared_ptr<embedded::EmbeddedDatabase> engine = usable_engine(db);
  // usable_engine has already set the exception when it gives null.
  if (!engine) return nullptr;
  std::shared_ptr<DatabaseControl> control = db.control;
  std::shared_ptr<StreamRegistry> registry = db.sql_streams;
  // The optional gives the result a place outside the released block, where it can be filled
  // without first having a default plan.
  std::optional<embedded::EmbeddedResult<SqlStreamPlan>> plan;
  {
    ReleasedInterpreter released;
    plan.emplace(engine->open_sql_stream(sql));
  }
  // The interpreter lock is held again between the two released blocks because a planning error
  // has to become a Python exception here, before any session is opened.
  if (!*plan) {
    engine_error_to_py(plan->error());
    return nullptr;
  }
  std::optional<LayerResult<std::shared_ptr<SqlStreamHandle>>> opened;
  {
    ReleasedInterpreter released;
    // This moves the plan out of `plan`, leaving it unusable afterwards. The local `engine` and
    // `registry` references outlive the call that borrows them.
    opened.emplace(open_owned_read_session(*engine, std::move(control), *registry,
                                           boxed_stream_plan(std::move(**plan)),
                                           args.resource_limit_bytes, args.timeout));
  }
  if (!*opened) return raise_open_failure(opened->error());
  return std::move(**opened);
}

std::shared_ptr<SqlStreamHandle> transaction_sql_stream(TransactionObject& t,
                                                        const std::string& sql, PyObject* params,
                                                        const StreamOpenArgs& args) {
  // The guard comes before binding, so an unusable transaction reports its own error and no Python
  // code of a parameter runs for it.
  if (auto guarded = transaction_guard(t); !guarded) return raise_open_failure(guarded.error());
  std::optional<std::string> bound = bind_sql_params(sql, params);
  if (!bound) return nullptr;
  // `bound` stays in this frame until the stream is open, so the text remains valid while the
  // interpreter lock is released.
  return transaction_stream_of_text(t, *bound, args);
}

std::shared_ptr<SqlStreamHandle> transaction_query_stream(TransactionObject& t,
                                                          const LocalScanObject& scan,
                                                          const StreamOpenArgs& args) {
  if (auto guarded = transaction_guard(t); !guarded) return raise_open_failure(guarded.error());
  // Tested before any SQL is built: other scan kinds read sources outside the transaction's
  // session, so they are refused instead of being streamed without its isolation.
  const auto* table = std::get_if<LocalScanObject::Table>(&scan.scan);
  if (table == nullptr) {
    error_with_code("unsupported_streaming_scan",
                    "Transaction.query_stream supports only LocalScan.table because external "
                    "DataFrame sources are not transaction-isolated");
    return nullptr;
  }
  std::string sql;
  // Fills `sql` from the table scan on success; on false the exception is already set. No
  // parameters are involved, so the text goes straight to planning.
  if (!validate_local_table_scan(*table, sql)) return nullptr;
  return transaction_stream_of_text(t, sql, args);
}

bool sql_stream_arguments(const char* callable, PyObject* args, PyObject* kwargs, std::string& sql,
                          PyRef& params, StreamOpenArgs& out) {
  static const Param positional[] = {{"sql", true}, {"params", false}};
  static const Param keyword[] = {{"resource_limit_bytes", false}, {"timeout", false}};
  const CallSpec spec = {callable, positional, keyword};
  // One slot per declared parameter, positional ones first: sql, params, resource_limit_bytes,
  // timeout. Adding a parameter means changing the array size and the indexes below together.
  PyObject* slots[4];
  ParsedArgs parsed(slots);
  if (!parse_arguments(spec, args, kwargs, parsed)) return false;
  if (!convert_argument(slots[0], "sql", sql, to_str)) return false;
  params = PyRef::borrow(slots[1]);
  // The limit is converted before the timeout, and the first failure stops the chain with its own
  // exception. `out` may then be partly filled, so callers must not use it after false.
  return extract_stream_limit(slots[2], out.resource_limit_bytes) &&
         extract_stream_seconds(slots[3], "timeout", out.timeout);
}

bool scan_stream_arguments(const char* callable, PyObject* args, PyObject* kwargs,
                           PyRef& scan_owner, const LocalScanObject*& scan, StreamOpenArgs& out) {
  static const Param positional[] = {{"scan", true}};
  static const Param keyword[] = {{"resource_limit_bytes", false}, {"timeout", false}};
  const CallSpec spec = {callable, positional, keyword};
  // The same layout with one positional parameter: scan is slot 0, the limit slot 1 and the
  // timeout slot 2.
  PyObject* slots[3];
  ParsedArgs parsed(slots);
  if (!parse_arguments(spec, args, kwargs, parsed)) return false;
  scan = extract_local_scan(slots[0]);
  if (scan == nullptr) return false;
  // `scan` is a bare pointer obtained from this object, so the caller must keep `scan_owner` for
  // as long as it uses `scan`.
  scan_owner = PyRef::borrow(slots[0]);
  return extract_stream_limit(slots[1], out.resource_limit_bytes) &&
         extract_stream_seconds(slots[2], "timeout", out.timeout);
}

PyObject* sql_stream_object(std::shared_ptr<SqlStreamHandle> handle) {
  if (!handle) return nullptr;
  // Ownership passes to the Python object, whose destructor closes the stream if the caller drops
  // it without calling close.
  return new_sql_result_stream(std::move(handle));
}

}  // namespace morvel::py
