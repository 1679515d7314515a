/*
 * Finds a scalar function's signature by name and works out the type its call returns. Lookup
 * probes the catalogue's slot table if it has one and otherwise scans the entries in order. The
 * type then comes from the signature's code: a fixed kind, or a function applied to the argument
 * types or to the typed arguments themselves.
 */
#include "sql/functions/scalar_function_catalog.h"

namespace morvel::sql {

namespace {

// Whether `entry` is the ASCII-lower-cased `name`.
bool equals_folded(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != entry[i]) return false;
  }
  return true;
}

}  // namespace

const ScalarFunctionSignature* lookup_scalar_function(const ScalarFunctionCatalog& catalog,
                                                      std::string_view name) {
  const auto entries = catalog.entries();
  if (const auto slots = catalog.name_slots(); !slots.empty()) {
    // Works as a remainder only because the slot count is a power of two.
    const size_t mask = slots.size() - 1;
    // Only a match or an empty slot ends this loop, so the table must keep at least one slot empty
    // and belong to these same entries.
    for (size_t s = scalar_function_name_hash(name) & mask;; s = (s + 1) & mask) {
      if (slots[s] == kNoScalarFunction) return nullptr;
      if (equals_folded(entries[slots[s]].name, name)) return &entries[slots[s]];
    }
  }
  // Scanning from the front returns the first of duplicate names, as the slot table does.
  for (const auto& fn : entries) {
    if (equals_folded(fn.name, name)) return &fn;
  }
  return nullptr;
}

Result<ResolvedType, PlannerError> scalar_function_result_type(const ScalarFunctionSignature& fn,
                                                               const std::vector<TypedExpr>& args) {
  if (fn.return_type_code <= static_cast<uint8_t>(ResolvedType::Kind::Null)) {
    const auto kind = static_cast<ResolvedType::Kind>(fn.return_type_code);
    // Payload kinds take their default payload; catalogue entries use the functions for them.
    switch (kind) {
      case ResolvedType::Kind::Decimal:
        return ResolvedType::decimal(38, 10);
      case ResolvedType::Kind::Array:
        return ResolvedType::array(ResolvedType::null());
      case ResolvedType::Kind::Map:
        return ResolvedType::map(ResolvedType::null(), ResolvedType::null());
      case ResolvedType::Kind::Struct:
        return ResolvedType::structure({});
      case ResolvedType::Kind::Vector:
        return ResolvedType::vector(0, VectorMetric::Cosine);
      default:
        return ResolvedType::simple(kind);
    }
  }
  if (fn.return_type_code == kReturnTypeFromArgumentTypes && fn.return_type_from_types) {
    std::vector<ResolvedType> types;
    types.reserve(args.size());
    // Copied out because the types function takes a vector of types alone.
    for (const auto& a : args) types.push_back(a.resolved_type);
    return fn.return_type_from_types(types);
  }
  if (fn.return_type_code == kReturnTypeFromArguments && fn.return_type_from_args) {
    return fn.return_type_from_args(args);
  }
  return ResolvedType::null();
}

}  // namespace morvel::sql
