// The column namespaces of DataFrame (str, dt, list), one class each: every method names its
// function, aliases it and adds it to a copy of the namespace's frame through with_columns.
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
namespace column_namespaces_impl {
namespace {

using dataframe::FrameDatetimeFunction;
using dataframe::FrameExpr;
using dataframe::FrameFunction;
using dataframe::FrameListFunction;
using dataframe::FrameStringFunction;

// Guards the shared control, builds the function over the namespace's column and lets with_columns
// produce the new frame. The alias is the given output or else the source column's own name: for a
// namespace on "city", output="c2" names the result "c2", and no output names it "city". The
// namespace's own frame is only read, so one namespace object can serve several calls.
template <class NS>
PyObject* apply_namespace_expr(PyObject* self, FrameFunction function,
                               const std::optional<std::string>& output) {
  const NS& ns = state_of<NS>(self);
  // The guard comes before any expression is built; its error is already set when it fails, so
  // null is enough.
  if (!guard_control(*ns.control)) return nullptr;
  FrameExpr expr{FrameExpr::Function{dataframe::col(ns.column), std::move(function)}};
  std::vector<FrameExpr> exprs;
  // The test is for presence, not content: an output that is present but empty is still used as
  // the name.
  exprs.push_back(dataframe::alias(std::move(expr), output ? *output : ns.column));
  // A failure inside with_columns comes back in the result and is raised by frame_result; on
  // success the new frame shares this namespace's control.
  return frame_result(ns.frame.with_columns(std::move(exprs)), ns.control);
}

// The arguments of a namespace method, converted in signature order.
enum class ArgKind : uint8_t { Text, OptionalText, CaptureGroup, Output };

// Landing place for the converted arguments of one call. The two text slots cover the methods with
// the most Text parameters, replace and convert_time_zone; a method with a third needs a larger
// array. capture_group starts at 1 to agree with the default in extract's signature text.
struct NsValues {
  std::string text[2];
  std::optional<std::string> optional_text;
  uint64_t capture_group = 1;
  std::optional<std::string> output;
};

// Converts one argument into the field its kind selects. Text values fill v.text in the order they
// arrive, through next_text, so the caller has to go through the parameters in signature order:
// for replace, pattern lands in text[0] and replacement in text[1]. The other kinds have one field
// each, so a method can hold at most one parameter of each.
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
  // Reached only by a value outside the enumerators, which the kinds tables below do not contain.
  return false;
}

// M: the namespace class NS, the callable's name, its parameters and their kinds, and `make`,
// which builds the function from the converted values.
template <class M>
PyObject* ns_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The slot count comes from params, and the loop below reads kinds with the same index, so the
  // two arrays of M must have equal length and matching order.
  constexpr size_t n = std::size(M::params);
  // Each instantiation has its own static spec, so M's arrays must have static storage. The empty
  // last list means no keyword-only parameters: output can also be passed by position.
  static const CallSpec spec = {M::callable, M::params, {}};
  PyObject* s[n];
  ParsedArgs parsed(s);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  NsValues v;
  size_t next_text = 0;
  // Stops at the first argument that fails, leaving its error set. Arguments are converted before
  // the control is guarded, so a bad argument is reported first.
  for (size_t i = 0; i < n; ++i) {
    if (!convert_ns_argument(s[i], M::params[i], M::kinds[i], v, next_text)) return nullptr;
  }
  // make moves the texts out of v but must leave v.output alone, because the same call passes it
  // by reference.
  return apply_namespace_expr<typename M::NS>(self, M::make(v), v.output);
}

// Shared last parameter of the methods here; false marks it as optional.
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

// These methods differ only in class, name and function variant. Their make ignores the values,
// since output is used for the alias and never reaches the function.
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
  // One required text and the shared output; params and kinds are read in parallel, so a change to
  // one needs the same change to the other.
  static constexpr Param params[] = {{"pattern", true}, kOutput};
  static constexpr ArgKind kinds[] = {ArgKind::Text, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    // Moving is fine because ns_method makes a fresh NsValues for each call and does not read the
    // texts again.
    return FrameStringFunction{FrameStringFunction::Contains{std::move(v.text[0])}};
  }
};

// Both strings have the kind Text, so only their order tells them apart: swapping the two params
// without swapping the indices in make would exchange pattern and replacement with no type error.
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

// chars is held in an optional and handed on as one, so an absent value stays distinct from an
// empty string.
struct StrStripChars {
  using NS = StringNamespaceObject;
  static constexpr const char* callable = "StringNamespace.strip_chars()";
  static constexpr Param params[] = {{"chars", false}, kOutput};
  static constexpr ArgKind kinds[] = {ArgKind::OptionalText, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    return FrameStringFunction{FrameStringFunction::StripChars{std::move(v.optional_text)}};
  }
};

// The separator is required, unlike the chars of strip_chars, and so uses a plain text slot.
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
  // CaptureGroup has its own field and does not advance next_text, so the pattern is in text[0]
  // whatever the order of the two.
  static constexpr ArgKind kinds[] = {ArgKind::Text, ArgKind::CaptureGroup, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    return FrameStringFunction{FrameStringFunction::Extract{std::move(v.text[0]), v.capture_group}};
  }
};

// Both offsets travel as plain text, source first and target second; nothing here parses them.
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
  // Text and OptionalText go to different fields, so the separator is text[0] and the null
  // replacement keeps its absent state up to Join.
  static constexpr ArgKind kinds[] = {ArgKind::Text, ArgKind::OptionalText, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    return FrameListFunction{
        FrameListFunction::Join{std::move(v.text[0]), std::move(v.optional_text)}};
  }
};

// The value searched for is converted with to_str and held as a string, whatever the list's
// element type.
struct ListContains {
  using NS = ListNamespaceObject;
  static constexpr const char* callable = "ListNamespace.contains()";
  static constexpr Param params[] = {{"value", true}, kOutput};
  static constexpr ArgKind kinds[] = {ArgKind::Text, ArgKind::Output};
  static FrameFunction make(NsValues& v) {
    return FrameListFunction{FrameListFunction::Contains{std::move(v.text[0])}};
  }
};

// The part of each doc string before the "--" line is what CPython exposes as the signature, so it
// must be kept in step by hand with the params and defaults of the struct in the same row. The
// kMethodsEnd row ends the table and has to stay last.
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

// convert_time_zone is the one row with required arguments; the rest take only output.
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

// join and contains need an argument here, while len takes only output.
PyMethodDef list_namespace_methods[] = {
    method_row<ns_method<ListJoin>>("join",
                                    "join($self, separator, null_value=None, output=None)\n--\n\n"),
    method_row<ns_method<ListLen>>("len", "len($self, output=None)\n--\n\n"),
    method_row<ns_method<ListContains>>("contains", "contains($self, value, output=None)\n--\n\n"),
    kMethodsEnd,
};

}  // namespace
}  // namespace column_namespaces_impl

// Passes no constructor entry and no properties, only the method table. Instances are built in C++
// by namespace_of, behind DataFrame.str().
PyObject* StringNamespaceObject::python_type() {
  using namespace column_namespaces_impl;
  return NativeClass<StringNamespaceObject>::get("", nullptr, string_namespace_methods, nullptr);
}

// Same arrangement for the objects that DataFrame.dt() returns.
PyObject* DatetimeNamespaceObject::python_type() {
  using namespace column_namespaces_impl;
  return NativeClass<DatetimeNamespaceObject>::get("", nullptr, datetime_namespace_methods,
                                                   nullptr);
}

// Same arrangement for the objects that DataFrame.list() returns.
PyObject* ListNamespaceObject::python_type() {
  using namespace column_namespaces_impl;
  return NativeClass<ListNamespaceObject>::get("", nullptr, list_namespace_methods, nullptr);
}

}  // namespace morvel::py
