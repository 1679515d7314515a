// PlannerError: every rejection of a statement while it is resolved, typed and planned. Each kind
// has a fixed code; the text form is the positioned message, and the coded SQL error takes the
// code, the short message and the position from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error_variant.h"

namespace morvel::sql {

// Kinds of PlannerError, in variant order (index() is the position).
struct PlannerErrorKinds {
  struct InvalidPragma {
    std::string pragma;
    std::string message;
  };
  struct TableNotFound {
    std::string table;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct TableAlreadyExists {
    std::string table;
  };
  struct ColumnNotFound {
    std::string column_name;
    std::string table;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct AmbiguousColumn {
    std::string column_name;
    std::vector<std::string> tables;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct IndexAlreadyExists {
    std::string index;
  };
  struct IndexNotFound {
    std::string index;
  };
  struct TableFunctionNotFound {
    std::string function;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct TypeMismatch {
    std::string expected;
    std::string found;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct InvalidOperator {
    std::string op;
    std::string type_text;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct NullConstraintViolation {
    std::string column_name;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct VectorDimensionMismatch {
    uint32_t expected = 0;
    uint32_t found = 0;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct InvalidMetric {
    std::string metric;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct ColumnCountMismatch {
    uint64_t columns = 0;
    uint64_t values = 0;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct InvalidExpression {
    std::string message;
  };
  struct SetOperationColumnCountMismatch {
    uint64_t left = 0;
    uint64_t right = 0;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct CteColumnCountMismatch {
    std::string cte;
    uint64_t declared = 0;
    uint64_t actual = 0;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct DuplicateCteColumn {
    std::string cte;
    std::string column_name;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct ValuesRowWidthMismatch {
    uint64_t row = 0;
    uint64_t expected = 0;
    uint64_t found = 0;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct AliasColumnCountMismatch {
    std::string alias;
    uint64_t declared = 0;
    uint64_t actual = 0;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct RowValueArityMismatch {
    uint64_t row_fields = 0;
    uint64_t operand_fields = 0;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct DistinctOnMismatch {
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct LateralJoinNotAllowed {
    std::string join_type;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  struct UnsupportedFeature {
    std::string feature;
    std::string expected_in;
    uint64_t line = 0;
    uint64_t column = 0;
  };

  using Variant =
      std::variant<InvalidPragma, TableNotFound, TableAlreadyExists, ColumnNotFound,
                   AmbiguousColumn, IndexAlreadyExists, IndexNotFound, TableFunctionNotFound,
                   TypeMismatch, InvalidOperator, NullConstraintViolation, VectorDimensionMismatch,
                   InvalidMetric, ColumnCountMismatch, InvalidExpression,
                   SetOperationColumnCountMismatch, CteColumnCountMismatch, DuplicateCteColumn,
                   ValuesRowWidthMismatch, AliasColumnCountMismatch, RowValueArityMismatch,
                   DistinctOnMismatch, LateralJoinNotAllowed, UnsupportedFeature>;
};

}  // namespace morvel::sql
// Copy, move and destruction are compiled once, in planner_error.cpp (see common/error_variant.h).
extern template class morvel::ErrorVariant<morvel::sql::PlannerErrorKinds>;
namespace morvel::sql {

class PlannerError : public ErrorVariant<PlannerErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  static PlannerError type_mismatch(std::string expected, std::string found, uint64_t line,
                                    uint64_t column);
  static PlannerError unsupported_feature(std::string feature, std::string expected_in,
                                          uint64_t line, uint64_t column);
  static PlannerError unsupported_in_future(std::string feature, uint64_t line, uint64_t column);

  // "MORVEL-C001" …: always 11 characters, static.
  std::string_view code() const;
  // Line and column of the node at fault; (0, 0) for the kinds that carry no position.
  uint64_t line() const;
  uint64_t column() const;

  // The positioned message (the error's own text form).
  std::string message() const;
  // The message without code and position, as the coded SQL error carries it.
  std::string short_message() const;
};

// "name(a, b)": the name with the list joined by ", ", for unique-constraint messages.
std::string format_name_list(std::string_view name, const std::vector<std::string>& list);

}  // namespace morvel::sql
