// The built-in scalar functions: name, argument count, result type, argument check and flags of
// each, in the order the function registry is filled. The implementations are registered by the
// evaluator's function families under the same names.
#include <iterator>

#include "sql/functions/argument_checks.h"
#include "sql/functions/scalar_function_catalog.h"

namespace morvel::sql {
namespace {

using namespace scalar_rules;
using K = ResolvedType::Kind;
using Flags = std::array<uint8_t, 6>;

// The six bytes are positional, and since all are uint8_t, swapping two of them still compiles.
// Their order has to stay the one that readers of the signature's flags expect, in this set and
// the four below. This is the only set with a 1 in the first, fourth and fifth places. It is also
// the one most rows use, among them pi, which takes no arguments and still gives the same value at
// each call.
constexpr Flags kFlagsA = {1, 0, 0, 1, 1, 1};  // result from the arguments alone
// Used by random, gen_random_uuid and uuidv7. They take no arguments yet give a new value from
// call to call, so they must not share kFlagsA with pi, which looks the same by argument count.
// The second byte is the only difference from kFlagsC.
constexpr Flags kFlagsB = {0, 1, 0, 0, 0, 1};  // random values
// Used by now, current_timestamp, current_date and current_time. Only the last byte is set, so
// this is kFlagsB without its second byte. Functions that build a date or time from given parts,
// such as make_date and make_timestamp, are under kFlagsA instead.
constexpr Flags kFlagsC = {0, 0, 0, 0, 0, 1};  // the statement clock
// Used by memory_stats and io_stats. The last byte is 0 here and in kFlagsE, while the three sets
// above have it at 1.
constexpr Flags kFlagsD = {0, 1, 0, 0, 0, 0};  // statistics
// Used by clear_cache, nextval and currval, and the only set with the third byte at 1; in the
// other bytes it equals kFlagsD. A row that is moved between these two sets changes in that byte
// alone.
constexpr Flags kFlagsE = {0, 1, 1, 0, 0, 0};  // cache and sequences

// How a row states its result type, as one value to pass to entry. Just three combinations are
// meant to occur: a plain kind with both pointers null, or one of the two marker codes with its
// own pointer set and the other null. The three helpers below each build one of them, so rows
// should go through the helpers and not fill the fields by hand.
struct ReturnRule {
  // Holds either a ResolvedType::Kind squeezed into a byte or one of the markers
  // kReturnTypeFromArgumentTypes and kReturnTypeFromArguments. The two uses share one number
  // range, so a marker must not equal the value of any kind that a row can return.
  uint8_t code;
  // Null unless the code is kReturnTypeFromArgumentTypes. The functions put here serve several
  // rows at once: first_argument_type, for example, stands behind abs, round, floor and date_add.
  ScalarFunctionSignature::TypesFn types;
  // Null unless the code is kReturnTypeFromArguments. Two rows use it, struct_pack and
  // array_subscript.
  ScalarFunctionSignature::ArgsFn args;
};
// Fits result types that the kind alone describes, such as Text, Double or Timestamp. A DECIMAL
// also carries a precision and a scale, and a single byte has no room for them, so a function that
// can return one needs from_types; abs does this and passes on the type of its argument.
constexpr ReturnRule fixed(K k) { return {static_cast<uint8_t>(k), nullptr, nullptr}; }
// For results that follow the argument types, as with array_append, map or coalesce. Code and
// pointer are set together here, so a row cannot carry the marker without the function it points
// to.
constexpr ReturnRule from_types(ScalarFunctionSignature::TypesFn f) {
  return {kReturnTypeFromArgumentTypes, f, nullptr};
}
// The counterpart of from_types with the other marker and the other pointer. The two are not
// interchangeable, because the code tells which of the two pointers is filled.
constexpr ReturnRule from_args(ScalarFunctionSignature::ArgsFn f) {
  return {kReturnTypeFromArguments, nullptr, f};
}
// Turns a row of five columns into a signature of seven fields by spreading the return rule over
// three of them. Being constexpr, it lets the whole table be built by the compiler, so each
// function passed to it has to be usable in a constant expression; taking the address of a check
// function is.
constexpr ScalarFunctionSignature entry(std::string_view name, FunctionArity arity, ReturnRule r,
                                        ScalarFunctionSignature::CheckFn check, Flags flags) {
  // The fields are filled by position, so this line has to follow the declaration order of
  // ScalarFunctionSignature. It is the single place that does: if a field is added or moved there,
  // this line changes and the rows stay as they are.
  return ScalarFunctionSignature{name, arity, r.code, r.types, r.args, check, flags};
}

// Functions with two names have two complete rows, such as power and pow, ceil and ceiling, instr
// and strpos, or typeof and pg_typeof. Nothing ties such a pair together, so a change to the
// arity, result type or check of one has to be made to the other by hand. Rows whose arity is
// exact(0), such as pi and random, still name a check function, which then has no argument to look
// at. The array has no explicit size; its length comes from the rows and is pinned by the
// assertion after it.
constexpr ScalarFunctionSignature kBuiltins[] = {
    // Full-text search
    entry("to_tsvector", FunctionArity::range(1, 2), fixed(K::Text), &check_text_args, kFlagsA),
    entry("to_tsquery", FunctionArity::range(1, 2), fixed(K::Text), &check_text_args, kFlagsA),
    entry("plainto_tsquery", FunctionArity::range(1, 2), fixed(K::Text), &check_text_args, kFlagsA),
    entry("websearch_to_tsquery", FunctionArity::range(1, 2), fixed(K::Text), &check_text_args,
          kFlagsA),
    entry("ts_rank", FunctionArity::exact(2), fixed(K::Double), &check_text_args, kFlagsA),
    entry("ts_headline", FunctionArity::range(2, 3), fixed(K::Text), &check_text_args, kFlagsA),
    // Arrays, maps and structs
    entry("array_value", FunctionArity::variadic(0), from_types(&array_of_common_type), &check_none,
          kFlagsA),
    entry("list_value", FunctionArity::variadic(0), from_types(&array_of_common_type), &check_none,
          kFlagsA),
    entry("array_append", FunctionArity::exact(2), from_types(&array_append_type),
          &check_array_and_element, kFlagsA),
    entry("array_prepend", FunctionArity::exact(2), from_types(&array_prepend_type),
          &check_element_and_array, kFlagsA),
    entry("array_cat", FunctionArity::exact(2), from_types(&array_cat_type), &check_two_arrays,
          kFlagsA),
    entry("array_remove", FunctionArity::exact(2), from_types(&same_array_type),
          &check_array_and_element, kFlagsA),
    entry("array_replace", FunctionArity::exact(3), from_types(&same_array_type),
          &check_array_replace, kFlagsA),
    entry("array_length", FunctionArity::exact(1), fixed(K::Integer), &check_array_arg, kFlagsA),
    entry("array_position", FunctionArity::exact(2), fixed(K::Integer), &check_array_and_element,
          kFlagsA),
    entry("array_positions", FunctionArity::exact(2), from_types(&array_of_integer),
          &check_array_and_element, kFlagsA),
    entry("string_to_array", FunctionArity::range(2, 3), from_types(&array_of_text),
          &check_text_args, kFlagsA),
    entry("array_to_string", FunctionArity::range(2, 3), fixed(K::Text), &check_array_to_string,
          kFlagsA),
    entry("map", FunctionArity::exact(2), from_types(&map_of_arrays), &check_map_arrays, kFlagsA),
    entry("struct_pack", FunctionArity::variadic(0), from_args(&struct_pack_type),
          &check_struct_pack, kFlagsA),
    entry("array_subscript", FunctionArity::exact(2), from_args(&subscript_type), &check_subscript,
          kFlagsA),
    entry("array_slice", FunctionArity::exact(3), from_types(&same_array_type), &check_array_slice,
          kFlagsA),
    // JSON
    entry("jsonb_extract", FunctionArity::exact(2), fixed(K::Json), &check_json_extract, kFlagsA),
    entry("jsonb_extract_text", FunctionArity::exact(2), fixed(K::Text), &check_json_extract,
          kFlagsA),
    entry("jsonb_extract_path", FunctionArity::exact(2), fixed(K::Json), &check_json_path_args,
          kFlagsA),
    entry("jsonb_extract_path_text", FunctionArity::exact(2), fixed(K::Text), &check_json_path_args,
          kFlagsA),
    entry("jsonb_set", FunctionArity::variadic(3), fixed(K::Json), &check_jsonb_update, kFlagsA),
    entry("jsonb_insert", FunctionArity::variadic(3), fixed(K::Json), &check_jsonb_update, kFlagsA),
    entry("jsonb_build_object", FunctionArity::variadic(0), fixed(K::Json), &check_json_object,
          kFlagsA),
    entry("jsonb_build_array", FunctionArity::variadic(0), fixed(K::Json), &check_none, kFlagsA),
    entry("json", FunctionArity::exact(1), fixed(K::Text), &check_text_args, kFlagsA),
    entry("json_valid", FunctionArity::exact(1), fixed(K::Boolean), &check_text_args, kFlagsA),
    entry("json_type", FunctionArity::range(1, 2), fixed(K::Text), &check_text_args, kFlagsA),
    entry("json_extract", FunctionArity::variadic(2), fixed(K::Text), &check_text_args, kFlagsA),
    entry("json_object", FunctionArity::variadic(0), fixed(K::Text), &check_json_object, kFlagsA),
    entry("json_array", FunctionArity::variadic(0), fixed(K::Text), &check_none, kFlagsA),
    entry("json_insert", FunctionArity::variadic(3), fixed(K::Text), &check_json_update, kFlagsA),
    entry("json_replace", FunctionArity::variadic(3), fixed(K::Text), &check_json_update, kFlagsA),
    entry("json_set", FunctionArity::variadic(3), fixed(K::Text), &check_json_update, kFlagsA),
    entry("json_remove", FunctionArity::variadic(2), fixed(K::Text), &check_text_args, kFlagsA),
    entry("json_array_length", FunctionArity::range(1, 2), fixed(K::Integer), &check_text_args,
          kFlagsA),
    // Vectors
    entry("vector_similarity", FunctionArity::exact(3), fixed(K::Double), &check_vector_pair,
          kFlagsA),
    entry("vector_distance", FunctionArity::exact(3), fixed(K::Double), &check_vector_pair,
          kFlagsA),
    entry("vector_dims", FunctionArity::exact(1), fixed(K::Integer), &check_vector_arg, kFlagsA),
    entry("vector_norm", FunctionArity::exact(1), fixed(K::Double), &check_vector_arg, kFlagsA),
    // Math
    entry("abs", FunctionArity::exact(1), from_types(&first_argument_type), &check_numeric_args,
          kFlagsA),
    entry("sign", FunctionArity::exact(1), fixed(K::Integer), &check_numeric_args, kFlagsA),
    entry("round", FunctionArity::range(1, 2), from_types(&first_argument_type),
          &check_numeric_args, kFlagsA),
    entry("floor", FunctionArity::exact(1), from_types(&first_argument_type), &check_numeric_args,
          kFlagsA),
    entry("ceil", FunctionArity::exact(1), from_types(&first_argument_type), &check_numeric_args,
          kFlagsA),
    entry("ceiling", FunctionArity::exact(1), from_types(&first_argument_type), &check_numeric_args,
          kFlagsA),
    entry("trunc", FunctionArity::range(1, 2), from_types(&first_argument_type),
          &check_numeric_args, kFlagsA),
    entry("mod", FunctionArity::exact(2), from_types(&widest_numeric_type), &check_numeric_args,
          kFlagsA),
    entry("power", FunctionArity::exact(2), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("pow", FunctionArity::exact(2), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("sqrt", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("exp", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("ln", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("log", FunctionArity::range(1, 2), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("log10", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("cbrt", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("cot", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("log2", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("acosh", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("asinh", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("atanh", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("cosh", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("sinh", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("tanh", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("isnan", FunctionArity::exact(1), fixed(K::Boolean), &check_numeric_args, kFlagsA),
    entry("random", FunctionArity::exact(0), fixed(K::Double), &check_numeric_args, kFlagsB),
    // Date and time
    entry("now", FunctionArity::range(0, 1), fixed(K::Timestamp), &check_numeric_args, kFlagsC),
    entry("current_timestamp", FunctionArity::range(0, 1), fixed(K::Timestamp), &check_numeric_args,
          kFlagsC),
    entry("current_date", FunctionArity::exact(0), fixed(K::Date), &check_numeric_args, kFlagsC),
    entry("current_time", FunctionArity::exact(0), fixed(K::Time), &check_numeric_args, kFlagsC),
    entry("make_date", FunctionArity::exact(3), fixed(K::Date), &check_numeric_args, kFlagsA),
    entry("make_time", FunctionArity::exact(3), fixed(K::Time), &check_numeric_args, kFlagsA),
    entry("make_timestamp", FunctionArity::exact(6), fixed(K::Timestamp), &check_numeric_args,
          kFlagsA),
    entry("make_interval", FunctionArity::range(0, 7), fixed(K::Interval), &check_numeric_args,
          kFlagsA),
    entry("date", FunctionArity::exact(1), fixed(K::Date), &check_temporal_or_text, kFlagsA),
    entry("time", FunctionArity::exact(1), fixed(K::Time), &check_temporal_or_text, kFlagsA),
    entry("datetime", FunctionArity::variadic(1), fixed(K::Timestamp), &check_datetime, kFlagsA),
    entry("to_date", FunctionArity::exact(2), fixed(K::Date), &check_text_args, kFlagsA),
    entry("age", FunctionArity::range(1, 2), fixed(K::Interval), &check_age, kFlagsA),
    entry("date_add", FunctionArity::exact(2), from_types(&first_argument_type), &check_date_add,
          kFlagsA),
    entry("date_sub", FunctionArity::exact(2), from_types(&first_argument_type), &check_date_add,
          kFlagsA),
    entry("extract", FunctionArity::exact(2), fixed(K::Double), &check_field_and_timestamp,
          kFlagsA),
    entry("date_part", FunctionArity::exact(2), fixed(K::Double), &check_field_and_timestamp,
          kFlagsA),
    entry("date_trunc", FunctionArity::exact(2), fixed(K::Timestamp), &check_field_and_timestamp,
          kFlagsA),
    entry("to_char", FunctionArity::exact(2), fixed(K::Text), &check_timestamp_and_format, kFlagsA),
    entry("to_timestamp", FunctionArity::range(1, 2), fixed(K::Timestamp), &check_to_timestamp,
          kFlagsA),
    entry("strftime", FunctionArity::exact(2), fixed(K::Text), &check_field_and_timestamp, kFlagsA),
    entry("julianday", FunctionArity::exact(1), fixed(K::Double), &check_timestamp_args, kFlagsA),
    entry("unixepoch", FunctionArity::exact(1), fixed(K::BigInt), &check_timestamp_args, kFlagsA),
    // Math, continued
    entry("sin", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("cos", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("tan", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("asin", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("acos", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("atan", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("atan2", FunctionArity::exact(2), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("degrees", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("radians", FunctionArity::exact(1), fixed(K::Double), &check_numeric_args, kFlagsA),
    entry("pi", FunctionArity::exact(0), fixed(K::Double), &check_numeric_args, kFlagsA),
    // Hash and encoding
    entry("sha256", FunctionArity::exact(1), fixed(K::Blob), &check_text_or_blob, kFlagsA),
    entry("md5", FunctionArity::exact(1), fixed(K::Text), &check_text_or_blob, kFlagsA),
    entry("simhash", FunctionArity::exact(1), fixed(K::BigInt), &check_text_args, kFlagsA),
    entry("hamming_distance", FunctionArity::exact(2), fixed(K::Integer), &check_bigint_args,
          kFlagsA),
    entry("gen_random_uuid", FunctionArity::exact(0), fixed(K::Text), &check_none, kFlagsB),
    entry("uuidv7", FunctionArity::exact(0), fixed(K::Text), &check_none, kFlagsB),
    entry("hex", FunctionArity::exact(1), fixed(K::Text), &check_text_or_blob, kFlagsA),
    entry("unhex", FunctionArity::exact(1), fixed(K::Blob), &check_text_args, kFlagsA),
    entry("encode", FunctionArity::exact(2), fixed(K::Text), &check_encode, kFlagsA),
    entry("decode", FunctionArity::exact(2), fixed(K::Blob), &check_text_args, kFlagsA),
    // Strings
    entry("length", FunctionArity::exact(1), fixed(K::Integer), &check_text_or_blob, kFlagsA),
    entry("char_length", FunctionArity::exact(1), fixed(K::Integer), &check_text_args, kFlagsA),
    entry("octet_length", FunctionArity::exact(1), fixed(K::Integer), &check_text_or_blob, kFlagsA),
    entry("ascii", FunctionArity::exact(1), fixed(K::Integer), &check_text_args, kFlagsA),
    entry("chr", FunctionArity::exact(1), fixed(K::Text), &check_integer_args, kFlagsA),
    entry("bit_length", FunctionArity::exact(1), fixed(K::Integer), &check_text_or_blob, kFlagsA),
    entry("starts_with", FunctionArity::exact(2), fixed(K::Boolean), &check_text_args, kFlagsA),
    entry("ends_with", FunctionArity::exact(2), fixed(K::Boolean), &check_text_args, kFlagsA),
    entry("translate", FunctionArity::exact(3), fixed(K::Text), &check_text_args, kFlagsA),
    entry("levenshtein", FunctionArity::exact(2), fixed(K::Integer), &check_text_args, kFlagsA),
    entry("upper", FunctionArity::exact(1), fixed(K::Text), &check_text_args, kFlagsA),
    entry("lower", FunctionArity::exact(1), fixed(K::Text), &check_text_args, kFlagsA),
    entry("initcap", FunctionArity::exact(1), fixed(K::Text), &check_text_args, kFlagsA),
    entry("substr", FunctionArity::range(2, 3), fixed(K::Text), &check_substr, kFlagsA),
    entry("left", FunctionArity::exact(2), fixed(K::Text), &check_text_and_count, kFlagsA),
    entry("right", FunctionArity::exact(2), fixed(K::Text), &check_text_and_count, kFlagsA),
    entry("trim", FunctionArity::range(1, 2), fixed(K::Text), &check_text_args, kFlagsA),
    entry("ltrim", FunctionArity::range(1, 2), fixed(K::Text), &check_text_args, kFlagsA),
    entry("rtrim", FunctionArity::range(1, 2), fixed(K::Text), &check_text_args, kFlagsA),
    entry("replace", FunctionArity::exact(3), fixed(K::Text), &check_text_args, kFlagsA),
    entry("instr", FunctionArity::exact(2), fixed(K::Integer), &check_text_args, kFlagsA),
    entry("strpos", FunctionArity::exact(2), fixed(K::Integer), &check_text_args, kFlagsA),
    entry("concat", FunctionArity::variadic(0), fixed(K::Text), &check_text_args, kFlagsA),
    entry("concat_ws", FunctionArity::variadic(1), fixed(K::Text), &check_text_args, kFlagsA),
    entry("repeat", FunctionArity::exact(2), fixed(K::Text), &check_text_and_count, kFlagsA),
    entry("reverse", FunctionArity::exact(1), fixed(K::Text), &check_text_args, kFlagsA),
    entry("lpad", FunctionArity::range(2, 3), fixed(K::Text), &check_pad, kFlagsA),
    entry("rpad", FunctionArity::range(2, 3), fixed(K::Text), &check_pad, kFlagsA),
    entry("split_part", FunctionArity::exact(3), fixed(K::Text), &check_split_part, kFlagsA),
    entry("regexp_replace", FunctionArity::exact(3), fixed(K::Text), &check_text_args, kFlagsA),
    entry("regexp_match", FunctionArity::exact(2), fixed(K::Text), &check_text_args, kFlagsA),
    entry("regexp_matches", FunctionArity::range(2, 3), fixed(K::Text), &check_text_args, kFlagsA),
    entry("regexp_like", FunctionArity::range(2, 3), fixed(K::Boolean), &check_text_args, kFlagsA),
    // Conditional
    entry("coalesce", FunctionArity::variadic(1), from_types(&coalesce_type), &check_same_type,
          kFlagsA),
    entry("nullif", FunctionArity::exact(2), from_types(&first_non_null_type), &check_same_type,
          kFlagsA),
    entry("ifnull", FunctionArity::exact(2), from_types(&coalesce_type), &check_same_type, kFlagsA),
    entry("iif", FunctionArity::exact(3), from_types(&iif_type), &check_iif, kFlagsA),
    entry("greatest", FunctionArity::variadic(1), from_types(&widest_numeric_type),
          &check_numeric_args, kFlagsA),
    entry("least", FunctionArity::variadic(1), from_types(&widest_numeric_type),
          &check_numeric_args, kFlagsA),
    // Type introspection
    entry("typeof", FunctionArity::exact(1), fixed(K::Text), &check_at_least_one, kFlagsA),
    entry("pg_typeof", FunctionArity::exact(1), fixed(K::Text), &check_at_least_one, kFlagsA),
    entry("quote", FunctionArity::exact(1), fixed(K::Text), &check_at_least_one, kFlagsA),
    // System
    entry("memory_stats", FunctionArity::exact(0), fixed(K::Text), &check_none, kFlagsD),
    entry("io_stats", FunctionArity::exact(0), fixed(K::Text), &check_none, kFlagsD),
    entry("clear_cache", FunctionArity::exact(0), fixed(K::BigInt), &check_none, kFlagsE),
    entry("nextval", FunctionArity::exact(1), fixed(K::BigInt), &check_text_args, kFlagsE),
    entry("currval", FunctionArity::exact(1), fixed(K::BigInt), &check_text_args, kFlagsE),
};

// Stops the build when a row is lost or added by accident, for instance in a merge. Adding a
// function therefore takes two edits, the row and this number, which would become 162. The count
// says nothing about the names, so a misspelled one still passes.
static_assert(std::size(kBuiltins) == 161);

// Two in three slots stay empty, so most searches take one probe.
constexpr auto kNameSlots = scalar_function_name_slots<512>(kBuiltins);
// Keeps at least one slot empty. In a table searched by probing, an empty slot is what ends the
// search for a name that is not there. With 161 rows in 512 slots, 351 are free. The limit is 511
// rows, but searches get longer well before that, so a much larger table calls for a larger
// template argument above.
static_assert(std::size(kBuiltins) < kNameSlots.size());

}  // namespace

// Each call returns the same constant object, and the reference stays valid until the program
// ends. Callers can keep it and read it from several threads without locking.
const ScalarFunctionCatalog& ScalarFunctionCatalog::builtin() {
  // Built by the compiler, so the first call has no construction to do and the catalog can be used
  // even while other static objects are being initialised. The rows and the slots have to be
  // passed as a pair: kNameSlots was computed from this very array, and slots made from other rows
  // or another order would not match it.
  static constexpr ScalarFunctionCatalog catalog{kBuiltins, kNameSlots};
  return catalog;
}

}  // namespace morvel::sql
