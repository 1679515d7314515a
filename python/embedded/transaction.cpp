// The Transaction class: its method table and every method (key-value calls, SQL inside the
// transaction, commit, rollback, the `with` protocol, status, vectors and HNSW indexes, streams),
// the finaliser, and the tracker walk of Database.close. Each method checks and converts its
// arguments, passes the transaction guard, calls the engine transaction with the interpreter
// lock released and converts the answer back.
#include "python/embedded/transaction.h"

#include <algorithm>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "embedded/result_stream/stream_record.h"
#include "python/binding/arguments.h"
#include "python/binding/classes.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/fields.h"
#include "python/binding/numpy_import.h"
#include "python/embedded/async_stream/native_async_stream.h"
#include "python/embedded/csv_file_io.h"
#include "python/embedded/sql/param_binder.h"
#include "python/embedded/stream/open_stream.h"
#include "python/embedded/stream/sql_result_stream.h"
#include "python/embedded/values/sql_to_py.h"
#include "python/embedded/vector/f32_arrays.h"
#include "python/embedded/vector/vector_arguments.h"
#include "python/error/engine_errors.h"
#include "python/error/raise_binding_error.h"

namespace morvel::py {

using embedded::EmbeddedError;
using embedded::EmbeddedTransaction;

// Lets Python drive an engine transaction and turns failures of the binding, the database control
// and the engine into exceptions. Python objects and calls in progress share one
// TransactionShared, which holds a lifecycle state and an engine slot, each under its own lock.
// Data calls convert their arguments, pass transaction_guard and use the slot under its lock with
// the interpreter lock released. Commit and rollback lock the state first and the slot second,
// then empty the slot, which later calls read as closed. begin_transaction registers a weak
// reference through which close_tracked_transactions rolls back what is still open.
PyObject* layer_failure_to_py(const LayerFailure& f) {
  if (const auto* coded = std::get_if<CodedFailure>(&f)) {
    return error_with_code(coded->code, coded->message);
  }
  if (const auto* control = std::get_if<ControlError>(&f)) return control_error_to_py(*control);
  return engine_error_to_py(std::get<EmbeddedError>(f));
}

// The database is asked before the lifecycle, so its refusal wins when both would refuse. The
// answer can be out of date once this returns, which is why users of the engine test the slot
// again under its lock.
LayerResult<void> transaction_guard(TransactionObject& t) {
  auto guarded = t.control->database_guard();
  if (!guarded) return unexpected(LayerFailure(guarded.error()));
  const TransactionLifecycle state = MORVEL_TRY(t.shared->state.load_holding_interpreter());
  if (state != TransactionLifecycle::Active) {
    return unexpected(LayerFailure(CodedFailure{"MORVEL-PY999", "transaction is closed"}));
  }
  return {};
}

namespace {

using EngineSlot = std::unique_ptr<EmbeddedTransaction>;

LayerFailure txn_closed_failure() { return CodedFailure{"MORVEL-PY999", "transaction is closed"}; }

Instance<TransactionObject>* txn_instance(PyObject* self) {
  return instance_of<TransactionObject>(self);
}

// A core result as the layer's result.
template <class R>
LayerResult<R> layer_result(CoreResult<R> done) {
  // The engine's error is wrapped as an EmbeddedError so that layer_failure_to_py can later choose
  // the matching conversion.
  if (!done) return unexpected(LayerFailure(EmbeddedError(std::move(done).error())));
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*done);
  }
}

// The transaction guard, then `op(EmbeddedTransaction&) -> LayerResult<R>` under the
// transaction lock with an engine transaction present. The lock's wait and the call (a storage
// read, the session's operation slot) run without the interpreter lock.
template <class Op>
auto on_engine_transaction(PyObject* self, Op&& op)
    -> std::invoke_result_t<Op&, EmbeddedTransaction&> {
  using R = std::invoke_result_t<Op&, EmbeddedTransaction&>;
  TransactionObject& t = txn_instance(self)->state;
  if (auto guarded = transaction_guard(t); !guarded) return unexpected(guarded.error());
  // Copied while the interpreter lock is held, so the record and its locks outlive the stretch
  // without it.
  std::shared_ptr<TransactionShared> shared = t.shared;
  // Filled without the interpreter lock and handed back after it returns, since turning a result
  // or an error into Python objects needs that lock.
  std::optional<R> out;
  {
    ReleasedInterpreter released;
    out.emplace([&]() -> R {
      // `held` belongs to the lambda, so the engine lock is given up before `released` takes the
      // interpreter lock back. Waiting for the interpreter with the engine lock held could block a
      // thread that holds the interpreter and wants the engine.
      auto held = MORVEL_TRY(shared->engine.lock());
      EngineSlot& slot = *held;
      // A commit or rollback in another thread may have emptied the slot after the guard passed.
      if (!slot) return unexpected(txn_closed_failure());
      return op(*slot);
    }());
  }
  return std::move(*out);
}

bool key_argument(PyObject* obj, const char* name) {
  // Subclasses of bytes pass; str and bytearray are refused, so there is no implicit encoding of
  // keys or values.
  if (PyBytes_Check(obj)) return true;
  raise_not_instance(obj, "bytes");
  note_argument_failure(name);
  return false;
}

// Needs an object that key_argument has accepted. The length comes from the object and not from a
// terminator, so zero bytes inside a key or value are kept.
Bytes bytes_of(PyObject* obj) {
  const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AsString(obj));
  return Bytes(data, data + PyBytes_Size(obj));
}

PyObject* txn_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"key", true}};
  static const CallSpec spec = {"get()", params, {}};
  PyObject* slots[1];
  ParsedArgs parsed(slots);
  // key_argument reads its slot without a null test, so it may run only after parsing has
  // succeeded and filled the required slot.
  if (!parse_arguments(spec, args, kwargs, parsed) || !key_argument(slots[0], "key")) {
    return nullptr;
  }
  Bytes key = bytes_of(slots[0]);
  auto got = on_engine_transaction(
      self, [&](EmbeddedTransaction& txn) { return layer_result(txn.get(key)); });
  if (!got) return layer_failure_to_py(got.error());
  // An empty optional means that the key is absent. A stored value of zero length is present and
  // comes back as an empty bytes object.
  if (!*got) Py_RETURN_NONE;
  return py_bytes(as_string_view(**got));
}

PyObject* txn_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"key", true}, {"value", true}};
  static const CallSpec spec = {"put()", params, {}};
  PyObject* slots[2];
  ParsedArgs parsed(slots);
  if (!parse_arguments(spec, args, kwargs, parsed) || !key_argument(slots[0], "key") ||
      !key_argument(slots[1], "value")) {
    return nullptr;
  }
  Bytes key = bytes_of(slots[0]);
  Bytes value = bytes_of(slots[1]);
  auto put = on_engine_transaction(self, [&](EmbeddedTransaction& txn) {
    // The buffers can be moved out because on_engine_transaction calls the operation at most once.
    return layer_result(txn.put(std::move(key), std::move(value)));
  });
  if (!put) return layer_failure_to_py(put.error());
  Py_RETURN_NONE;
}

PyObject* txn_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"key", true}};
  static const CallSpec spec = {"delete()", params, {}};
  PyObject* slots[1];
  ParsedArgs parsed(slots);
  if (!parse_arguments(spec, args, kwargs, parsed) || !key_argument(slots[0], "key")) {
    return nullptr;
  }
  Bytes key = bytes_of(slots[0]);
  auto gone = on_engine_transaction(
      self, [&](EmbeddedTransaction& txn) { return layer_result(txn.delete_key(std::move(key))); });
  if (!gone) return layer_failure_to_py(gone.error());
  Py_RETURN_NONE;
}

// Tries a kept plan first and otherwise splices the parameters into the statement. Both attempts
// hold the engine lock for the whole statement and build their Python result after the interpreter
// lock is back.
PyObject* txn_execute_sql(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"sql", true}, {"params", false}};
  static const CallSpec spec = {"execute_sql()", params, {}};
  PyObject* slots[2];
  ParsedArgs parsed(slots);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  // A view of the argument's text: the parsed arguments hold the str for the call.
  std::string_view sql;
  if (!to_str_view(slots[0], sql)) {
    note_argument_failure("sql");
    return nullptr;
  }
  // An empty optional means that the conversion failed and its exception is set.
  std::optional<std::vector<embedded::ParamValue>> bound_params = bind_sql_values(sql, slots[1]);
  if (!bound_params) return nullptr;
  TransactionObject& t = txn_instance(self)->state;
  // A template with a kept plan had as many placeholders as literals: it runs unspliced. Any
  // refusal below comes from the path that follows.
  if (!copy_running_on_this_thread() && transaction_guard(t)) {
    std::shared_ptr<TransactionShared> shared = t.shared;
    std::optional<LayerResult<sql::ExecutionResult>> kept;
    {
      ReleasedInterpreter released;
      auto held = shared->engine.lock();
      // Three levels are tested: the lock was obtained, the slot still holds an engine
      // transaction, and, on the next line, the engine had a kept plan to run. If one fails,
      // `kept` stays empty and the path below answers.
      if (held && **held) {
        if (auto ran = (**held)->execute_kept_sql(sql, *bound_params)) {
          if (*ran) {
            kept.emplace(std::move(**ran));
          } else {
            // An error from a statement that did run is kept as the answer, so the statement is
            // not tried a second time on the spliced path.
            kept.emplace(unexpected(LayerFailure(std::move(*ran).error())));
          }
        }
      }
    }
    if (kept) {
      if (!*kept) return layer_failure_to_py(kept->error());
      return statement_result_to_py(**kept);
    }
  }
  const std::vector<std::string> literals = embedded::param_literals(*bound_params);
  auto bound = scan_sql_placeholders_at(sql, literals);
  // Placeholder errors come ahead of the refusals below: a wrong number of parameters on a
  // finished transaction raises the binding error, not the closed one.
  if (!bound) return binding_error_to_py(bound.error());
  if (copy_running_on_this_thread()) return refuse_sql_during_copy();
  if (auto guarded = transaction_guard(t); !guarded) return layer_failure_to_py(guarded.error());
  // Keeps the record alive while the interpreter lock is given up.
  std::shared_ptr<TransactionShared> shared = t.shared;
  std::optional<LayerResult<sql::ExecutionResult>> outcome;
  {
    ReleasedInterpreter released;
    auto held = shared->engine.lock();
    if (!held) {
      // Failures are stored and not raised in this block, because setting a Python exception needs
      // the interpreter lock.
      outcome.emplace(unexpected(held.error()));
    } else if (!**held) {
      outcome.emplace(unexpected(txn_closed_failure()));
    } else {
      // `bound` and `literals` are locals of this call, so they stay valid while the engine reads
      // them without the interpreter lock.
      auto ran = (**held)->execute_spliced_sql(sql, bound->text, bound->literal_at, literals);
      if (ran) {
        outcome.emplace(std::move(*ran));
      } else {
        outcome.emplace(unexpected(LayerFailure(std::move(ran).error())));
      }
    }
  }
  if (!*outcome) return layer_failure_to_py(outcome->error());
  return statement_result_to_py(**outcome);
}

// The commit without the interpreter lock: both locks, the session check, the engine commit;
// the transaction is finished whatever the engine answers.
LayerResult<void> commit_released(TransactionShared& shared) {
  // The state lock is held through the engine commit. A second commit or a rollback waits for it,
  // then finds the state no longer Active and gets the closed failure.
  auto state = MORVEL_TRY(shared.state.lock());
  if (*state != TransactionLifecycle::Active) return unexpected(txn_closed_failure());
  // The state lock comes before the engine lock here, in finish_with_rollback and in the
  // destructor. Taking them the other way round in one place could deadlock two threads.
  auto held = MORVEL_TRY(shared.engine.lock());
  EngineSlot& slot = *held;
  if (!slot) return unexpected(txn_closed_failure());
  // A refusal returns before the engine commit and leaves slot and state untouched, so the
  // transaction is still Active and can be used or committed later.
  if (std::optional<CodedFailure> refused = slot->commit_refusal()) {
    return unexpected(LayerFailure(std::move(*refused)));
  }
  embedded::EmbeddedResult<void> committed = slot->commit();
  // The result is already in `committed`, so the engine transaction can go whether or not the
  // commit worked. A failed commit ends as RolledBack and cannot be retried.
  slot.reset();
  *state = committed ? TransactionLifecycle::Committed : TransactionLifecycle::RolledBack;
  if (!committed) return unexpected(LayerFailure(std::move(committed).error()));
  return {};
}

PyObject* txn_commit(PyObject* self) {
  // execute_sql holds the engine lock for its whole statement. If that statement is a COPY which
  // calls back into Python on this thread, a commit would ask for a lock the thread already holds,
  // so it is refused before locking.
  if (copy_running_on_this_thread()) return refuse_sql_during_copy();
  std::shared_ptr<TransactionShared> shared = txn_instance(self)->state.shared;
  std::optional<LayerResult<void>> outcome;
  {
    ReleasedInterpreter released;
    outcome.emplace(commit_released(*shared));
  }
  if (!*outcome) return layer_failure_to_py(outcome->error());
  Py_RETURN_NONE;
}

// Rolls back and finishes an Active transaction (state lock, then transaction lock); the
// transaction is RolledBack and without its engine transaction whatever the engine answers.
// Without the interpreter lock: the rollback gives staged index states back to the shared cache,
// whose lock a long index build or search of another thread can hold.
LayerResult<void> finish_with_rollback(TransactionShared& shared) {
  auto state = MORVEL_TRY(shared.state.lock());
  // When two threads roll back together, the second waits for the state lock, finds RolledBack and
  // gets the closed failure.
  if (*state != TransactionLifecycle::Active) return unexpected(txn_closed_failure());
  auto held = MORVEL_TRY(shared.engine.lock());
  EngineSlot& slot = *held;
  if (!slot) return unexpected(txn_closed_failure());
  embedded::EmbeddedResult<void> rolled = slot->rollback();
  // Emptied before the error is looked at, so a failed rollback leaves no engine transaction
  // behind for later calls.
  slot.reset();
  *state = TransactionLifecycle::RolledBack;
  if (!rolled) return unexpected(LayerFailure(std::move(rolled).error()));
  return {};
}

LayerResult<void> rollback_released(TransactionShared& shared) {
  std::optional<LayerResult<void>> done;
  {
    ReleasedInterpreter released;
    // Both record locks are released inside finish_with_rollback, before this block waits for the
    // interpreter lock again.
    done.emplace(finish_with_rollback(shared));
  }
  return std::move(*done);
}

PyObject* txn_rollback(PyObject* self) {
  TransactionShared& shared = *txn_instance(self)->state.shared;
  {
    // The refusal is read in a block of its own because finish_with_rollback takes this same lock
    // again, after the state lock. An empty slot gives no refusal here; the call below then
    // reports the closed transaction.
    auto held = shared.engine.lock_holding_interpreter();
    if (!held) return layer_failure_to_py(held.error());
    if (std::optional<CodedFailure> refused =
            **held ? (**held)->rollback_refusal() : std::nullopt) {
      return error_with_code(refused->code, refused->message);
    }
  }
  if (auto done = rollback_released(shared); !done) return layer_failure_to_py(done.error());
  Py_RETURN_NONE;
}

PyObject* txn_enter(PyObject* self) {
  Instance<TransactionObject>* inst = txn_instance(self);
  // An exclusive borrow fails, with the exception set, while another call has the object borrowed,
  // for instance a get_vector in another thread that has given up the interpreter lock.
  ExclusiveBorrow borrow(inst->borrow);
  if (!borrow.ok()) return nullptr;
  if (auto guarded = transaction_guard(inst->state); !guarded) {
    return layer_failure_to_py(guarded.error());
  }
  // The caller receives a new reference, so `with` binds this same transaction object.
  Py_INCREF(self);
  return self;
}

PyObject* txn_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"_exc_type", false}, {"_exc", false}, {"_traceback", false}};
  static const CallSpec spec = {"__exit__()", params, {}};
  PyObject* slots[3];
  ParsedArgs parsed(slots);
  // The three exception arguments are parsed and then ignored: a block that ends normally without
  // a commit is rolled back just like one that raised.
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  TransactionShared& shared = *txn_instance(self)->state.shared;
  {
    auto state = shared.state.lock_holding_interpreter();
    if (!state) return layer_failure_to_py(state.error());
    // After a commit or rollback inside the block nothing is left to undo, so leaving it is not an
    // error.
    if (**state != TransactionLifecycle::Active) Py_RETURN_FALSE;
  }
  if (auto done = rollback_released(shared); !done) return layer_failure_to_py(done.error());
  // A false result lets an exception from the `with` block go on.
  Py_RETURN_FALSE;
}

const char* lifecycle_text(TransactionLifecycle l) {
  switch (l) {
    case TransactionLifecycle::Active:
      return "active";
    case TransactionLifecycle::Committed:
      return "committed";
    case TransactionLifecycle::RolledBack:
      return "rolled_back";
  }
  return "active";
}

// Checks the thread mode but not the lifecycle, so the status of a finished transaction can still
// be read. After a commit it gives state "committed" and stream_effect "closed".
PyObject* txn_status(PyObject* self, const char*) {
  TransactionObject& t = txn_instance(self)->state;
  if (auto ok = t.control->check_thread_mode(); !ok) return control_error_to_py(ok.error());
  const char* state_text = nullptr;
  {
    auto state = t.shared->state.lock_holding_interpreter();
    if (!state) return layer_failure_to_py(state.error());
    state_text = lifecycle_text(**state);
  }
  // This text stays when the slot is empty. The two locks are taken one after the other, so with
  // other threads at work the two entries may describe different moments.
  const char* effect = "closed";
  {
    auto held = t.shared->engine.lock_holding_interpreter();
    if (!held) return layer_failure_to_py(held.error());
    if (**held) effect = embedded::transaction_effect_text((**held)->session().get());
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef state_value = PyRef::steal(PyUnicode_FromString(state_text));
  // PyDict_SetItemString takes its own reference, so `state_value` still releases the one it owns.
  if (!state_value || PyDict_SetItemString(dict.get(), "state", state_value.get()) < 0) {
    return nullptr;
  }
  PyRef effect_value = PyRef::steal(PyUnicode_FromString(effect));
  if (!effect_value || PyDict_SetItemString(dict.get(), "stream_effect", effect_value.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

// ---- vectors and HNSW indexes ----

// The entry steps of a method whose arguments are converted while the Transaction object is
// borrowed: the N arguments of `spec` parsed, the object borrowed (shared), then `body(slots)`
// while the borrow is held (a slot holds a borrowed reference, null for an omitted argument).
template <size_t N, class Body>
PyObject* txn_borrowed_call(PyObject* self, PyObject* args, PyObject* kwargs, const CallSpec& spec,
                            const Body& body) {
  // N has to match the parameters of `spec`; the span of fixed extent passed to the body carries
  // the same count.
  PyObject* slots[N];
  ParsedArgs parsed(slots);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  Instance<TransactionObject>* inst = txn_instance(self);
  // Held until the body returns, also while the body gives up the interpreter lock. Other shared
  // borrows may overlap with it, whereas an exclusive one such as __enter__ fails meanwhile.
  SharedBorrow borrow(inst->borrow);
  if (!borrow.ok()) return nullptr;
  return body(std::span<PyObject* const, N>(slots));
}

PyObject* txn_get_vector(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"key", true}, {"metric", true}, {"zero_copy_return", false}};
  static const CallSpec spec = {"get_vector()", params, {}};
  return txn_borrowed_call<3>(
      self, args, kwargs, spec, [&](std::span<PyObject* const, 3> slots) -> PyObject* {
        std::string key;
        Metric metric{};
        // The default for an omitted argument; the converter below runs when the caller passed a
        // value.
        bool zero_copy = true;
        if (!vector_key_argument(slots[0], "key", key) || !metric_argument(slots[1], metric))
          return nullptr;
        if (slots[2] != nullptr &&
            !convert_argument(slots[2], "zero_copy_return", zero_copy, to_bool)) {
          return nullptr;
        }
        // Loaded before the engine is asked, so a failed import is raised without a storage read.
        if (!import_numpy()) return nullptr;
        auto got = on_engine_transaction(self, [&](EmbeddedTransaction& txn) {
          // The view points into `key`, which lives in this frame until the engine has answered.
          return layer_result(txn.get_vector(byte_view_of(key), metric));
        });
        if (!got) return layer_failure_to_py(got.error());
        // A missing vector is an error here, unlike get(), which returns None for a missing key.
        if (!*got) return raise_vector_not_found(key);
        // The float buffer is moved into the call, so the engine's result is not used after this
        // point.
        return f32_array(std::move(**got), zero_copy);
      });
}

PyObject* txn_upsert_vector(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {
      {"key", true}, {"metadata", true}, {"vector", true}, {"metric", true}};
  static const CallSpec spec = {"upsert_vector()", params, {}};
  return txn_borrowed_call<4>(
      self, args, kwargs, spec, [&](std::span<PyObject* const, 4> slots) -> PyObject* {
        std::string key;
        Metric metric{};
        // Key and metric are converted ahead of metadata and vector, so with several bad arguments
        // the exception names one of these two first.
        if (!vector_key_argument(slots[0], "key", key) || !metric_argument(slots[3], metric))
          return nullptr;
        std::string meta;
        // Fills `meta` and returns the vector together; an empty optional means that one of the
        // two was refused and the exception is set.
        std::optional<F32Vector> vector = vector_entry_arguments(slots[1], slots[2], meta);
        if (!vector) return nullptr;
        auto done = on_engine_transaction(self, [&](EmbeddedTransaction& txn) {
          // The engine gets views of `key`, `meta` and `vector`. The three locals outlive the
          // call, which returns before this frame ends.
          return layer_result(
              txn.upsert_vector(byte_view_of(key), byte_view_of(meta), vector->values(), metric));
        });
        if (!done) return layer_failure_to_py(done.error());
        Py_RETURN_NONE;
      });
}

PyObject* txn_search_similar(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {
      {"query", true},        {"metric", true},          {"k", true},
      {"filter_keys", false}, {"return_vectors", false}, {"zero_copy_return", false}};
  static const CallSpec spec = {"search_similar()", params, {}};
  return txn_borrowed_call<6>(
      self, args, kwargs, spec, [&](std::span<PyObject* const, 6> slots) -> PyObject* {
        Metric metric{};
        uint64_t k = 0;
        std::optional<std::vector<Bytes>> filter;
        bool return_vectors = false;
        bool zero_copy = true;
        // The query comes first in the signature but is converted last, after the numpy import, so
        // a bad k is reported before a bad query.
        if (!metric_argument(slots[1], metric) || !convert_argument(slots[2], "k", k, to_u64) ||
            !convert_argument(slots[3], "filter_keys", filter, filter_keys_argument)) {
          return nullptr;
        }
        if (slots[4] != nullptr &&
            !convert_argument(slots[4], "return_vectors", return_vectors, to_bool)) {
          return nullptr;
        }
        if (slots[5] != nullptr &&
            !convert_argument(slots[5], "zero_copy_return", zero_copy, to_bool)) {
          return nullptr;
        }
        if (!import_numpy()) return nullptr;
        std::optional<F32Vector> query = extract_f32_vector(slots[0]);
        if (!query) return nullptr;
        // The search is one engine operation, and the engine lock is free again when it returns.
        auto found = on_engine_transaction(self, [&](EmbeddedTransaction& txn) {
          return layer_result(txn.search_similar(query->values(), metric, k, filter));
        });
        if (!found) return layer_failure_to_py(found.error());
        std::vector<FlatSearchHit>& flat = *found;

        // The stored vectors are read again in one session operation; another thread may change the
        // transaction in between, so a vanished entry is reported rather than assumed.
        std::vector<std::optional<std::vector<float>>> stored;
        if (return_vectors) {
          std::vector<Bytes> keys;
          keys.reserve(flat.size());
          // Keys are collected in hit order, so stored[i] below belongs to flat[i].
          for (const FlatSearchHit& hit : flat) keys.push_back(hit.key);
          auto reread = on_engine_transaction(self, [&](EmbeddedTransaction& txn) {
            return layer_result(txn.get_vectors(keys, metric));
          });
          if (!reread) return layer_failure_to_py(reread.error());
          stored = std::move(*reread);
        }
        std::vector<PySearchHit> hits(flat.size());
        for (size_t i = 0; i < flat.size(); ++i) {
          hits[i].key.assign(flat[i].key.begin(), flat[i].key.end());
          hits[i].metadata.assign(flat[i].metadata.begin(), flat[i].metadata.end());
          hits[i].score = flat[i].score;
          if (return_vectors) {
            // The entry can be gone when another thread deleted it between the two operations. The
            // whole search then fails, so no hit is returned without its vector.
            if (!stored[i]) {
              return internal_error("internal error: missing vector for a search result key");
            }
            hits[i].vector = PyRef::steal(f32_array(std::move(*stored[i]), zero_copy));
            // An early return destroys `hits`, which releases the arrays already made for earlier
            // hits.
            if (!hits[i].vector) return nullptr;
          }
        }
        return search_results_to_py_list(hits);
      });
}

PyObject* txn_upsert_to_hnsw(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {
      {"name", true}, {"key", true}, {"vector", true}, {"metadata", false}};
  static const CallSpec spec = {"upsert_to_hnsw()", params, {}};
  return txn_borrowed_call<4>(
      self, args, kwargs, spec, [&](std::span<PyObject* const, 4> slots) -> PyObject* {
        std::string name;
        std::string key;
        if (!convert_argument(slots[0], "name", name, to_str) ||
            !vector_key_argument(slots[1], "key", key)) {
          return nullptr;
        }
        std::string meta;
        // Metadata is the last parameter here and the vector the third, so the slots are passed as
        // 3 and 2, where upsert_vector passes 1 and 2. Metadata may be omitted, which leaves its
        // slot null.
        std::optional<F32Vector> vector = vector_entry_arguments(slots[3], slots[2], meta);
        if (!vector) return nullptr;
        auto done = on_engine_transaction(self, [&](EmbeddedTransaction& txn) {
          return layer_result(
              txn.upsert_to_hnsw(name, byte_view_of(key), vector->values(), byte_view_of(meta)));
        });
        if (!done) return layer_failure_to_py(done.error());
        Py_RETURN_NONE;
      });
}

PyObject* txn_delete_from_hnsw(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"name", true}, {"key", true}};
  static const CallSpec spec = {"delete_from_hnsw()", params, {}};
  return txn_borrowed_call<2>(
      self, args, kwargs, spec, [&](std::span<PyObject* const, 2> slots) -> PyObject* {
        std::string name;
        std::string key;
        if (!convert_argument(slots[0], "name", name, to_str) ||
            !vector_key_argument(slots[1], "key", key)) {
          return nullptr;
        }
        // The name is passed as an owned string and the key as a view of a local, so no Python
        // object is touched while the interpreter lock is released.
        auto done = on_engine_transaction(self, [&](EmbeddedTransaction& txn) {
          return layer_result(txn.delete_from_hnsw(name, byte_view_of(key)));
        });
        if (!done) return layer_failure_to_py(done.error());
        Py_RETURN_NONE;
      });
}

// ---- streams ----

PyObject* txn_execute_sql_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string sql;
  PyRef params;
  StreamOpenArgs options;
  // The arguments are converted before the transaction is looked at, so a bad argument is reported
  // even when the transaction has finished.
  if (!sql_stream_arguments("execute_sql_stream()", args, kwargs, sql, params, options)) {
    return nullptr;
  }
  TransactionObject& t = instance_of<TransactionObject>(self)->state;
  return sql_stream_object(transaction_sql_stream(t, sql, params.get(), options));
}

PyObject* txn_query_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  // `scan` is a bare pointer, so `scan_owner` stays in scope until the stream has been opened.
  PyRef scan_owner;
  const LocalScanObject* scan = nullptr;
  StreamOpenArgs options;
  if (!scan_stream_arguments("query_stream()", args, kwargs, scan_owner, scan, options)) {
    return nullptr;
  }
  TransactionObject& t = instance_of<TransactionObject>(self)->state;
  return sql_stream_object(transaction_query_stream(t, *scan, options));
}

PyObject* txn_open_native_async_sql_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param positional[] = {{"sql", true}, {"params", false}};
  static const CallSpec spec = {"_open_native_async_sql_stream()", positional, kNativeOpenKeywords};
  // Two positional parameters and the five keywords of kNativeOpenKeywords. The keyword slots
  // therefore start at slots + 2, and reordering the parameters means changing that offset.
  PyObject* slots[7];
  ParsedArgs parsed(slots);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  std::string sql;
  if (!convert_argument(slots[0], "sql", sql, to_str)) return nullptr;
  NativeOpenArgs options;
  if (!extract_native_open_args(slots + 2, options)) return nullptr;
  // The buffer options come before the transaction is touched.
  if (!check_native_open_options(options)) return nullptr;
  TransactionObject& t = instance_of<TransactionObject>(self)->state;
  return start_native_sql_stream(transaction_sql_stream(t, sql, slots[1], options.stream),
                                 options.native, t.control->thread_mode() == 1);
}

PyObject* txn_open_native_async_query_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param positional[] = {{"scan", true}};
  static const CallSpec spec = {"_open_native_async_query_stream()", positional,
                                kNativeOpenKeywords};
  // One positional parameter plus the same five keywords, so the keyword slots start at slots + 1
  // here.
  PyObject* slots[6];
  ParsedArgs parsed(slots);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  const LocalScanObject* scan = extract_local_scan(slots[0]);
  if (scan == nullptr) return nullptr;
  NativeOpenArgs options;
  if (!extract_native_open_args(slots + 1, options)) return nullptr;
  // As in the SQL variant, buffer options are checked before the stream is opened, so a refused
  // option leaves no stream to close.
  if (!check_native_open_options(options)) return nullptr;
  TransactionObject& t = instance_of<TransactionObject>(self)->state;
  return start_native_sql_stream(transaction_query_stream(t, *scan, options.stream), options.native,
                                 t.control->thread_mode() == 1);
}

// The text up to the "--" line is CPython's signature form, from which inspect.signature reads
// names and defaults, so it has to agree with the Param tables above. The flags must match the
// entry: kw_method takes args and kwargs, noargs_entry takes none. The null entry ends the table.
PyMethodDef txn_methods[] = {
    {"get", kw_method<txn_get>(), METH_VARARGS | METH_KEYWORDS,
     "get($self, key)\n--\n\nThe value stored under `key` in this transaction, or None."},
    {"put", kw_method<txn_put>(), METH_VARARGS | METH_KEYWORDS,
     "put($self, key, value)\n--\n\nStores `value` under `key` in this transaction."},
    {"delete", kw_method<txn_delete>(), METH_VARARGS | METH_KEYWORDS,
     "delete($self, key)\n--\n\nRemoves `key` in this transaction."},
    {"execute_sql", kw_method<txn_execute_sql>(), METH_VARARGS | METH_KEYWORDS,
     "execute_sql($self, sql, params=None)\n--\n\n"
     "このトランザクション内で SQL を実行します（コミットはしません）。\n\n"
     "sql: SQL テキスト。params: `?` プレースホルダーに順に割り当てる値のリストまたはタプル。\n"
     "戻り値: SELECT では行のリスト（各行は列名から値への dict、列順）、INSERT・UPDATE・"
     "DELETE では影響を受けた行数、DDL では None。\n"
     "例外: プレースホルダー数の不一致や不正なパラメーター値は "
     "ValueError、未対応のパラメーター型は "
     "TypeError、bytes パラメーターは NotImplementedError、SQL エラーやトランザクションが既に"
     "終了している場合は MorvelError。"},
    {"execute_sql_stream", kw_method<txn_execute_sql_stream>(), METH_VARARGS | METH_KEYWORDS,
     "execute_sql_stream($self, sql, params=None, *, resource_limit_bytes=None, timeout=None)"
     "\n--\n\n"
     "Opens a local SELECT stream within this explicit transaction. The streaming preflight runs "
     "before a transaction lease is acquired; the returned stream shares the owned transaction "
     "session, so normal exhaustion is committable while close, cancel or failure records the "
     "conservative abort requirement."},
    {"query_stream", kw_method<txn_query_stream>(), METH_VARARGS | METH_KEYWORDS,
     "query_stream($self, scan, *, resource_limit_bytes=None, timeout=None)\n--\n\n"
     "Opens a transaction-isolated table scan. Unsupported LocalScan variants are rejected "
     "before a transaction cursor lease opens, rather than detached from the transaction."},
    {"_open_native_async_sql_stream", kw_method<txn_open_native_async_sql_stream>(),
     METH_VARARGS | METH_KEYWORDS,
     "_open_native_async_sql_stream($self, sql, params=None, *, resource_limit_bytes=None, "
     "timeout=None, prefetch_batches=1, max_buffered_batches=1, consumer_idle_timeout=None)"
     "\n--\n\n"
     "The internal native bridge factory used only by the asyncio facade."},
    {"_open_native_async_query_stream", kw_method<txn_open_native_async_query_stream>(),
     METH_VARARGS | METH_KEYWORDS,
     "_open_native_async_query_stream($self, scan, *, resource_limit_bytes=None, timeout=None, "
     "prefetch_batches=1, max_buffered_batches=1, consumer_idle_timeout=None)\n--\n\n"
     "The internal native asynchronous factory for the transaction-isolated table-scan "
     "subset."},
    {"get_vector", kw_method<txn_get_vector>(), METH_VARARGS | METH_KEYWORDS,
     "get_vector($self, key, metric, zero_copy_return=True)\n--\n\n"
     "The float32 vector stored under `key` with `metric`; KeyError when there is none."},
    {"upsert_vector", kw_method<txn_upsert_vector>(), METH_VARARGS | METH_KEYWORDS,
     "upsert_vector($self, key, metadata, vector, metric)\n--\n\n"
     "Stores (or replaces) a float32 vector and its metadata under `key`."},
    {"search_similar", kw_method<txn_search_similar>(), METH_VARARGS | METH_KEYWORDS,
     "search_similar($self, query, metric, k, filter_keys=None, return_vectors=False, "
     "zero_copy_return=True)\n--\n\n"
     "The k stored vectors most similar to `query`, best first, as SearchResult objects."},
    {"upsert_to_hnsw", kw_method<txn_upsert_to_hnsw>(), METH_VARARGS | METH_KEYWORDS,
     "upsert_to_hnsw($self, name, key, vector, metadata=None)\n--\n\n"
     "Inserts or replaces `key` in the HNSW index `name`; durable at commit."},
    {"delete_from_hnsw", kw_method<txn_delete_from_hnsw>(), METH_VARARGS | METH_KEYWORDS,
     "delete_from_hnsw($self, name, key)\n--\n\n"
     "Removes `key` from the HNSW index `name`; nothing happens when it is not there."},
    {"commit", reinterpret_cast<PyCFunction>(&noargs_entry<txn_commit>), METH_NOARGS,
     "commit($self)\n--\n\nCommits the transaction; it is finished whatever the outcome."},
    {"rollback", reinterpret_cast<PyCFunction>(&noargs_entry<txn_rollback>), METH_NOARGS,
     "rollback($self)\n--\n\nRolls the transaction back."},
    {"__enter__", reinterpret_cast<PyCFunction>(&noargs_entry<txn_enter>), METH_NOARGS,
     "__enter__($self)\n--\n\n"},
    {"__exit__", kw_method<txn_exit>(), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc=None, _traceback=None)\n--\n\n"
     "Rolls back a transaction still active; never suppresses the exception."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes status read-only: assigning to it raises AttributeError. The entry of
// nulls ends the table.
PyGetSetDef txn_getset[] = {
    {const_cast<char*>("status"), &getter_entry<txn_status>, nullptr,
     const_cast<char*>("The transaction's current public lifecycle state. Its stream_effect entry "
                       "is derived from the owned session state, so that an active lease can be "
                       "told from a committable or an abort-required transaction."),
     const_cast<char*>("status")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new refuses, so Python code cannot construct a Transaction; instances come from
// begin_transaction. The zero slot ends the list.
PyType_Slot txn_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<refuse_construction>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<TransactionObject>)},
    {Py_tp_methods, txn_methods},
    {Py_tp_getset, txn_getset},
    {0, nullptr},
};

// The size covers the whole Instance wrapper, which holds the borrow flag beside the state.
// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python.
PyType_Spec txn_spec = {TransactionObject::qualified_name, sizeof(Instance<TransactionObject>), 0,
                        Py_TPFLAGS_DEFAULT, txn_slots};
TypeSlot txn_type_slot;

}  // namespace

PyObject* TransactionObject::python_type() {
  static const ClassDef def = {&txn_spec, nullptr};
  return txn_type_slot.get(def);
}

// Dropping an Active transaction rolls it back. A destructor has no caller to report to, so a
// rollback error is discarded here.
TransactionObject::~TransactionObject() {
  if (!shared) return;  // moved from
  // Nothing else can hold these locks now: every call in progress holds this object.
  auto state = shared->state.lock();
  // A committed or rolled back transaction needs no work, and a state lock that cannot be taken
  // ends the cleanup without an exception.
  if (!state || **state != TransactionLifecycle::Active) return;
  auto held = shared->engine.lock();
  // close_tracked_transactions empties the slot without changing the lifecycle, so an Active state
  // can go with an empty slot.
  if (!held || !**held) return;
  (void)(**held)->rollback();
  (**held).reset();
  **state = TransactionLifecycle::RolledBack;
}

// Goes through the whole list even after a failure and returns the first one. With A expired, B
// rolled back and C failing, the list afterwards holds C alone and C's error is returned.
LayerResult<void> close_tracked_transactions(std::vector<std::weak_ptr<TransactionShared>>& list) {
  std::optional<LayerFailure> pending;
  std::vector<std::weak_ptr<TransactionShared>> kept;
  for (std::weak_ptr<TransactionShared>& entry : list) {
    std::shared_ptr<TransactionShared> shared = entry.lock();
    // The transaction is already gone, and its destructor has dealt with the rollback, so the
    // entry is dropped.
    if (!shared) continue;
    auto held = shared->engine.lock_holding_interpreter();
    if (!held) {
      if (!pending) pending = held.error();
      // An entry that could not be finished stays in the list, so a later call can try it again.
      kept.push_back(std::move(entry));
      continue;
    }
    EngineSlot& slot = **held;
    // An empty slot means that the transaction was committed or rolled back before; its entry is
    // dropped like one rolled back here.
    if (slot) {
      embedded::EmbeddedResult<void> rolled = slot->rollback();
      if (!rolled) {
        if (!pending) pending = LayerFailure(std::move(rolled).error());
        // The slot keeps its engine transaction in this case, unlike in finish_with_rollback, so
        // the retry still has something to roll back.
        kept.push_back(std::move(entry));
        continue;
      }
      slot.reset();
    }
  }
  // Replaced before the error is returned, so finished entries leave the list on failure too.
  list = std::move(kept);
  if (pending) return unexpected(std::move(*pending));
  return {};
}

PyObject* begin_transaction(const std::shared_ptr<DatabaseControl>& control,
                            TransactionTracker& tracker, std::shared_ptr<StreamRegistry> streams,
                            const std::shared_ptr<embedded::EmbeddedDatabase>& engine,
                            bool read_write) {
  std::shared_ptr<TransactionShared> shared;
  // A refusal of the database control is raised before the engine starts a transaction, so there
  // is nothing to undo.
  if (auto guarded = control->database_guard(); !guarded) {
    return control_error_to_py(guarded.error());
  }
  // Beginning may wait (for the catalog while another commit holds it), so it runs with the
  // interpreter lock given up, and before the tracker's lock is taken: no lock of ours is held
  // while this thread waits for the interpreter again.
  auto begun = [&] {
    ReleasedInterpreter released;
    return engine->begin(read_write);
  }();
  if (!begun) return engine_error_to_py(begun.error());
  shared = std::make_shared<TransactionShared>(std::move(*begun));
  {
    auto entries = tracker.entries.lock();
    // `shared` is the sole owner at this point, so returning destroys the new engine transaction
    // along with it.
    if (!entries) return internal_error(entries.error().message);
    TrackedTransactions& tracked = **entries;
    // Expired entries are cleared when the list reaches a threshold and not on each begin. With 10
    // left after clearing the next threshold is 64, with 100 left it is 200, so the cost of
    // clearing stays small per transaction.
    if (tracked.list.size() >= tracked.prune_at) {
      std::erase_if(tracked.list, [](const auto& entry) { return entry.expired(); });
      tracked.prune_at = std::max<size_t>(64, 2 * tracked.list.size());
    }
    // The list stores a weak_ptr, so tracking does not keep a transaction alive once its Python
    // object and running calls are gone.
    tracked.list.push_back(shared);
  }
  // On failure the state is destroyed, which rolls the new transaction back.
  return new_object(TransactionObject(control, std::move(shared), std::move(streams)));
}

}  // namespace morvel::py
