#include "sql/scalar/scalar_function_catalog.h"

namespace morvel::sql {

const ScalarFunctionSignature* lookup_scalar_function(const ScalarFunctionCatalog& catalog,
                                                      std::string_view name) {
  for (const auto& fn : catalog.entries()) {
    if (fn.name.size() != name.size()) continue;
    bool equal = true;
    for (size_t i = 0; i < name.size() && equal; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      equal = c == fn.name[i];
    }
    if (equal) return &fn;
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
    for (const auto& a : args) types.push_back(a.resolved_type);
    return fn.return_type_from_types(types);
  }
  if (fn.return_type_code == kReturnTypeFromArguments && fn.return_type_from_args) {
    return fn.return_type_from_args(args);
  }
  return ResolvedType::null();
}

}  // namespace morvel::sql
