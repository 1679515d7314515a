// EvaluationError: the failures of expression evaluation and of the scalar functions.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "sql/storage/vector_function_error.h"

namespace morvel::sql {

// Carries one evaluation failure as a variant whose alternatives hold the details of their own
// case. Each alternative converts implicitly to the class, so a failing function can return one
// directly, and callers branch on it through the accessors.
class EvaluationError {
 public:
  struct DivisionByZero {};
  struct IntegerOverflow {};
  struct TypeMismatch {
    std::string expected;
    std::string got;
  };
  struct CastFailed {
    std::string from;
    std::string to;
    std::string reason;
  };
  struct InvalidColumnReference {
    uint64_t index = 0;
  };
  struct UnsupportedExpression {
    std::string description;
  };
  struct UnsupportedFunction {
    std::string name;
  };
  struct InvalidRegex {
    std::string pattern;
    std::string reason;
  };
  // `function` is stored in upper case (see invalid_function_argument).
  struct InvalidArgument {
    std::string function;
    std::string message;
  };
  struct Vector {
    VectorFunctionError error;
  };

  using Variant = std::variant<DivisionByZero, IntegerOverflow, TypeMismatch, CastFailed,
                               InvalidColumnReference, UnsupportedExpression, UnsupportedFunction,
                               InvalidRegex, InvalidArgument, Vector>;

  // Excluding the class itself leaves copying and moving to the implicit constructors; excluding
  // VectorFunctionError sends it to the overload below.
  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, EvaluationError>) &&
      (!std::is_same_v<std::remove_cvref_t<V>, VectorFunctionError>)&&std::is_constructible_v<
          Variant, V&&> EvaluationError(V&& v)
      : v_(std::forward<V>(v)) {}
  EvaluationError(VectorFunctionError e) : v_(Vector{std::move(e)}) {}

  // Follows the order of the Variant list, DivisionByZero being 0 and Vector 9, so reordering the
  // list changes these numbers.
  size_t index() const { return v_.index(); }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get_if() const {
    // Null when another alternative is held; otherwise it points into this object and must not
    // outlive it.
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }

  std::string message() const;

 private:
  Variant v_;
};

}  // namespace morvel::sql
