// An expression prepared once for evaluation over many rows. Literals are evaluated once
// (their errors kept and returned when reached), columns are read in place, comparisons, AND,
// OR, NOT, IS NULL and LIKE with a constant pattern run on typed fast paths, and everything else
// goes through evaluate_expr. On every row the value or error is the one evaluate_expr gives.
// Query operators prepare their filter and projection expressions once per operator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/functions/comparison.h"
#include "sql/functions/row_context.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

class PreparedExpr {
 public:
  // `expr` is borrowed and must outlive the prepared form. Never fails: errors surface when the
  // expression is evaluated.
  explicit PreparedExpr(const TypedExpr& expr);
  ~PreparedExpr();
  PreparedExpr(PreparedExpr&&) noexcept;
  PreparedExpr& operator=(PreparedExpr&&) noexcept;

  Result<SqlValue, ExecutorError> evaluate(const RowContext& row) const;
  // TRUE passes; FALSE and NULL do not; another kind is "type mismatch: expected Boolean, got
  // <kind>". Thread-safe: the prepared form is read-only.
  Result<bool, ExecutorError> evaluate_predicate(const RowContext& row) const;
  // Whether a WHERE keeps the row: only Boolean TRUE does; FALSE, NULL and any other value do
  // not. The error is evaluate's.
  Result<bool, ExecutorError> evaluate_keeps(const RowContext& row) const;
  // evaluate_keeps for a root comparison of two numeric operands (columns or constants), a
  // BETWEEN of them, or an AND of such, in a scan's loop, without the call: 1 keeps the row, 0
  // drops it, -1 when only evaluate_keeps can tell (another expression, a column past the row,
  // NaN, DECIMAL or any other kind). Every comparison is looked at, as evaluate_keeps evaluates
  // every operand of an AND, so a row one of them cannot tell is -1. Inline: every row of a
  // filtered scan passes here.
  [[gnu::always_inline]] int quick_keeps(std::span<const SqlValue> values) const {
    if (quick_count_ == 0) return -1;
    int keep = 1;
    for (uint8_t i = 0; i < quick_count_; ++i) {
      const int k = quick_term(quick_[i], values);
      if (k < 0) return -1;
      keep &= k;
    }
    return keep;
  }

  struct Node;

 private:
  // The operands of one comparison of columns and error-free numeric or NULL constants.
  struct QuickCompare {
    CompareOp op = CompareOp::Eq;
    bool is_column[2] = {false, false};
    uint64_t column[2] = {0, 0};
    SqlValue constant[2];
    // One column against a non-NaN DOUBLE constant (or an INTEGER or BIGINT one): the column's
    // side, the constant, and the answer by the sign of (column value - constant).
    bool double_column = false;
    bool int_column = false;
    uint8_t column_side = 0;
    double double_constant = 0;
    int64_t int_constant = 0;
    int8_t by_sign[3] = {0, 0, 0};
  };

  [[gnu::always_inline]] static int quick_term(const QuickCompare& q,
                                               std::span<const SqlValue> values) {
    if (q.double_column && q.column[q.column_side] < values.size()) {
      // A column against a float constant: a float value is ordered right here.
      const SqlValue& v = values[q.column[q.column_side]];
      if (v.kind() == SqlValueKind::Double) {
        const double x = v.get<SqlValueKind::Double>();
        if (x != x) return -1;
        return q.by_sign[(x > q.double_constant) - (x < q.double_constant) + 1];
      }
    }
    if (q.int_column && q.column[q.column_side] < values.size()) {
      // A column against an integer constant: an INTEGER value is ordered right here.
      const SqlValue& v = values[q.column[q.column_side]];
      if (v.kind() == SqlValueKind::Integer) {
        const int64_t x = v.get<SqlValueKind::Integer>();
        return q.by_sign[(x > q.int_constant) - (x < q.int_constant) + 1];
      }
    }
    const SqlValue* l = &q.constant[0];
    const SqlValue* r = &q.constant[1];
    if (q.is_column[0]) {
      if (q.column[0] >= values.size()) return -1;
      l = &values[q.column[0]];
    }
    if (q.is_column[1]) {
      if (q.column[1] >= values.size()) return -1;
      r = &values[q.column[1]];
    }
    return quick_compare(q.op, *l, *r);
  }

  // The general comparison's answer for the number kinds it orders as plain numbers: integers
  // against integers exactly, a float against a float or an integer as two doubles.
  [[gnu::always_inline]] static int quick_compare(CompareOp op, const SqlValue& l,
                                                  const SqlValue& r) {
    using VK = SqlValueKind;
    const VK kl = l.kind(), kr = r.kind();
    if (kl == VK::Null || kr == VK::Null) return 0;
    int sign;
    if (kl == VK::Double && kr == VK::Double) {
      const double x = l.get<VK::Double>(), y = r.get<VK::Double>();
      if (x != x || y != y) return -1;
      sign = (x > y) - (x < y);
    } else if (quick_is_int(kl) && quick_is_int(kr)) {
      const int64_t x = quick_int(l), y = quick_int(r);
      sign = (x > y) - (x < y);
    } else {
      double x, y;
      if (!quick_double(l, x) || !quick_double(r, y)) return -1;
      if (x != x || y != y) return -1;
      sign = (x > y) - (x < y);
    }
    return kQuickTable[static_cast<size_t>(op)][static_cast<size_t>(sign + 1)];
  }
  // Rows Eq, Neq, Lt, Gt, LtEq, GtEq; columns less, equal, greater.
  static constexpr int8_t kQuickTable[6][3] = {{0, 1, 0}, {1, 0, 1}, {1, 0, 0},
                                               {0, 0, 1}, {1, 1, 0}, {0, 1, 1}};
  static bool quick_is_int(SqlValueKind k) {
    return k == SqlValueKind::Integer || k == SqlValueKind::BigInt;
  }
  static int64_t quick_int(const SqlValue& v) {
    return v.kind() == SqlValueKind::Integer ? v.get<SqlValueKind::Integer>()
                                             : v.get<SqlValueKind::BigInt>();
  }
  // The value as the double the general comparison takes: an integer rounded to nearest.
  static bool quick_double(const SqlValue& v, double& out) {
    switch (v.kind()) {
      case SqlValueKind::Double:
        out = v.get<SqlValueKind::Double>();
        return true;
      case SqlValueKind::Float:
        out = v.get<SqlValueKind::Float>();
        return true;
      case SqlValueKind::Integer:
        out = v.get<SqlValueKind::Integer>();
        return true;
      case SqlValueKind::BigInt:
        out = static_cast<double>(v.get<SqlValueKind::BigInt>());
        return true;
      default:
        return false;
    }
  }

  // Adds the quick comparisons node `i` is the AND of; false when it is not one.
  bool add_quick_terms(uint32_t i);
  bool add_quick_term(CompareOp op, uint32_t left, uint32_t right);

  static constexpr size_t kMaxQuickTerms = 4;
  std::vector<Node> nodes_;  // nodes_[0] is the root
  QuickCompare quick_[kMaxQuickTerms];
  uint8_t quick_count_ = 0;  // 0: no quick form
};

}  // namespace morvel::sql
