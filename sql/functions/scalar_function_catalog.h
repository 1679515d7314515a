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
#include "sql/errors/planner_error.h"
#include "sql/functions/function_arity.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/resolved_type.h"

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
  // With `name_slots`, a table from scalar_function_name_slots over the same entries: lookup
  // then goes to a name's slot instead of reading every entry. Not owned.
  constexpr ScalarFunctionCatalog(std::span<const ScalarFunctionSignature> entries,
                                  std::span<const uint16_t> name_slots)
      : entries_(entries), name_slots_(name_slots) {}

  // The 161 built-in functions, in their fixed order (builtin_catalog.cpp).
  static const ScalarFunctionCatalog& builtin();

  std::span<const ScalarFunctionSignature> entries() const { return entries_; }
  // Empty when the catalogue has no slot table.
  std::span<const uint16_t> name_slots() const { return name_slots_; }

 private:
  std::span<const ScalarFunctionSignature> entries_;
  std::span<const uint16_t> name_slots_;
};

// The hash of a function name with its ASCII letters lower-cased (FNV-1a).
constexpr uint64_t scalar_function_name_hash(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  }
  return h;
}

inline constexpr uint16_t kNoScalarFunction = 0xffff;

// An open-addressing table of entry positions by name hash (linear probing, kNoScalarFunction
// where empty), holding the first position of each name; meant for a constant expression.
// `Slots` is a power of two above the number of entries (so a search always meets an empty
// slot).
template <size_t Slots>
constexpr std::array<uint16_t, Slots> scalar_function_name_slots(
    std::span<const ScalarFunctionSignature> entries) {
  static_assert(Slots != 0 && (Slots & (Slots - 1)) == 0);
  std::array<uint16_t, Slots> slots{};
  slots.fill(kNoScalarFunction);
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t s = scalar_function_name_hash(entries[i].name) & (Slots - 1);;
         s = (s + 1) & (Slots - 1)) {
      if (slots[s] == kNoScalarFunction) {
        slots[s] = static_cast<uint16_t>(i);
        break;
      }
      if (entries[slots[s]].name == entries[i].name) break;
    }
  }
  return slots;
}

// The first entry whose name equals the ASCII-lower-cased `name`, or null.
const ScalarFunctionSignature* lookup_scalar_function(const ScalarFunctionCatalog& catalog,
                                                      std::string_view name);

// The result type of a call of `fn` with the typed `args` by its return-type code; a function
// missing for code 18 or 19 yields Null.
Result<ResolvedType, PlannerError> scalar_function_result_type(const ScalarFunctionSignature& fn,
                                                               const std::vector<TypedExpr>& args);

}  // namespace morvel::sql
