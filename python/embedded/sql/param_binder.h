// Parameter binding: Python parameter values rendered as SQL literal text and spliced into the
// `?` placeholders, so parameters reach the engine only inside finished SQL text, each exactly
// one literal token. Also the module function _bind_sql_params, the same binder for the remote
// client of the Python package.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "embedded/sql_api/placeholders.h"
#include "python/error/binding_error.h"

namespace morvel::py {

// `sql` bound with `params` (null or None: no parameters; else a list or tuple). Checks, in
// order: a NUL byte in `sql` (MORVEL-PY019), the container type (MORVEL-PY016), each item's
// rendering (MORVEL-PY016/017/018 or the exception of the item's own Python code), then the
// placeholder count (MORVEL-PY015). Returns the text, or nothing with the exception set.
// Interpreter lock held.
std::optional<std::string> bind_sql_params(std::string_view sql, PyObject* params);

// The first three checks of bind_sql_params and the literals of `params`, in order, unspliced.
// With `vectors`, a vector parameter short enough that its text always fits
// (embedded::kVectorElementsWithinText) is bound as numbers: its elements in (*vectors)[k], then
// one entry per literal, and its literal left empty (embedded::literals_with_vectors writes it);
// `vectors` stays empty when there is none. Nothing with the exception set. Interpreter lock held.
std::optional<std::vector<std::string>> render_sql_params(
    std::string_view sql, PyObject* params, std::vector<std::vector<double>>* vectors = nullptr);

// render_sql_params with each parameter as bound: an int, float, str or naive datetime as its
// value (embedded::ParamValue), anything else as its literal; rendered, each gives the literal
// render_sql_params gives. Interpreter lock held.
std::optional<std::vector<embedded::ParamValue>> bind_sql_values(
    std::string_view sql, PyObject* params, std::vector<std::vector<double>>* vectors = nullptr);

// One parameter as bind_sql_values binds it, or nothing with the exception set.
std::optional<embedded::ParamValue> py_to_param(PyObject* value, size_t position,
                                                std::vector<double>* numbers = nullptr);

// The SQL literal of one parameter at zero-based `position` (used in messages), or nothing with
// the exception set; with `numbers`, a vector as render_sql_params binds one as numbers goes
// there and its literal is empty. Interpreter lock held.
std::optional<std::string> py_to_sql_literal(PyObject* value, size_t position,
                                             std::vector<double>* numbers = nullptr);

// _bind_sql_params(sql, params=None), a module function's operation (through call_entry).
PyObject* bind_sql_params_function(PyObject* module, PyObject* args, PyObject* kwargs);

// The method definition of _bind_sql_params, with its docstring.
PyMethodDef* bind_sql_params_def();

// `sql` with the k-th placeholder replaced by `literals[k]` as splice_placeholder_literals
// does it, or ParamCountMismatch when the counts differ.
Result<std::string, BindingError> scan_sql_placeholders(std::string_view sql,
                                                        std::span<const std::string> literals);

// scan_sql_placeholders keeping where each literal went.
Result<embedded::SplicedSql, BindingError> scan_sql_placeholders_at(
    std::string_view sql, std::span<const std::string> literals);

}  // namespace morvel::py
