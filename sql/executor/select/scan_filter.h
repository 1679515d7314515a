// A scan's filter read straight from a stored row's bytes: comparisons of a column of integers or
// doubles with a numeric constant, BETWEEN of such, AND, OR and NOT, evaluated on the payloads of
// a row of the usual shape (every column NULL or of its column's kind), so the
// row-table scan keeps or drops such a row without decoding it into values. Whatever it cannot
// tell (a NaN) it leaves to the prepared expression, whose answer it otherwise always gives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/catalog/catalog_metadata.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

class RawRowFilter {
 public:
  // The filter of `predicate` over rows of `columns`; none when it is not of the shapes above
  // (a constant that is NULL, NaN, not a number or fails, a column of another type).
  static std::optional<RawRowFilter> compile(const TypedExpr& predicate,
                                             std::span<const ColumnMetadata> columns);

  // For a usual row whose column c's payload is at row + offsets[c] (0: NULL): 1 when the
  // predicate is TRUE, 0 when FALSE or NULL, -1 when only the prepared expression can tell.
  int keeps(const uint8_t* row, const uint32_t* offsets) const;

  // keeps for each of rows[0 .. n): out[i] is keeps' answer for rows[i]. With stride 0, rows of
  // one fixed layout whose column c's payload is at rows[i] + offsets[c] (0: NULL for every
  // row); else each row with its own offsets, none NULL: row i's column c at
  // rows[i] + offsets[i * stride + c]. Evaluated node by node over all the rows; `scratch` is
  // the caller's, reused between calls.
  void keeps_rows(const uint8_t* const* rows, size_t n, const uint32_t* offsets, size_t stride,
                  int8_t* out, std::vector<uint8_t>& scratch) const;

  // The columns the filter reads.
  const std::vector<uint64_t>& columns() const { return columns_; }

  enum class Op : uint8_t { IntInt, IntDouble, DoubleInt, DoubleDouble, And, Or, Not };
  struct Node {
    Op op = Op::And;
    uint8_t compare = 0;  // CompareOp, with the column on the left
    bool wide = false;    // a BIGINT column (else INTEGER) for the integer columns
    uint64_t column = 0;
    int64_t int_constant = 0;
    double double_constant = 0;
  };

 private:
  // keeps_rows' answers over the rows' `columns` (where each column's payloads are), with
  // `scratch` of (depth_ + 1) * n bytes when there is more than one node: the one definition of
  // the predicate's logic that keeps and keeps_rows share.
  template <class Columns>
  void tell(const Columns& columns, size_t n, int8_t* out, uint8_t* scratch) const;

  std::vector<Node> nodes_;  // postfix: each node after its operands
  std::vector<uint64_t> columns_;
  size_t depth_ = 0;  // the most truth values on keeps' stack at once
};

}  // namespace morvel::sql
