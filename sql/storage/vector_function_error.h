// VectorFunctionError: the argument faults of the vector functions.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvel::sql {

// Carries one argument fault of a vector function as a variant of small structs, each holding the
// values its report needs. Callers branch with get_if or index, or take the text from message().
class VectorFunctionError {
 public:
  struct ArgumentCount {
    uint64_t got = 0;
  };
  struct FirstArgumentNotVector {};
  struct InvalidVectorLiteral {
    std::string detail;
  };
  struct InvalidMetric {
    std::string metric;
    std::string reason;
  };
  struct DimensionMismatch {
    uint64_t column_dimensions = 0;
    uint64_t query_dimensions = 0;
  };
  struct ZeroNormCosine {};

  using Variant = std::variant<ArgumentCount, FirstArgumentNotVector, InvalidVectorLiteral,
                               InvalidMetric, DimensionMismatch, ZeroNormCosine>;

  // The first clause leaves copies and moves to the implicit constructors; the second admits what
  // the variant can be built from, so a fault struct converts implicitly.
  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, VectorFunctionError>) &&
      std::is_constructible_v<Variant, V&&> VectorFunctionError(V&& v) : v_(std::forward<V>(v)) {}

  // Follows the order of Variant's list: 0 is ArgumentCount, 5 ZeroNormCosine.
  size_t index() const { return v_.index(); }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }

  std::string message() const;

 private:
  Variant v_;
};

}  // namespace morvel::sql
