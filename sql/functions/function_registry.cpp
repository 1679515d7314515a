/*
 * Binds catalogue names to scalar implementations and runs function calls against that table. The
 * constructor first gives every catalogue name a failing fallback, then lets each family overwrite
 * its own entries through the builder. evaluate_function_call handles internal names first, then
 * looks up the lower-cased name and either passes the argument expressions to a lazy
 * implementation or evaluates them for an eager one.
 */
#include "sql/functions/function_registry.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sql/functions/argument_evaluation.h"
#include "sql/functions/comparison.h"
#include "sql/functions/evaluation_errors.h"
#include "sql/functions/function_families.h"

namespace morvel::sql {
namespace {

// The placeholder in every new entry. Its address doubles as the marker unregistered_names
// compares against, so a family must not bind it.
ScalarResult unregistered_scalar(std::span<SqlValue> args, const RowContext&) {
  return unexpected(
      unsupported_function(fmt::format("unregistered scalar with {} argument(s)", args.size())));
}

}  // namespace

// Finds an existing entry and never inserts one, so a misspelt name in a family's registration
// ends the process at the first use of the registry instead of creating an entry without a
// signature.
FunctionRegistryEntry& FunctionRegistryBuilder::slot(std::string_view name) {
  auto it = registry_.entries_.find(name);
  if (it == registry_.entries_.end()) {
    std::fprintf(stderr, "scalar function '%.*s' is not in the catalogue\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return it->second;
}

void FunctionRegistryBuilder::eager(std::string_view name, EagerScalarFn fn) {
  FunctionRegistryEntry& e = slot(name);
  e.eager = fn;
  // A lazy binding wins at call time, so one left from an earlier registration would hide the new
  // eager function.
  e.lazy = nullptr;
}

// Leaves the eager field alone, normally still the fallback; evaluate_function_call tests lazy
// first and so never reaches it.
void FunctionRegistryBuilder::lazy(std::string_view name, LazyScalarFn fn) { slot(name).lazy = fn; }

FunctionRegistry::FunctionRegistry() {
  const auto& catalog = ScalarFunctionCatalog::builtin();
  entries_.reserve(catalog.entries().size() * 2);
  for (const auto& sig : catalog.entries()) {
    // Both the string_view key and the signature pointer refer into the catalogue, whose entries
    // must therefore stay in place as long as the registry lives.
    entries_[sig.name] = FunctionRegistryEntry{&sig, &unregistered_scalar, nullptr};
  }
  FunctionRegistryBuilder b(*this);
  register_fts_functions(b);
  register_nested_functions(b);
  register_json_functions(b);
  register_vector_functions(b);
  register_math_functions(b);
  register_datetime_functions(b);
  register_hash_functions(b);
  register_string_functions(b);
  register_regex_functions(b);
  register_conditional_functions(b);
  register_system_functions(b);
}

const FunctionRegistry& FunctionRegistry::instance() {
  // A function-local static: the first callers wait for the one build.
  static const FunctionRegistry registry;
  return registry;
}

const FunctionRegistryEntry* FunctionRegistry::find(std::string_view lower_name) const {
  auto it = entries_.find(lower_name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> FunctionRegistry::unregistered_names() const {
  std::vector<std::string_view> out;
  for (const auto& [name, e] : entries_) {
    // A lazily bound entry still has the fallback in its eager field, hence the test of lazy as
    // well.
    if (e.lazy == nullptr && e.eager == &unregistered_scalar) out.push_back(name);
  }
  return out;
}

ScalarResult evaluate_function_call(std::string_view name, std::span<const TypedExpr> args,
                                    bool distinct, bool star, const RowContext& row) {
  // Internal names are matched exactly as written, before any lower-casing, and do not go through
  // the registry.
  if (is_internal_function_name(name)) {
    std::vector<SqlValue> values;
    values.reserve(args.size());
    for (const auto& a : args) {
      SqlValue v = MORVEL_TRY(evaluate_expr(a, row));
      values.push_back(std::move(v));
    }
    return evaluate_internal_function(name, values);
  }
  if (distinct || star) {
    return unexpected(unsupported_function(fmt::format("{} with modifiers", name)));
  }
  // Names are short; lower-case into a stack buffer when they fit.
  char buf[64];
  std::string heap;
  std::string_view lower;
  // A name of exactly 64 bytes still fits, as no terminator is stored; 65 bytes go to the heap
  // string. Both buffers outlive the lookup that reads `lower`.
  if (name.size() <= sizeof buf) {
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lower = std::string_view(buf, name.size());
  } else {
    heap.assign(name);
    for (char& c : heap) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    lower = heap;
  }
  const FunctionRegistryEntry* entry = function_registry().find(lower);
  // The error quotes the name as the call wrote it, not the lower-cased form.
  if (entry == nullptr) return unexpected(unsupported_function(std::string(name)));
  if (entry->lazy != nullptr) return entry->lazy(args, row);
  std::vector<SqlValue> values;
  values.reserve(args.size());
  for (const auto& a : args) {
    SqlValue v = MORVEL_TRY(evaluate_expr(a, row));
    values.push_back(std::move(v));
  }
  // The values belong to this call, which is why an eager implementation may move out of them.
  return entry->eager(values, row);
}

}  // namespace morvel::sql
