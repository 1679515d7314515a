// Database.execute_shared's conversions: the steps argument (a sequence of
// SharedExecutionStep objects) into the engine's request, and the engine's report into a
// SharedExecutionReport with one SharedExecutionStepResult per step. Interpreter lock held.
#pragma once

#include <Python.h>

#include <vector>

#include "embedded/sql_session/shared_execution.h"
#include "python/binding/py_ref.h"

namespace morvel::py {

// The items of `obj` (a sequence, not a str), each a SharedExecutionStep, as held references.
// False with TypeError set otherwise.
bool shared_steps_argument(PyObject* obj, std::vector<PyRef>& out);

// The steps (from shared_steps_argument) as the request's steps, in order; false with
// ValueError set at the first step whose kind and sql do not agree.
bool shared_request_steps(const std::vector<PyRef>& steps,
                          std::vector<embedded::SharedExecutionStep>& out);

// The report as a new SharedExecutionReport; null with the exception set.
PyObject* shared_report_to_py(embedded::SharedExecutionReport& report);

}  // namespace morvel::py
