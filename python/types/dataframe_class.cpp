// DataFrame, and the helpers every DataFrame class shares (controls, guards, object
// construction, results and column values as Python objects). Series is in series_class.cpp,
// the column namespaces in column_namespaces.cpp.
#include <arrow/type.h>

#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/arguments.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/fields.h"
#include "python/types/frame_class_def.h"
#include "python/types/frame_convert.h"
#include "python/types/frame_objects.h"

namespace morvel::py {

// Gives a frame built directly from Python data a control of its own. Frames derived from another
// object copy that object's ControlRef instead, so they stay under the same control.
ControlRef fresh_control() { return std::make_shared<DatabaseControl>(0); }

// Turns a refused database guard into a Python error. On false the exception is set, and the
// caller must return its failure value without making further Python calls.
bool guard_control(DatabaseControl& control) {
  auto guarded = control.database_guard();
  if (guarded) return true;
  control_error_to_py(guarded.error());
  return false;
}

// Returns whatever dataframe_error_to_py returns, so that a caller can write it directly in a
// return statement.
PyObject* raise_invalid_operation(std::string_view message) {
  return dataframe_error_to_py(dataframe::invalid_operation(std::string(message)));
}

// The limit is inclusive: a depth equal to kMaxTreeDepth passes, and one more raises the
// invalid-operation error. The `what` text begins the message.
bool check_tree_depth(uint32_t depth, std::string_view what) {
  if (depth <= kMaxTreeDepth) return true;
  raise_invalid_operation(std::string(what) + " nests deeper than " +
                          std::to_string(kMaxTreeDepth) + " levels");
  return false;
}

// Takes over both the frame and the control reference; callers that want to keep sharing a control
// pass a copy.
PyObject* new_dataframe_object(dataframe::DataFrame frame, ControlRef control) {
  return new_object(DataFrameObject{std::move(frame), std::move(control)});
}

// Stores the depth as given and does not check it, so a caller that nests expressions has to
// compute the new depth and run check_tree_depth itself.
PyObject* new_expr_object(dataframe::FrameExpr expr, uint32_t depth, ControlRef control) {
  return new_object(ExprObject{std::move(expr), depth, std::move(control)});
}

// The depth is stored unchecked here too; dataframe_lazy starts the count at 1.
PyObject* new_lazyframe_object(dataframe::LazyPlan plan, uint32_t depth, ControlRef control) {
  return new_object(LazyFrameObject{std::move(plan), depth, std::move(control)});
}

// Common ending of the operations that yield a frame: a failed result is raised, a good one is
// moved into a new DataFrame object. The control is copied, so the result answers to the same
// guard as the object it came from.
PyObject* frame_result(dataframe::DfResult<dataframe::DataFrame> result,
                       const ControlRef& control) {
  if (!result) return dataframe_error_to_py(result.error());
  return new_dataframe_object(std::move(*result), control);
}

// The values of every chunk, in order, in one new list.
PyObject* chunks_to_list(const std::vector<dataframe::ArrayRef>& chunks) {
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  // With no chunks the loop does not run and the new empty list is returned.
  for (const auto& chunk : chunks) {
    PyRef values = PyRef::steal(arrays_to_py_lists(chunk));
    if (!values) return nullptr;
    // A single chunk's list is already the answer, so it is handed over as it is and the empty
    // `out` is dropped.
    if (chunks.size() == 1) return values.release();
    // Assigning to the empty slice at the end appends: chunks [1, 2] and [3] are placed at 0 and
    // then at 2, giving [1, 2, 3].
    const Py_ssize_t end = PyList_Size(out.get());
    if (PyList_SetSlice(out.get(), end, end, values.get()) < 0) return nullptr;
  }
  return out.release();
}

namespace {

// Returns a pointer to the state inside obj, so it is usable only while the caller keeps obj
// alive. Null means an error is set and carries the argument's name.
template <class T>
T* extract_as(PyObject* obj, const char* arg) {
  if (T* state = state_if<T>(obj)) return state;
  // The lookup can fail with an exception of its own; that one is kept, and the plain type
  // mismatch is raised only when nothing is pending.
  if (!PyErr_Occurred()) raise_not_instance(obj, T::class_name);
  note_argument_failure(arg);
  return nullptr;
}

}  // namespace

DataFrameObject* extract_dataframe(PyObject* obj, const char* arg) {
  return extract_as<DataFrameObject>(obj, arg);
}

LazyFrameObject* extract_lazyframe(PyObject* obj, const char* arg) {
  return extract_as<LazyFrameObject>(obj, arg);
}

// Unlike the extract functions, raises nothing for another type, so a caller can go on to try a
// different conversion after null.
ExprObject* as_expr(PyObject* obj) { return state_if<ExprObject>(obj); }

namespace dataframe_class_impl {
namespace {

using dataframe::DataFrame;
using dataframe::FrameExpr;
using dataframe::LazyPlan;

// A dict (subclasses count) for a dict-typed argument; None leaves `out` null.
bool optional_dict_argument(PyObject* value, const char* name, PyObject*& out) {
  // Cleared first, so that an omitted argument and None both leave null. When set, `out` is a
  // borrowed reference that depends on the caller's arguments staying alive.
  out = nullptr;
  if (value == nullptr || value == Py_None) return true;
  if (PyDict_Check(value)) {
    out = value;
    return true;
  }
  raise_not_instance(value, "dict");
  note_argument_failure(name);
  return false;
}

// Accepts the full constructor signature but carries out only data and schema; the other options
// must have their default values. Types are converted before options are refused, so a wrongly
// typed value is reported as such and not as an unsupported option.
PyObject* dataframe_new(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const Param positional[] = {{"data", false}, {"schema", false}};
  static const Param keyword[] = {{"schema_overrides", false}, {"strict", false},
                                  {"orient", false},           {"infer_schema_length", false},
                                  {"nan_to_null", false},      {"height", false}};
  static const CallSpec spec = {"DataFrame()", positional, keyword};
  // Slots follow the two lists in order: data 0, schema 1, schema_overrides 2, strict 3, orient 4,
  // infer_schema_length 5, nan_to_null 6, height 7. Adding or moving a parameter shifts the
  // indices used below.
  PyObject* s[8];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  PyObject* schema = nullptr;
  // The starting values here repeat the defaults in the class doc string, so an omitted option
  // passes the refusals below.
  bool strict = true;
  std::optional<uint64_t> infer_schema_length = 100;
  bool nan_to_null = false;
  std::optional<uint64_t> height;
  // Slots 2 and 4 are not converted: any value other than None is refused further down, whatever
  // its type. The chain stops at the first failure, so only one error is ever set.
  if (!optional_dict_argument(s[1], "schema", schema) ||
      !convert_argument(s[3], "strict", strict, to_bool) ||
      !convert_argument(s[5], "infer_schema_length", infer_schema_length, to_optional_u64) ||
      !convert_argument(s[6], "nan_to_null", nan_to_null, to_bool) ||
      !convert_argument(s[7], "height", height, to_optional_u64)) {
    return nullptr;
  }
  auto given = [](PyObject* v) { return v != nullptr && v != Py_None; };
  // refuse_option returns true once it has refused, which ends the chain at the first unsupported
  // option.
  if (refuse_option(given(s[2]), "schema_overrides") || refuse_option(!strict, "strict=False") ||
      refuse_option(given(s[4]), "orient") ||
      refuse_option(s[5] != nullptr && infer_schema_length != std::optional<uint64_t>(100),
                    "infer_schema_length") ||
      refuse_option(nan_to_null, "nan_to_null=True") || refuse_option(given(s[7]), "height")) {
    return nullptr;
  }
  DataFrame frame;
  // Without data there is nothing to convert, so the frame is built directly from an empty column
  // list.
  if (s[0] == nullptr || s[0] == Py_None) {
    auto empty = DataFrame::from_columns({});
    if (!empty) return dataframe_error_to_py(empty.error());
    frame = std::move(*empty);
  } else if (!PyDict_Check(s[0])) {
    // Other kinds of data, such as a list of rows, get NotImplementedError and not a type error.
    PyErr_SetString(PyExc_NotImplementedError,
                    "DataFrame data currently supports mappings of column names to values");
    return nullptr;
  } else if (!mapping_to_dataframe(s[0], schema, frame)) {
    return nullptr;
  }
  // The object is made through cls, so calling a subclass yields an instance of that subclass.
  return new_instance(cls, DataFrameObject{std::move(frame), fresh_control()});
}

// Registered as a static method, so the first parameter carries nothing. The result is made by
// new_dataframe_object and does not depend on the class it was called through.
PyObject* dataframe_from_columns(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Param positional[] = {{"columns", true}, {"schema", false}};
  static const CallSpec spec = {"DataFrame.from_columns()", positional, {}};
  PyObject* s[2];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  // columns is required, so the slot is filled here; None is not a dict and is rejected like any
  // other wrong type.
  if (!PyDict_Check(s[0])) {
    raise_not_instance(s[0], "dict");
    note_argument_failure("columns");
    return nullptr;
  }
  PyObject* schema = nullptr;
  if (!optional_dict_argument(s[1], "schema", schema)) return nullptr;
  DataFrame frame;
  if (!mapping_to_dataframe(s[0], schema, frame)) return nullptr;
  return new_dataframe_object(std::move(frame), fresh_control());
}

// The frame of `self` after its guard; null with the guard's error.
DataFrameObject* guarded_frame(PyObject* self) {
  DataFrameObject& df = state_of<DataFrameObject>(self);
  // The pointer refers to the state inside self, which the running call keeps alive.
  return guard_control(*df.control) ? &df : nullptr;
}

// Even this plain read passes the guard, so it raises once the control refuses access.
PyObject* dataframe_height(PyObject* self, const char*) {
  DataFrameObject* df = guarded_frame(self);
  if (df == nullptr) return nullptr;
  return PyLong_FromLongLong(df->frame.num_rows());
}

// Counts the fields of the schema, so a frame with columns but no rows still has its full width.
PyObject* dataframe_width(PyObject* self, const char*) {
  DataFrameObject* df = guarded_frame(self);
  if (df == nullptr) return nullptr;
  return PyLong_FromSize_t(size_t(df->frame.schema->num_fields()));
}

PyObject* dataframe_to_dict(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param keyword[] = {{"as_series", false}};
  static const CallSpec spec = {"DataFrame.to_dict()", {}, keyword};
  PyObject* s[1];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  bool as_series = true;
  if (!convert_argument(s[0], "as_series", as_series, to_bool)) return nullptr;
  // The guard follows argument conversion, so a bad as_series is reported even when the control
  // would refuse.
  DataFrameObject* df = guarded_frame(self);
  if (df == nullptr) return nullptr;
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (dataframe::FrameColumn& column : df->frame.column_arrays()) {
    // The key must be made before the branch below, which moves the name out of the column into
    // the Series.
    PyRef key = PyRef::steal(py_str(column.name));
    if (!key) return nullptr;
    PyRef value;
    if (as_series) {
      // The Series takes over the column's chunks and shares the frame's control, so it is guarded
      // together with the frame.
      value = PyRef::steal(
          new_object(SeriesObject{std::move(column.name), std::move(column.chunks), df->control}));
    } else {
      value = PyRef::steal(chunks_to_list(column.chunks));
    }
    // The dict takes references of its own; the ones held here are dropped at the end of each
    // round. A failure drops the partly filled dict as well.
    if (!value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return out.release();
}

// Shared body of str, dt and list. It only records the column name and does not look it up in the
// frame, so an unknown name is not reported here but left to the namespace method that uses it.
template <class NS>
PyObject* namespace_of(PyObject* self, PyObject* args, PyObject* kwargs, const char* callable) {
  static const Param positional[] = {{"column", true}};
  // Not static, unlike the other specs, because the callable's name is an argument of this
  // function.
  const CallSpec spec = {callable, positional, {}};
  PyObject* s[1];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  std::string column;
  if (!convert_argument(s[0], "column", column, to_str)) return nullptr;
  DataFrameObject* df = guarded_frame(self);
  if (df == nullptr) return nullptr;
  NS ns;
  // The namespace holds its own DataFrame value and control reference, so it stays usable after
  // the Python DataFrame it came from is gone.
  ns.frame = df->frame;
  ns.column = std::move(column);
  ns.control = df->control;
  return new_object(std::move(ns));
}

PyObject* dataframe_str(PyObject* self, PyObject* args, PyObject* kwargs) {
  return namespace_of<StringNamespaceObject>(self, args, kwargs, "DataFrame.str()");
}
PyObject* dataframe_dt(PyObject* self, PyObject* args, PyObject* kwargs) {
  return namespace_of<DatetimeNamespaceObject>(self, args, kwargs, "DataFrame.dt()");
}
PyObject* dataframe_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  return namespace_of<ListNamespaceObject>(self, args, kwargs, "DataFrame.list()");
}

// Runs an eager method as a one-step lazy plan that is collected at once, so eager and lazy calls
// go through the same engine path. The result keeps the source frame's control.
PyObject* collect_over_frame(const DataFrameObject& df, LazyPlan plan) {
  return frame_result(dataframe::LazyFrame::collect(dataframe::LazyFrame{std::move(plan)}),
                      df.control);
}

PyObject* dataframe_explode(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param positional[] = {{"columns", true}};
  static const Param keyword[] = {{"empty_as_null", false}, {"keep_nulls", false}};
  // The final true lets extra positional arguments through into parsed.extra_args, so that
  // explode("a", "b") can be refused by name below instead of failing as a wrong argument count.
  static const CallSpec spec = {"DataFrame.explode()", positional, keyword, true};
  PyObject* s[3];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  std::optional<bool> empty_as_null;
  bool keep_nulls = true;
  // Keeps three states apart: omitted or None leaves the optional empty, while True and False both
  // fill it. Either explicit value is then refused, False included.
  if (s[1] != nullptr && s[1] != Py_None) {
    bool v = false;
    if (!convert_argument(s[1], "empty_as_null", v, to_bool)) return nullptr;
    empty_as_null = v;
  }
  if (!convert_argument(s[2], "keep_nulls", keep_nulls, to_bool)) return nullptr;
  DataFrameObject* df = guarded_frame(self);
  if (df == nullptr) return nullptr;
  if (refuse_option(PyTuple_Size(parsed.extra_args.get()) > 0, "multiple explode columns") ||
      refuse_option(empty_as_null.has_value(), "empty_as_null") ||
      refuse_option(!keep_nulls, "keep_nulls=False")) {
    return nullptr;
  }
  std::string column;
  // Two failures are told apart here: a non-string such as ["a", "b"] gets NotImplementedError,
  // while a str that cannot be converted keeps the error to_str has already set.
  if (!PyUnicode_Check(s[0]) || !to_str(s[0], column)) {
    if (PyUnicode_Check(s[0])) return nullptr;  // text that is not UTF-8: the codec's error
    PyErr_SetString(PyExc_NotImplementedError, "explode currently supports one column name");
    return nullptr;
  }
  // The plan scans the frame and then explodes the named column; whether that column exists is not
  // tested here.
  LazyPlan plan{LazyPlan::Explode{dataframe::scan_frame(df->frame), std::move(column)}};
  return collect_over_frame(*df, std::move(plan));
}

PyObject* dataframe_implode(PyObject* self) {
  DataFrameObject* df = guarded_frame(self);
  if (df == nullptr) return nullptr;
  return collect_over_frame(*df, LazyPlan{LazyPlan::Implode{dataframe::scan_frame(df->frame)}});
}

PyObject* dataframe_lazy(PyObject* self) {
  DataFrameObject* df = guarded_frame(self);
  if (df == nullptr) return nullptr;
  // The plan is a lone scan, so the depth count starts at 1.
  return new_lazyframe_object(dataframe::scan_frame(df->frame), 1, df->control);
}

// from_columns needs METH_STATIC because it is called without an instance. The signature texts
// repeat the defaults coded in the functions and have to change with them.
PyMethodDef dataframe_methods[] = {
    method_row<dataframe_from_columns>("from_columns", "from_columns(columns, schema=None)\n--\n\n",
                                       METH_STATIC),
    method_row<dataframe_to_dict>("to_dict", "to_dict($self, *, as_series=True)\n--\n\n"),
    method_row<dataframe_str>("str", "str($self, column)\n--\n\n"),
    method_row<dataframe_dt>("dt", "dt($self, column)\n--\n\n"),
    method_row<dataframe_list>("list", "list($self, column)\n--\n\n"),
    method_row<dataframe_explode>(
        "explode",
        "explode($self, columns, *more_columns, empty_as_null=None, keep_nulls=True)\n--\n\n"),
    noargs_row<dataframe_implode>("implode", "implode($self)\n--\n\n"),
    noargs_row<dataframe_lazy>(
        "lazy",
        "lazy($self)\n--\n\nCreate a lazy plan while retaining this DataFrame's thread/close "
        "policy."),
    kMethodsEnd,
};

// The null setters make both properties read-only: assigning to them raises AttributeError. The
// all-null row ends the table.
PyGetSetDef dataframe_getset[] = {
    {"height", &getter_entry<dataframe_height>, nullptr, nullptr, const_cast<char*>("height")},
    {"width", &getter_entry<dataframe_width>, nullptr, nullptr, const_cast<char*>("width")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace
}  // namespace dataframe_class_impl

PyObject* DataFrameObject::python_type() {
  using namespace dataframe_class_impl;
  // The signature at the head of the doc string must agree with the parameter lists and starting
  // values in dataframe_new.
  return NativeClass<DataFrameObject>::get(
      "DataFrame(data=None, schema=None, *, schema_overrides=None, strict=True, orient=None, "
      "infer_schema_length=100, nan_to_null=False, height=None)\n--\n\n"
      "A Python wrapper around the DataFrame engine: an immutable frame of columns.",
      &new_entry<dataframe_new>, dataframe_methods, dataframe_getset);
}

}  // namespace morvel::py
