// The scalar function catalogue as the type checker reads it: per function its name, arity,
// return-type rule and argument check. The built-in entries are registered with the evaluator;
// a catalogue can also be built over any entry list (tests, embedders' extensions).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/planner/planner_error.h"
#include "sql/planner/resolved_type.h"
#include "sql/planner/typed_expr.h"
#include "sql/scalar/function_arity.h"

namespace morvel::sql {

// Return-type codes 0-17 are the ResolvedType of that variant index.
inline constexpr uint8_t kReturnTypeFromArgumentTypes = 18;
inline constexpr uint8_t kReturnTypeFromArguments = 19;

struct ScalarFunctionSignature {
  using TypesFn = Result<ResolvedType, PlannerError> (*)(const std::vector<ResolvedType>& types);
  using ArgsFn = Result<ResolvedType, PlannerError> (*)(const std::vector<TypedExpr>& args);
  using CheckFn = Result<void, PlannerError> (*)(const std::vector<TypedExpr>& args);

  std::string_view name;  // lower case
  FunctionArity arity;
  uint8_t return_type_code = 0;
  // The return-type function: `from_types` for code 18, `from_args` for code 19.
  TypesFn return_type_from_types = nullptr;
  ArgsFn return_type_from_args = nullptr;
  // Optional argument check, run on the typed arguments before the return type.
  CheckFn check_arguments = nullptr;
  // Six stored flag bytes; nothing reads them. Byte 1 is set for functions whose result depends
  // on their arguments alone.
  std::array<uint8_t, 6> flags = {1, 0, 0, 1, 1, 1};
};

// An ordered, read-only list of entries. Does not own them: entries live as long as the
// catalogue is used (static tables in practice). Thread-safe to read.
class ScalarFunctionCatalog {
 public:
  constexpr ScalarFunctionCatalog() = default;
  constexpr explicit ScalarFunctionCatalog(std::span<const ScalarFunctionSignature> entries)
      : entries_(entries) {}

  // The 161 built-in functions, in their fixed order (builtin_catalog.cpp).
  static const ScalarFunctionCatalog& builtin();

  std::span<const ScalarFunctionSignature> entries() const { return entries_; }

 private:
  std::span<const ScalarFunctionSignature> entries_;
};

// The first entry whose name equals the ASCII-lower-cased `name`, or null.
const ScalarFunctionSignature* lookup_scalar_function(const ScalarFunctionCatalog& catalog,
                                                      std::string_view name);

// The result type of a call of `fn` with the typed `args` by its return-type code; a function
// missing for code 18 or 19 yields Null.
Result<ResolvedType, PlannerError> scalar_function_result_type(const ScalarFunctionSignature& fn,
                                                               const std::vector<TypedExpr>& args);

}  // namespace morvel::sql
