// VectorFunctionError: the argument faults of the vector functions.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/error_variant.h"

namespace morvel::sql {

// Kinds of VectorFunctionError, in variant order (index() is the position).
struct VectorFunctionErrorKinds {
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
};

}  // namespace morvel::sql
// Copy, move and destruction are compiled once, in sql_layer_errors.cpp (see
// common/error_variant.h).
extern template class morvel::ErrorVariant<morvel::sql::VectorFunctionErrorKinds>;
namespace morvel::sql {

class VectorFunctionError : public ErrorVariant<VectorFunctionErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  std::string message() const;
};

}  // namespace morvel::sql
