// The scalar function registry: every catalogue name bound to its implementation. Built once per
// process (on first use, concurrent first callers wait) from the catalogue and the function
// families' registration functions (function_families.h); read without locks afterwards.
//
// An implementation is eager (it receives the argument values, evaluated left to right by the
// caller) or lazy (it receives the argument expressions and evaluates what it needs with
// evaluate_expr, as coalesce does). Both also receive the row context, so the statement time is
// at hand. A catalogue name no family registers keeps a fallback that fails with
// "unsupported function: unregistered scalar with <n> argument(s)".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/functions/row_context.h"
#include "sql/functions/scalar_function_catalog.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

using ScalarResult = Result<SqlValue, ExecutorError>;
// Argument values in argument order; the implementation may move out of them.
using EagerScalarFn = ScalarResult (*)(std::span<SqlValue> args, const RowContext& row);
// Unevaluated argument expressions.
using LazyScalarFn = ScalarResult (*)(std::span<const TypedExpr> args, const RowContext& row);

struct FunctionRegistryEntry {
  const ScalarFunctionSignature* signature = nullptr;
  EagerScalarFn eager = nullptr;
  LazyScalarFn lazy = nullptr;  // used instead of `eager` when set
};

class FunctionRegistry;

// Handed to each family's registration function while the registry is built.
class FunctionRegistryBuilder {
 public:
  // Binds `name` (lower case, a catalogue name) to an implementation. A name outside the
  // catalogue is a programming error and aborts the build.
  void eager(std::string_view name, EagerScalarFn fn);
  void lazy(std::string_view name, LazyScalarFn fn);

 private:
  friend class FunctionRegistry;
  explicit FunctionRegistryBuilder(FunctionRegistry& r) : registry_(r) {}
  FunctionRegistryEntry& slot(std::string_view name);
  FunctionRegistry& registry_;
};

class FunctionRegistry {
 public:
  // The process-wide registry over ScalarFunctionCatalog::builtin(), built on first use.
  static const FunctionRegistry& instance();

  // The entry of a lower-case name, or null.
  const FunctionRegistryEntry* find(std::string_view lower_name) const;
  size_t size() const { return entries_.size(); }
  // Names whose entry is still the fallback (no family registered them).
  std::vector<std::string_view> unregistered_names() const;

 private:
  friend class FunctionRegistryBuilder;
  FunctionRegistry();
  std::unordered_map<std::string_view, FunctionRegistryEntry> entries_;
};

inline const FunctionRegistry& function_registry() { return FunctionRegistry::instance(); }

// A function call with no OVER, FILTER or aggregate ORDER BY: the internal row and truth
// functions by their head, otherwise the registry entry of the ASCII-lower-cased name.
// "unsupported function: <name>" for an unknown name, "... <name> with modifiers" for DISTINCT
// or *; eager arguments are evaluated strictly left to right, the first error ends the call.
ScalarResult evaluate_function_call(std::string_view name, std::span<const TypedExpr> args,
                                    bool distinct, bool star, const RowContext& row);

}  // namespace morvel::sql
