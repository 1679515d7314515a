// Integer arithmetic over column batches: an expression of `+`, `-` and `*` over INTEGER and
// BIGINT columns and integer literals (an aggregate's argument such as `sum(f.v + d.w)`),
// evaluated a vector at a time instead of a value object per row. Rows the vectors cannot tell
// (a value of another kind than its column's) are evaluated as the row path evaluates them, so
// every row's value or error is the one evaluate_expr gives.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/column_batch.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

class BatchIntExpr {
 public:
  // The vector form of `expr` over rows of `schema`, or none for any other shape. The columns
  // it reads are added to `asked` (the columns a batch is opened with, each once); the batch
  // handed to evaluate holds them in that order. `expr` must outlive the result.
  static std::optional<BatchIntExpr> plan(const TypedExpr& expr,
                                          const std::vector<ColumnMetadata>& schema,
                                          std::vector<uint64_t>& asked);

  // Evaluates the expression over the first `upto` handed-out rows of `batch` into `out`, at
  // the rows' vector positions (an Int64 vector of the expression's type; a value of another
  // kind is kept as the vector's other values). Returns the handed-out position of the first
  // row whose evaluation fails, its error in `error`; `upto` when none fails. Rows after a
  // failing one are not evaluated.
  size_t evaluate(const ColumnBatch& batch, size_t upto, BatchVector& out,
                  std::optional<ExecutorError>& error);

  // Hands `take` the expression's value (an int64) of each of the first `upto` handed-out rows
  // of `batch` in order, NULLs skipped; `take` returns false for a value it cannot take. Only
  // for a program of one operator over integer vectors or a vector and a constant, of the
  // expression's kind: false where evaluate is needed instead (another program or kind, a row
  // only the row path can tell, an overflow, a value `take` refused), the rows before it taken.
  template <class Take>
  bool fold_lone_operator(const ColumnBatch& batch, size_t upto, Take&& take) const {
    struct Sink {
      Take& take;
      bool same_kind = true;
      bool wide = false;
      bool null(size_t) { return true; }
      bool other(size_t) { return false; }
      bool overflow() { return false; }
      bool value(size_t, int64_t x) { return same_kind && take(x); }
    } sink{take};
    const std::optional<size_t> done = run_lone_operator(batch, upto, sink);
    return done && *done == upto;
  }

  BatchIntExpr(BatchIntExpr&&) = default;
  BatchIntExpr& operator=(BatchIntExpr&&) = default;

 private:
  // One step of the postfix program: push a column's or a constant's values, or combine the
  // two topmost entries.
  struct Step {
    enum class Kind : uint8_t { Column, Constant, Add, Sub, Mul } kind = Kind::Column;
    size_t vector = 0;     // Column: the batch vector
    uint64_t column = 0;   // Column: the position in the input's rows
    int64_t constant = 0;  // Constant
    bool wide = false;     // Constant: a BIGINT
  };
  // A stack entry: per vector position its state (kSlot* below) and value, and whether its
  // values are BIGINT (else INTEGER).
  struct Slot {
    std::vector<uint8_t> state;
    std::vector<int64_t> ints;
    bool wide = false;
  };

  BatchIntExpr(const TypedExpr& expr, std::vector<Step> steps, SqlValueKind kind, size_t width)
      : expr_(&expr), steps_(std::move(steps)), kind_(kind), width_(width) {}

  // `x` op `y` into `out`, as BIGINT when `wide`, else INTEGER; true when it overflows.
  [[gnu::always_inline]] static bool apply(Step::Kind op, bool wide, int64_t x, int64_t y,
                                           int64_t& out) {
    if (wide) {
      return op == Step::Kind::Add   ? __builtin_add_overflow(x, y, &out)
             : op == Step::Kind::Sub ? __builtin_sub_overflow(x, y, &out)
                                     : __builtin_mul_overflow(x, y, &out);
    }
    const auto x32 = static_cast<int32_t>(x);
    const auto y32 = static_cast<int32_t>(y);
    int32_t out32;
    const bool bad = op == Step::Kind::Add   ? __builtin_add_overflow(x32, y32, &out32)
                     : op == Step::Kind::Sub ? __builtin_sub_overflow(x32, y32, &out32)
                                             : __builtin_mul_overflow(x32, y32, &out32);
    out = out32;
    return bad;
  }
  void run_steps(const ColumnBatch& batch, size_t upto);
  // evaluate for a program of one operator over two operands, none when it is not one over
  // integer vectors and constants.
  std::optional<size_t> evaluate_lone_operator(const ColumnBatch& batch, size_t upto,
                                               BatchVector& out,
                                               std::optional<ExecutorError>& error);

  // One operand of a lone operator: a column's vector or a constant.
  struct VectorOperand {
    const uint8_t* state;
    const int64_t* ints;
    uint8_t at(size_t r) const { return state[r]; }
    int64_t value(size_t r) const { return ints[r]; }
  };
  struct ConstantOperand {
    int64_t constant;
    uint8_t at(size_t) const { return kBatchValue; }
    int64_t value(size_t) const { return constant; }
  };

  // The rows of a lone operator's program through `sink` (see below), in order, up to the first
  // row a sink call refuses (returned; `upto` when none does); none when the program is not one
  // operator over integer vectors or a vector and a constant. The sink's `wide` and
  // `same_kind` are set first: whether the operands compute as BIGINT, and whether that is the
  // expression's kind.
  template <class Sink>
  std::optional<size_t> run_lone_operator(const ColumnBatch& batch, size_t upto, Sink& sink) const {
    if (steps_.size() != 3) return std::nullopt;
    // A column of another vector kind takes the stack's way.
    auto column = [&](const Step& s) -> const BatchVector* {
      if (s.kind != Step::Kind::Column) return nullptr;
      const BatchVector& v = batch.vectors[s.vector];
      return v.kind == BatchVectorKind::Int64 ? &v : nullptr;
    };
    const Step& first = steps_[0];
    const Step& second = steps_[1];
    const BatchVector* x = column(first);
    const BatchVector* y = column(second);
    const auto vector = [](const BatchVector& v) {
      return VectorOperand{v.state.data(), v.ints.data()};
    };
    const auto wide = [](const BatchVector& v) { return v.value_kind == SqlValueKind::BigInt; };
    if (x && y) return lone_rows(batch, upto, vector(*x), vector(*y), wide(*x) || wide(*y), sink);
    if (x && second.kind == Step::Kind::Constant) {
      return lone_rows(batch, upto, vector(*x), ConstantOperand{second.constant},
                       wide(*x) || second.wide, sink);
    }
    if (y && first.kind == Step::Kind::Constant) {
      return lone_rows(batch, upto, ConstantOperand{first.constant}, vector(*y),
                       first.wide || wide(*y), sink);
    }
    return std::nullopt;
  }
  // Per row, the sink's null(r) where an operand is NULL, other(r) where one is of another
  // kind (the row path tells), overflow() or value(r, result): each false to stop there.
  template <class A, class B, class Sink>
  size_t lone_rows(const ColumnBatch& batch, size_t upto, const A& a, const B& b, bool wide,
                   Sink& sink) const {
    sink.wide = wide;
    sink.same_kind = wide == (kind_ == SqlValueKind::BigInt);
    // The operator and width fixed for the loop.
    const auto as = [&]<Step::Kind Op>() {
      return wide ? lone_rows_as<Op, true>(batch, upto, a, b, sink)
                  : lone_rows_as<Op, false>(batch, upto, a, b, sink);
    };
    switch (steps_[2].kind) {
      case Step::Kind::Add:
        return as.template operator()<Step::Kind::Add>();
      case Step::Kind::Sub:
        return as.template operator()<Step::Kind::Sub>();
      default:
        return as.template operator()<Step::Kind::Mul>();
    }
  }
  template <Step::Kind Op, bool Wide, class A, class B, class Sink>
  static size_t lone_rows_as(const ColumnBatch& batch, size_t upto, const A& a, const B& b,
                             Sink& sink) {
    for (size_t i = 0; i < upto; ++i) {
      const size_t r = batch.row_at(i);
      const uint8_t sa = a.at(r);
      const uint8_t sb = b.at(r);
      if (sa != kBatchValue || sb != kBatchValue) {
        if (!(sa != kBatchOther && sb != kBatchOther ? sink.null(r) : sink.other(r))) return i;
        continue;
      }
      int64_t result;
      if (apply(Op, Wide, a.value(r), b.value(r), result) ? !sink.overflow()
                                                          : !sink.value(r, result)) {
        return i;
      }
    }
    return upto;
  }

  // The row path's value or error of the row at vector position `r`.
  Result<SqlValue, ExecutorError> evaluate_row(const ColumnBatch& batch, size_t r);

  const TypedExpr* expr_;
  std::vector<Step> steps_;
  SqlValueKind kind_;  // the expression's type's value kind
  size_t width_;       // the input's row width
  std::vector<Slot> stack_;
  std::optional<PreparedExpr> prepared_;  // for the rows only the row path can tell
  std::vector<SqlValue> row_;
};

}  // namespace morvel::sql
