// EvaluationError: the failures of expression evaluation and of the scalar functions.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/error_variant.h"
#include "sql/errors/vector_function_error.h"

namespace morvel::sql {

// Kinds of EvaluationError, in variant order (index() is the position).
struct EvaluationErrorKinds {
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
};

}  // namespace morvel::sql
// Copy, move and destruction are compiled once, in sql_layer_errors.cpp (see
// common/error_variant.h).
extern template class morvel::ErrorVariant<morvel::sql::EvaluationErrorKinds>;
namespace morvel::sql {

class EvaluationError : public ErrorVariant<EvaluationErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  EvaluationError(VectorFunctionError e);

  std::string message() const;
};

}  // namespace morvel::sql
