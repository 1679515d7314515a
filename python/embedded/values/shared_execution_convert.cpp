/*
 * Carries a shared execution between Python and the engine in both directions. On the way in,
 * shared_steps_argument checks and collects the Python step objects, and shared_request_steps then
 * copies their state into engine steps, relying on that type check. On the way out,
 * shared_report_to_py wraps each step result in a Python object and gathers them in a list. It
 * moves strings out of the report, so a report can be converted only once.
 */
#include "python/embedded/values/shared_execution_convert.h"

#include <string>
#include <utility>
#include <variant>

#include "python/binding/classes.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/embedded/values/sql_to_py.h"
#include "python/types/results/shared_execution.h"

namespace morvel::py {
namespace {

const char* shared_step_phase(uint32_t phase) {
  switch (phase) {
    case embedded::StepFailure::Statement:
      return "transaction";
    case embedded::StepFailure::Barrier:
      return "commit";
    case embedded::StepFailure::PostCommit:
      return "post_commit_read";
    default:
      return "invalid_order";
  }
}

// Fills outcome_kind and just one of result, commit_metadata and error, depending on what the
// variant holds.
PyObject* shared_step_result_to_py(embedded::SharedExecutionStepResult& r) {
  SharedStepResultValue v;
  v.execution_id = std::move(r.execution_id);
  v.transaction_id = std::move(r.transaction_id);
  v.step_id = std::move(r.step_id);
  v.step_index = r.step_index;
  if (auto* exec = std::get_if<sql::ExecutionResult>(&r.outcome)) {
    v.outcome_kind = "execution";
    PyRef converted = PyRef::steal(statement_result_to_py(*exec));
    if (!converted) return nullptr;
    // `converted` drops its own reference at the end of this block, so the object lives on through
    // the one held in `v`.
    v.result = HeldObject::borrow(converted.get());
  } else if (auto* commit = std::get_if<embedded::CommitMetadata>(&r.outcome)) {
    v.outcome_kind = "commit";
    PyRef meta = PyRef::steal(new_object(CommitMetadataValue{std::move(commit->transaction_id)}));
    if (!meta) return nullptr;
    v.commit_metadata = HeldObject::borrow(meta.get());
  } else {
    // The remaining alternative by elimination; std::get would throw if the variant held something
    // else.
    auto& failure = std::get<embedded::StepFailure>(r.outcome);
    v.outcome_kind = "error";
    PyRef err = PyRef::steal(
        new_object(StepErrorValue{shared_step_phase(failure.phase), std::move(failure.message)}));
    if (!err) return nullptr;
    v.error = HeldObject::borrow(err.get());
  }
  return new_object(std::move(v));
}

}  // namespace

// The items of `obj` (a sequence, not a str), each a SharedExecutionStep; held references.
bool shared_steps_argument(PyObject* obj, std::vector<PyRef>& out) {
  // A str is itself a sequence, so it would pass the check below; an empty one would even be
  // accepted as a list of no steps.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list of SharedExecutionStep");
    return false;
  }
  if (!PySequence_Check(obj)) return raise_not_instance(obj, "Sequence");
  PyObject* type = SharedStepValue::python_type();
  if (type == nullptr) return false;
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) return false;
  // A reported length only sizes the buffer.
  const Py_ssize_t hint = PyObject_Length(obj);
  // An object can be iterable without having a length. The error has to be cleared, or the final
  // PyErr_Occurred would report a good argument as failed.
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<size_t>(hint));
  }
  while (PyObject* raw = PyIter_Next(iter.get())) {
    PyRef item = PyRef::steal(raw);
    // Subclasses of the step type pass too. On a mismatch `out` keeps the items collected so far,
    // so callers should ignore it after false.
    if (!PyObject_TypeCheck(item.get(), reinterpret_cast<PyTypeObject*>(type))) {
      return raise_not_instance(item.get(), "SharedExecutionStep");
    }
    out.push_back(std::move(item));
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart.
  return !PyErr_Occurred();
}

bool shared_request_steps(const std::vector<PyRef>& steps,
                          std::vector<embedded::SharedExecutionStep>& out) {
  out.reserve(steps.size());
  for (const PyRef& obj : steps) {
    // The state is read by const reference and its strings are copied, so the Python step stays
    // unchanged and can be used again.
    const SharedStepValue& step = instance_of<SharedStepValue>(obj.get())->state;
    if (!validate_shared_step_kind(step.kind, step.sql)) return false;
    embedded::SharedExecutionStep converted;
    converted.step_id = step.step_id;
    converted.sql = step.sql;
    // Any other kind becomes a plain statement, so the validation above must come first to reject
    // kinds that do not fit.
    converted.kind = step.kind == "commit_barrier"
                         ? embedded::SharedExecutionStep::Kind::CommitBarrier
                     : step.kind == "post_commit_read"
                         ? embedded::SharedExecutionStep::Kind::PostCommitRead
                         : embedded::SharedExecutionStep::Kind::TransactionStatement;
    out.push_back(std::move(converted));
  }
  return true;
}

PyObject* shared_report_to_py(embedded::SharedExecutionReport& report) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (embedded::SharedExecutionStepResult& r : report.steps) {
    PyRef item = PyRef::steal(shared_step_result_to_py(r));
    // PyList_Append adds its own reference, unlike PyList_SetItem, so `item` still releases the
    // one it holds.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  SharedReportValue out;
  out.execution_id = std::move(report.execution_id);
  out.transaction_id = std::move(report.transaction_id);
  out.steps = HeldObject::borrow(list.get());
  return new_object(std::move(out));
}

}  // namespace morvel::py
