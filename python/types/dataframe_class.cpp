// DataFrame, Series and the three column namespaces, and the helpers every DataFrame class
// shares (controls, guards, object construction).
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

ControlRef fresh_control() { return std::make_shared<DatabaseControl>(0); }

bool guard_control(DatabaseControl& control) {
  auto guarded = control.database_guard();
  if (guarded) return true;
  control_error_to_py(guarded.error());
  return false;
}

PyObject* raise_invalid_operation(std::string_view message) {
  return dataframe_error_to_py(dataframe::invalid_operation(std::string(message)));
}

bool check_tree_depth(uint32_t depth, std::string_view what) {
  if (depth <= kMaxTreeDepth) return true;
  raise_invalid_operation(std::string(what) + " nests deeper than " +
                          std::to_string(kMaxTreeDepth) + " levels");
  return false;
}

PyObject* new_dataframe_object(dataframe::DataFrame frame, ControlRef control) {
  return new_object(DataFrameObject{std::move(frame), std::move(control)});
}

PyObject* new_expr_object(dataframe::FrameExpr expr, uint32_t depth, ControlRef control) {
  return new_object(ExprObject{std::move(expr), depth, std::move(control)});
}

PyObject* new_lazyframe_object(dataframe::LazyPlan plan, uint32_t depth, ControlRef control) {
  return new_object(LazyFrameObject{std::move(plan), depth, std::move(control)});
}

namespace {

template <class T>
T* extract_as(PyObject* obj, const char* arg) {
  if (T* state = state_if<T>(obj)) return state;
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

ExprObject* as_expr(PyObject* obj) { return state_if<ExprObject>(obj); }

namespace dataframe_class_impl {
namespace {

using dataframe::DataFrame;
using dataframe::FrameExpr;
using dataframe::LazyPlan;

// A dict (subclasses count) for a dict-typed argument; None leaves `out` null.
bool optional_dict_argument(PyObject* value, const char* name, PyObject*& out) {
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

PyObject* frame_result(dataframe::DfResult<DataFrame> result, const ControlRef& control) {
  if (!result) return dataframe_error_to_py(result.error());
  return new_dataframe_object(std::move(*result), control);
}

PyObject* dataframe_new(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const Param positional[] = {{"data", false}, {"schema", false}};
  static const Param keyword[] = {{"schema_overrides", false}, {"strict", false},
                                  {"orient", false},           {"infer_schema_length", false},
                                  {"nan_to_null", false},      {"height", false}};
  static const CallSpec spec = {"DataFrame()", positional, keyword};
  PyObject* s[8];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  PyObject* schema = nullptr;
  bool strict = true;
  std::optional<uint64_t> infer_schema_length = 100;
  bool nan_to_null = false;
  std::optional<uint64_t> height;
  if (!optional_dict_argument(s[1], "schema", schema) ||
      !convert_argument(s[3], "strict", strict, to_bool) ||
      !convert_argument(s[5], "infer_schema_length", infer_schema_length, to_optional_u64) ||
      !convert_argument(s[6], "nan_to_null", nan_to_null, to_bool) ||
      !convert_argument(s[7], "height", height, to_optional_u64)) {
    return nullptr;
  }
  auto given = [](PyObject* v) { return v != nullptr && v != Py_None; };
  if (refuse_option(given(s[2]), "schema_overrides") || refuse_option(!strict, "strict=False") ||
      refuse_option(given(s[4]), "orient") ||
      refuse_option(s[5] != nullptr && infer_schema_length != std::optional<uint64_t>(100),
                    "infer_schema_length") ||
      refuse_option(nan_to_null, "nan_to_null=True") || refuse_option(given(s[7]), "height")) {
    return nullptr;
  }
  DataFrame frame;
  if (s[0] == nullptr || s[0] == Py_None) {
    auto empty = DataFrame::from_columns({});
    if (!empty) return dataframe_error_to_py(empty.error());
    frame = std::move(*empty);
  } else if (!PyDict_Check(s[0])) {
    PyErr_SetString(PyExc_NotImplementedError,
                    "DataFrame data currently supports mappings of column names to values");
    return nullptr;
  } else if (!mapping_to_dataframe(s[0], schema, frame)) {
    return nullptr;
  }
  return new_instance(cls, DataFrameObject{std::move(frame), fresh_control()});
}

PyObject* dataframe_from_columns(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Param positional[] = {{"columns", true}, {"schema", false}};
  static const CallSpec spec = {"DataFrame.from_columns()", positional, {}};
  PyObject* s[2];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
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
  return guard_control(*df.control) ? &df : nullptr;
}

PyObject* dataframe_height(PyObject* self, const char*) {
  DataFrameObject* df = guarded_frame(self);
  if (df == nullptr) return nullptr;
  return PyLong_FromLongLong(df->frame.num_rows());
}

PyObject* dataframe_width(PyObject* self, const char*) {
  DataFrameObject* df = guarded_frame(self);
  if (df == nullptr) return nullptr;
  return PyLong_FromSize_t(size_t(df->frame.schema->num_fields()));
}

// The values of every chunk, in order, in one new list.
PyObject* chunks_to_list(const std::vector<dataframe::ArrayRef>& chunks) {
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const auto& chunk : chunks) {
    PyRef values = PyRef::steal(arrays_to_py_lists(chunk));
    if (!values) return nullptr;
    if (chunks.size() == 1) return values.release();
    const Py_ssize_t end = PyList_Size(out.get());
    if (PyList_SetSlice(out.get(), end, end, values.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* dataframe_to_dict(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param keyword[] = {{"as_series", false}};
  static const CallSpec spec = {"DataFrame.to_dict()", {}, keyword};
  PyObject* s[1];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  bool as_series = true;
  if (!convert_argument(s[0], "as_series", as_series, to_bool)) return nullptr;
  DataFrameObject* df = guarded_frame(self);
  if (df == nullptr) return nullptr;
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (dataframe::FrameColumn& column : df->frame.column_arrays()) {
    PyRef key = PyRef::steal(py_str(column.name));
    if (!key) return nullptr;
    PyRef value;
    if (as_series) {
      value = PyRef::steal(
          new_object(SeriesObject{std::move(column.name), std::move(column.chunks), df->control}));
    } else {
      value = PyRef::steal(chunks_to_list(column.chunks));
    }
    if (!value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return out.release();
}

template <class NS>
PyObject* namespace_of(PyObject* self, PyObject* args, PyObject* kwargs, const char* callable) {
  static const Param positional[] = {{"column", true}};
  const CallSpec spec = {callable, positional, {}};
  PyObject* s[1];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  std::string column;
  if (!convert_argument(s[0], "column", column, to_str)) return nullptr;
  DataFrameObject* df = guarded_frame(self);
  if (df == nullptr) return nullptr;
  NS ns;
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

PyObject* collect_over_frame(const DataFrameObject& df, LazyPlan plan) {
  return frame_result(dataframe::LazyFrame::collect(dataframe::LazyFrame{std::move(plan)}),
                      df.control);
}

PyObject* dataframe_explode(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param positional[] = {{"columns", true}};
  static const Param keyword[] = {{"empty_as_null", false}, {"keep_nulls", false}};
  static const CallSpec spec = {"DataFrame.explode()", positional, keyword, true};
  PyObject* s[3];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  std::optional<bool> empty_as_null;
  bool keep_nulls = true;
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
  if (!PyUnicode_Check(s[0]) || !to_str(s[0], column)) {
    if (PyUnicode_Check(s[0])) return nullptr;  // text that is not UTF-8: the codec's error
    PyErr_SetString(PyExc_NotImplementedError, "explode currently supports one column name");
    return nullptr;
  }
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
  return new_lazyframe_object(dataframe::scan_frame(df->frame), 1, df->control);
}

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

PyGetSetDef dataframe_getset[] = {
    {"height", &getter_entry<dataframe_height>, nullptr, nullptr, const_cast<char*>("height")},
    {"width", &getter_entry<dataframe_width>, nullptr, nullptr, const_cast<char*>("width")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Series.

SeriesObject* guarded_series(PyObject* self) {
  SeriesObject& series = state_of<SeriesObject>(self);
  return guard_control(*series.control) ? &series : nullptr;
}

PyObject* series_name(PyObject* self, const char*) {
  SeriesObject* series = guarded_series(self);
  return series == nullptr ? nullptr : py_str(series->name);
}

PyObject* series_to_list(PyObject* self) {
  SeriesObject* series = guarded_series(self);
  return series == nullptr ? nullptr : chunks_to_list(series->chunks);
}

PyMethodDef series_methods[] = {
    noargs_row<series_to_list>("to_list", "to_list($self)\n--\n\n"),
    kMethodsEnd,
};

PyGetSetDef series_getset[] = {
    {"name", &getter_entry<series_name>, nullptr, nullptr, const_cast<char*>("name")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The column namespaces: every method names its function, aliases it and adds it to a copy of
// the namespace's frame through with_columns.

using dataframe::FrameDatetimeFunction;
using dataframe::FrameFunction;
using dataframe::FrameListFunction;
using dataframe::FrameStringFunction;

template <class NS>
PyObject* apply_namespace_expr(PyObject* self, FrameFunction function,
                               const std::optional<std::string>& output) {
  const NS& ns = state_of<NS>(self);
  if (!guard_control(*ns.control)) return nullptr;
  FrameExpr expr{FrameExpr::Function{dataframe::col(ns.column), std::move(function)}};
  std::vector<FrameExpr> exprs;
  exprs.push_back(dataframe::alias(std::move(expr), output ? *output : ns.column));
  return frame_result(ns.frame.with_columns(std::move(exprs)), ns.control);
}

// The arguments of a namespace method, converted in signature order.
enum class ArgKind : uint8_t { Text, OptionalText, CaptureGroup, Output };

struct NsValues {
  std::string text[2];
  std::optional<std::string> optional_text;
  uint64_t capture_group = 1;
  std::optional<std::string> output;
};

bool convert_ns_argument(PyObject* value, const Param& param, ArgKind kind, NsValues& v,
                         size_t& next_text) {
  switch (kind) {
    case ArgKind::Text:
      return convert_argument(value, param.name, v.text[next_text++], to_str);
    case ArgKind::OptionalText:
      return convert_argument(value, param.name, v.optional_text, to_optional_str);
    case ArgKind::CaptureGroup:
      return convert_argument(value, param.name, v.capture_group, to_u64);
    case ArgKind::Output:
      return convert_argument(value, param.name, v.output, to_optional_str);
  }
  return false;
}

// M: the namespace class NS, the callable's name, its parameters and their kinds, and `make`,
// which builds the function from the converted values.
template <class M>
PyObject* ns_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  constexpr size_t n = std::size(M::params);
  static const CallSpec spec = {M::callable, M::params, {}};
  PyObject* s[n];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  NsValues v;
  size_t next_text = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!convert_ns_argument(s[i], M::params[i], M::kinds[i], v, next_text)) return nullptr;
  }
  return apply_namespace_expr<typename M::NS>(self, M::make(v), v.output);
}

constexpr Param kOutput = {"output", false};

// A method whose only argument is `output`.
#define MORVEL_OUTPUT_ONLY(Name, Class, Family, Variant, text)                 \
  struct Name {                                                                \
    using NS = Class;                                                          \
    static constexpr const char* callable = text;                              \
    static constexpr Param params[] = {kOutput};                               \
    static constexpr ArgKind kinds[] = {ArgKind::Output};                      \
    static FrameFunction make(NsValues&) { return Family{Family::Variant{}}; } \
  };

MORVEL_OUTPUT_ONLY(StrToLowercase, StringNamespaceObject, FrameStringFunction, ToLowercase,
                   "StringNamespace.to_lowercase()")
MORVEL_OUTPUT_ONLY(StrToUppercase, StringNamespaceObject, FrameStringFunction, ToUppercase,
                   "StringNamespace.to_uppercase()")
MORVEL_OUTPUT_ONLY(StrLenChars, StringNamespaceObject, FrameStringFunction, LenChars,
                   "StringNamespace.len_chars()")
MORVEL_OUTPUT_ONLY(DtYear, DatetimeNamespaceObject, FrameDatetimeFunction, Year,
                   "DatetimeNamespace.year()")
MORVEL_OUTPUT_ONLY(DtMonth, DatetimeNamespaceObject, FrameDatetimeFunction, Month,
                   "DatetimeNamespace.month()")
MORVEL_OUTPUT_ONLY(DtDay, DatetimeNamespaceObject, FrameDatetimeFunction, Day,
                   "DatetimeNamespace.day()")
MORVEL_OUTPUT_ONLY(DtWeekday, DatetimeNamespaceObject, FrameDatetimeFunction, Weekday,
                   "DatetimeNamespace.weekday()")
MORVEL_OUTPUT_ONLY(DtToString, DatetimeNamespaceObject, FrameDatetimeFunction, ToString,
                   "DatetimeNamespace.to_string()")
MORVEL_OUTPUT_ONLY(ListLen, ListNamespaceObject, FrameListFunction, Len, "ListNamespace.len()")

#undef MORVEL_OUTPUT_ONLY

struct StrContains {
  using NS = StringNamespaceObject;
  static constexpr const char* callable = "StringNamespace.contains()";
  static constexpr Param params[] = {{"pattern", true}, kOutput};
  static constexpr ArgKind kinds[] = {ArgKind::Text, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    return FrameStringFunction{FrameStringFunction::Contains{std::move(v.text[0])}};
  }
};

struct StrReplace {
  using NS = StringNamespaceObject;
  static constexpr const char* callable = "StringNamespace.replace()";
  static constexpr Param params[] = {{"pattern", true}, {"replacement", true}, kOutput};
  static constexpr ArgKind kinds[] = {ArgKind::Text, ArgKind::Text, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    return FrameStringFunction{
        FrameStringFunction::Replace{std::move(v.text[0]), std::move(v.text[1])}};
  }
};

struct StrStripChars {
  using NS = StringNamespaceObject;
  static constexpr const char* callable = "StringNamespace.strip_chars()";
  static constexpr Param params[] = {{"chars", false}, kOutput};
  static constexpr ArgKind kinds[] = {ArgKind::OptionalText, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    return FrameStringFunction{FrameStringFunction::StripChars{std::move(v.optional_text)}};
  }
};

struct StrSplit {
  using NS = StringNamespaceObject;
  static constexpr const char* callable = "StringNamespace.split()";
  static constexpr Param params[] = {{"separator", true}, kOutput};
  static constexpr ArgKind kinds[] = {ArgKind::Text, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    return FrameStringFunction{FrameStringFunction::Split{std::move(v.text[0])}};
  }
};

struct StrExtract {
  using NS = StringNamespaceObject;
  static constexpr const char* callable = "StringNamespace.extract()";
  static constexpr Param params[] = {{"pattern", true}, {"capture_group", false}, kOutput};
  static constexpr ArgKind kinds[] = {ArgKind::Text, ArgKind::CaptureGroup, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    return FrameStringFunction{FrameStringFunction::Extract{std::move(v.text[0]), v.capture_group}};
  }
};

struct DtConvertTimeZone {
  using NS = DatetimeNamespaceObject;
  static constexpr const char* callable = "DatetimeNamespace.convert_time_zone()";
  static constexpr Param params[] = {{"from_offset", true}, {"to_offset", true}, kOutput};
  static constexpr ArgKind kinds[] = {ArgKind::Text, ArgKind::Text, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    return FrameDatetimeFunction{
        FrameDatetimeFunction::ConvertTimeZone{std::move(v.text[0]), std::move(v.text[1])}};
  }
};

struct ListJoin {
  using NS = ListNamespaceObject;
  static constexpr const char* callable = "ListNamespace.join()";
  static constexpr Param params[] = {{"separator", true}, {"null_value", false}, kOutput};
  static constexpr ArgKind kinds[] = {ArgKind::Text, ArgKind::OptionalText, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    return FrameListFunction{
        FrameListFunction::Join{std::move(v.text[0]), std::move(v.optional_text)}};
  }
};

struct ListContains {
  using NS = ListNamespaceObject;
  static constexpr const char* callable = "ListNamespace.contains()";
  static constexpr Param params[] = {{"value", true}, kOutput};
  static constexpr ArgKind kinds[] = {ArgKind::Text, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    return FrameListFunction{FrameListFunction::Contains{std::move(v.text[0])}};
  }
};

PyMethodDef string_namespace_methods[] = {
    method_row<ns_method<StrToLowercase>>("to_lowercase",
                                          "to_lowercase($self, output=None)\n--\n\n"),
    method_row<ns_method<StrToUppercase>>("to_uppercase",
                                          "to_uppercase($self, output=None)\n--\n\n"),
    method_row<ns_method<StrContains>>("contains", "contains($self, pattern, output=None)\n--\n\n"),
    method_row<ns_method<StrReplace>>("replace",
                                      "replace($self, pattern, replacement, output=None)\n--\n\n"),
    method_row<ns_method<StrStripChars>>("strip_chars",
                                         "strip_chars($self, chars=None, output=None)\n--\n\n"),
    method_row<ns_method<StrSplit>>("split", "split($self, separator, output=None)\n--\n\n"),
    method_row<ns_method<StrLenChars>>("len_chars", "len_chars($self, output=None)\n--\n\n"),
    method_row<ns_method<StrExtract>>(
        "extract", "extract($self, pattern, capture_group=1, output=None)\n--\n\n"),
    kMethodsEnd,
};

PyMethodDef datetime_namespace_methods[] = {
    method_row<ns_method<DtYear>>("year", "year($self, output=None)\n--\n\n"),
    method_row<ns_method<DtMonth>>("month", "month($self, output=None)\n--\n\n"),
    method_row<ns_method<DtDay>>("day", "day($self, output=None)\n--\n\n"),
    method_row<ns_method<DtWeekday>>("weekday", "weekday($self, output=None)\n--\n\n"),
    method_row<ns_method<DtToString>>("to_string", "to_string($self, output=None)\n--\n\n"),
    method_row<ns_method<DtConvertTimeZone>>(
        "convert_time_zone",
        "convert_time_zone($self, from_offset, to_offset, output=None)\n--\n\n"),
    kMethodsEnd,
};

PyMethodDef list_namespace_methods[] = {
    method_row<ns_method<ListJoin>>("join",
                                    "join($self, separator, null_value=None, output=None)\n--\n\n"),
    method_row<ns_method<ListLen>>("len", "len($self, output=None)\n--\n\n"),
    method_row<ns_method<ListContains>>("contains", "contains($self, value, output=None)\n--\n\n"),
    kMethodsEnd,
};

}  // namespace
}  // namespace dataframe_class_impl

PyObject* DataFrameObject::python_type() {
  using namespace dataframe_class_impl;
  return NativeClass<DataFrameObject>::get(
      "DataFrame(data=None, schema=None, *, schema_overrides=None, strict=True, orient=None, "
      "infer_schema_length=100, nan_to_null=False, height=None)\n--\n\n"
      "A Python wrapper around the DataFrame engine: an immutable frame of columns.",
      &new_entry<dataframe_new>, dataframe_methods, dataframe_getset);
}

PyObject* SeriesObject::python_type() {
  using namespace dataframe_class_impl;
  return NativeClass<SeriesObject>::get(
      "The column wrapper returned by DataFrame.to_dict(as_series=True).", nullptr, series_methods,
      series_getset);
}

PyObject* StringNamespaceObject::python_type() {
  using namespace dataframe_class_impl;
  return NativeClass<StringNamespaceObject>::get("", nullptr, string_namespace_methods, nullptr);
}

PyObject* DatetimeNamespaceObject::python_type() {
  using namespace dataframe_class_impl;
  return NativeClass<DatetimeNamespaceObject>::get("", nullptr, datetime_namespace_methods,
                                                   nullptr);
}

PyObject* ListNamespaceObject::python_type() {
  using namespace dataframe_class_impl;
  return NativeClass<ListNamespaceObject>::get("", nullptr, list_namespace_methods, nullptr);
}

}  // namespace morvel::py
