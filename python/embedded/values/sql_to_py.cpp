// SqlValue and ExecutionResult into Python objects.
#include "python/embedded/values/sql_to_py.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"

namespace morvel::py {
namespace {

using sql::SqlValue;
using sql::SqlValueKind;

// module.name(args...), the module imported by name on every value (a cache lookup).
PyObject* call_module_attr(const char* module, const char* name, PyObject* args) {
  // `args` must be a tuple, as PyObject_CallObject requires. It stays owned by the caller.
  PyRef mod = PyRef::steal(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  PyRef fn = PyRef::steal(PyObject_GetAttrString(mod.get(), name));
  if (!fn) return nullptr;
  return PyObject_CallObject(fn.get(), args);
}

PyObject* call_with_str(const char* module, const char* name, std::string_view text) {
  PyRef s = PyRef::steal(py_str(text));
  if (!s) return nullptr;
  PyRef args = PyRef::steal(PyTuple_Pack(1, s.get()));
  if (!args) return nullptr;
  return call_module_attr(module, name, args.get());
}

PyObject* date_to_py(int32_t days) {
  // 719163 is the proleptic ordinal of 1970-01-01; datetime.date holds ordinals 1 (0001-01-01)
  // to 3652059 (9999-12-31). A stored DATE may lie anywhere in the engine's wider calendar.
  const long long ordinal = static_cast<long long>(days) + 719163;
  // The addition is done in long long because a large int32_t day count would overflow. Day 0
  // gives 719163, which is 1970-01-01; day -719162 gives 1, the first date allowed, and -719163
  // gives 0 and is refused.
  if (ordinal < 1 || ordinal > 3652059) {
    return internal_error(fmt::format(
        "DATE value {} days since 1970-01-01 lies outside datetime.date's years 1 to 9999", days));
  }
  PyRef mod = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!mod) return nullptr;
  PyRef date = PyRef::steal(PyObject_GetAttrString(mod.get(), "date"));
  if (!date) return nullptr;
  // The "L" format reads a long long from the variable arguments, so the type of `ordinal` has to
  // match it.
  return PyObject_CallMethod(date.get(), "fromordinal", "L", ordinal);
}

PyObject* time_to_py(int64_t micros) {
  // Seconds floor-divided, the rest truncated: out-of-range values reach datetime.time,
  // whose refusal is the error.
  int64_t s = micros / 1000000;
  // C++ division rounds toward zero, so a negative remainder needs one step down to get the floor.
  // For -1 this turns s from 0 into -1 and makes micro 999999, keeping micro within 0 to 999999
  // for any input.
  if (micros % 1000000 < 0) --s;
  const int64_t micro = micros - s * 1000000;
  // 3661000005 gives s = 3661 and so 1 hour, 1 minute, 1 second and 5 microseconds. Nothing is
  // wrapped at a day: 86400000000 gives hour 24, and -1 gives second -1, both of which
  // datetime.time rejects with ValueError.
  const int64_t hour = s / 3600;
  const int64_t minute = s / 60 - hour * 60;
  const int64_t second = s % 60;
  PyRef args = PyRef::steal(
      Py_BuildValue("(LLLL)", static_cast<long long>(hour), static_cast<long long>(minute),
                    static_cast<long long>(second), static_cast<long long>(micro)));
  if (!args) return nullptr;
  return call_module_attr("datetime", "time", args.get());
}

// Takes ownership of `value` and treats null as a failed constructor, so the result of a PyLong
// call can be passed in unchecked.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef v = PyRef::steal(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

PyObject* interval_to_py(const sql::IntervalValue& v) {
  PyRef dict = PyRef::steal(PyDict_New());
  // The || stops at the first failure, so no further Python object is created once an exception is
  // set.
  if (!dict || !set_item(dict.get(), "months", PyLong_FromLong(v.months)) ||
      !set_item(dict.get(), "days", PyLong_FromLong(v.days)) ||
      !set_item(dict.get(), "microseconds", PyLong_FromLongLong(v.micros))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* float_list(const std::vector<float>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    // Each float is widened to a double exactly, so digits hidden by the shorter type become
    // visible: a stored 0.1f shows in Python as 0.10000000149011612.
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (f == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

PyObject* value_list(const SqlValue::Array& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    // Recurses for nested arrays, maps and structs. A SQL NULL element comes back as the None
    // object, so a null pointer here means failure and nothing else.
    PyObject* item = sql_to_py_value(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* map_to_py(const SqlValue::Map& entries) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const sql::SqlMapEntry& e : entries) {
    PyRef key = PyRef::steal(sql_to_py_value(e.key));
    if (!key) return nullptr;
    PyRef value = PyRef::steal(sql_to_py_value(e.value));
    if (!value) return nullptr;
    // Python equality decides which keys are the same: an integer 1 and a double 1.0 fall
    // together, the later value replacing the earlier one while the first key object stays. A key
    // that converts to a list or dict is unhashable and fails here with TypeError.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* struct_to_py(const SqlValue::Struct& fields) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const sql::SqlStructField& f : fields) {
    PyRef value = PyRef::steal(sql_to_py_value(f.value));
    if (!value) return nullptr;
    PyRef name = PyRef::steal(py_str(f.name));
    // When two fields share a name, the later value wins and the dict has one entry fewer than the
    // struct has fields.
    if (!name || PyDict_SetItem(dict.get(), name.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* sql_to_py_value(const SqlValue& value) {
  switch (value.kind()) {
    case SqlValueKind::Null:
      Py_RETURN_NONE;
    case SqlValueKind::Integer:
      return PyLong_FromLong(value.get<SqlValueKind::Integer>());
    case SqlValueKind::BigInt:
      return PyLong_FromLongLong(value.get<SqlValueKind::BigInt>());
    case SqlValueKind::Float:
      return PyFloat_FromDouble(value.get<SqlValueKind::Float>());
    case SqlValueKind::Double:
      return PyFloat_FromDouble(value.get<SqlValueKind::Double>());
    case SqlValueKind::Text:
      return py_str(value.get<SqlValueKind::Text>());
    case SqlValueKind::Blob: {
      const Bytes& b = value.get<SqlValueKind::Blob>();
      // Copies the bytes, so the result does not depend on the lifetime of `value`. The length is
      // passed explicitly, which keeps embedded zero bytes.
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                       static_cast<Py_ssize_t>(b.size()));
    }
    case SqlValueKind::Boolean:
      return PyBool_FromLong(value.get<SqlValueKind::Boolean>());
    case SqlValueKind::Timestamp:
      return PyLong_FromLongLong(value.get<SqlValueKind::Timestamp>());
    case SqlValueKind::Vector:
      return float_list(value.get<SqlValueKind::Vector>());
    case SqlValueKind::Date:
      return date_to_py(value.get<SqlValueKind::Date>());
    case SqlValueKind::Time:
      return time_to_py(value.get<SqlValueKind::Time>());
    case SqlValueKind::Interval:
      return interval_to_py(value.get<SqlValueKind::Interval>());
    case SqlValueKind::Decimal:
      // Goes through decimal text and not a double, so no binary rounding gets into the Decimal.
      return call_with_str("decimal", "Decimal",
                           sql::format_decimal(value.get<SqlValueKind::Decimal>()));
    case SqlValueKind::Json:
      // The text is parsed anew for each value. A JSON null becomes None and so looks the same as
      // a SQL NULL on the Python side.
      return call_with_str("json", "loads", value.get<SqlValueKind::Json>().text());
    case SqlValueKind::Array:
      return value_list(value.get<SqlValueKind::Array>());
    case SqlValueKind::Map:
      return map_to_py(value.get<SqlValueKind::Map>());
    case SqlValueKind::Struct:
      return struct_to_py(value.get<SqlValueKind::Struct>());
  }
  // Reached only when the kind matches no case above, since each case returns.
  PyErr_SetString(PyExc_SystemError, "unknown SQL value kind");
  return nullptr;
}

PyObject* statement_result_to_py(const sql::ExecutionResult& result) {
  if (result.as<sql::ExecutionResult::Success>() != nullptr) Py_RETURN_NONE;
  if (const auto* rows = result.as<sql::ExecutionResult::RowsAffected>()) {
    return PyLong_FromUnsignedLongLong(rows->count);
  }
  // The pointer is used without a test, so a result that is neither Success nor RowsAffected has
  // to be a Query. `set` refers into `result`, which must stay alive for the whole call.
  const sql::ResultSet& set = result.as<sql::ExecutionResult::Query>()->result;
  // One key object per column, shared by every row's dict (its hash computed once), and by
  // the next result with the same column names (a repeated statement's): the last result's
  // names are kept, under the interpreter lock, when they are few. Never destroyed: the
  // interpreter may be gone by the time static objects are.
  constexpr size_t kKeptNames = 64;
  static auto& kept_names = *new std::vector<std::pair<std::string, PyRef>>();
  // Held by this call (a value's conversion may run Python code, and with it another thread's
  // result): on the stack for the usual few columns.
  std::array<PyRef, 16> few;
  std::vector<PyRef> many;
  // Up to 16 columns stay in the stack array; 17 or more use the vector. The span below picks
  // between them by whether `many` is empty, and a result with no columns gets an empty span.
  if (set.columns.size() > few.size()) many.resize(set.columns.size());
  const std::span<PyRef> names =
      many.empty() ? std::span<PyRef>(few.data(), set.columns.size()) : std::span<PyRef>(many);
  // Names must agree in number, text and order: columns a, b after b, a count as a miss and
  // replace the kept ones.
  const bool same = kept_names.size() == set.columns.size() &&
                    std::equal(set.columns.begin(), set.columns.end(), kept_names.begin(),
                               [](const auto& c, const auto& k) { return c.name == k.first; });
  if (same) {
    // share gives this call a reference of its own, so the strings survive if kept_names is
    // cleared while the rows are being converted.
    for (size_t i = 0; i < names.size(); ++i) names[i] = kept_names[i].second.share();
  } else {
    for (size_t i = 0; i < names.size(); ++i) {
      names[i] = PyRef::steal(py_str(set.columns[i].name));
      if (!names[i]) return nullptr;
    }
    // The kept names are replaced only after all the new strings exist, so a failure above leaves
    // the old set whole. A result with more than 64 columns leaves it in place as well.
    if (set.columns.size() <= kKeptNames) {
      kept_names.clear();
      for (size_t i = 0; i < names.size(); ++i) {
        kept_names.emplace_back(set.columns[i].name, PyRef::borrow(names[i].get()));
      }
    }
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(set.rows.size())));
  if (!list) return nullptr;
  Py_ssize_t at = 0;
  for (const std::vector<SqlValue>& row : set.rows) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // Bounds both index accesses below. With 3 columns and a row of 2 values the dict has 2 keys;
    // values beyond the last column are ignored.
    const size_t n = std::min(row.size(), set.columns.size());
    for (size_t i = 0; i < n; ++i) {
      PyRef value = PyRef::steal(sql_to_py_value(row[i]));
      // Repeated column names collapse into one key holding the last value. PyDict_SetItem adds
      // its own references, which is what lets one name object serve all the rows.
      if (!value || PyDict_SetItem(dict.get(), names[i].get(), value.get()) < 0) return nullptr;
    }
    // Rows are placed in order, one slot each, so the list is full when the loop ends. If a row
    // fails, the early return drops the list and the finished rows with it.
    PyList_SetItem(list.get(), at++, dict.release());  // steals the reference
  }
  return list.release();
}

}  // namespace morvel::py
