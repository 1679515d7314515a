#include "sql/executor/select/scan_filter.h"

#include <algorithm>

#include "common/endian.h"
#include "sql/executor/evaluator/evaluator.h"
#include "sql/functions/binary_op.h"
#include "sql/functions/comparison.h"

namespace morvel::sql {
namespace {

using T = TypedExprKind;
using RK = ResolvedType::Kind;
using VK = SqlValueKind;
using Node = RawRowFilter::Node;
using FilterOp = RawRowFilter::Op;

// Rows Eq, Neq, Lt, Gt, LtEq, GtEq; columns less, equal, greater (the evaluator's table).
constexpr int8_t kByComparison[6][3] = {{0, 1, 0}, {1, 0, 1}, {1, 0, 0},
                                        {0, 0, 1}, {1, 1, 0}, {0, 1, 1}};

// The comparison with its operands swapped.
CompareOp mirrored(CompareOp op) {
  switch (op) {
    case CompareOp::Lt:
      return CompareOp::Gt;
    case CompareOp::Gt:
      return CompareOp::Lt;
    case CompareOp::LtEq:
      return CompareOp::GtEq;
    case CompareOp::GtEq:
      return CompareOp::LtEq;
    default:
      return op;
  }
}

class FilterCompiler {
 public:
  FilterCompiler(std::span<const ColumnMetadata> columns, std::vector<Node>& out,
                 std::vector<uint64_t>& read)
      : columns_(columns), out_(out), read_(read) {}

  bool add(const TypedExpr& e) {
    if (const auto* b = e.as<T::BinaryOp>()) {
      if (b->op == ast::BinaryOperator::And || b->op == ast::BinaryOperator::Or) {
        if (!add(*b->left) || !add(*b->right)) return false;
        out_.push_back(Node{b->op == ast::BinaryOperator::And ? FilterOp::And : FilterOp::Or});
        return true;
      }
      if (b->op < ast::BinaryOperator::Eq || b->op > ast::BinaryOperator::GtEq) return false;
      return add_compare(comparison_of(b->op), *b->left, *b->right);
    }
    if (const auto* u = e.as<T::UnaryOp>()) {
      if (u->op != ast::UnaryOperator::Not || !add(*u->operand)) return false;
      out_.push_back(Node{FilterOp::Not});
      return true;
    }
    if (const auto* btw = e.as<T::Between>()) {
      // As the value >= low AND the value <= high, whose truth it has.
      if (!add_compare(CompareOp::GtEq, *btw->expr, *btw->low) ||
          !add_compare(CompareOp::LtEq, *btw->expr, *btw->high)) {
        return false;
      }
      out_.push_back(Node{FilterOp::And});
      if (btw->negated) out_.push_back(Node{FilterOp::Not});
      return true;
    }
    return false;
  }

 private:
  bool add_compare(CompareOp op, const TypedExpr& left, const TypedExpr& right) {
    const TypedExpr* column = &left;
    const TypedExpr* constant = &right;
    if (!left.as<T::ColumnRef>()) {
      std::swap(column, constant);
      op = mirrored(op);
    }
    const auto* ref = column->as<T::ColumnRef>();
    if (!ref || !constant->as<T::Literal>() || ref->column_index >= columns_.size()) return false;
    auto value = evaluate_expr(*constant, RowContext{});
    if (!value) return false;
    Node n;
    n.compare = static_cast<uint8_t>(op);
    n.column = ref->column_index;
    const RK kind = columns_[n.column].data_type.kind();
    const bool int_column = kind == RK::Integer || kind == RK::BigInt;
    if (!int_column && kind != RK::Double) return false;
    n.wide = kind == RK::BigInt;
    switch (value->kind()) {
      case VK::Integer:
      case VK::BigInt:
        n.int_constant =
            value->kind() == VK::Integer ? value->get<VK::Integer>() : value->get<VK::BigInt>();
        n.double_constant = static_cast<double>(n.int_constant);
        n.op = int_column ? FilterOp::IntInt : FilterOp::DoubleInt;
        break;
      case VK::Double: {
        const double d = value->get<VK::Double>();
        if (d != d) return false;
        n.double_constant = d;
        n.op = int_column ? FilterOp::IntDouble : FilterOp::DoubleDouble;
        break;
      }
      default:
        return false;
    }
    out_.push_back(n);
    if (std::find(read_.begin(), read_.end(), n.column) == read_.end()) read_.push_back(n.column);
    return true;
  }

  std::span<const ColumnMetadata> columns_;
  std::vector<Node>& out_;
  std::vector<uint64_t>& read_;
};

}  // namespace

std::optional<RawRowFilter> RawRowFilter::compile(const TypedExpr& predicate,
                                                  std::span<const ColumnMetadata> columns) {
  RawRowFilter f;
  FilterCompiler c(columns, f.nodes_, f.columns_);
  if (!c.add(predicate) || f.nodes_.size() > 64) return std::nullopt;
  size_t top = 0;
  for (const Node& n : f.nodes_) {
    top = n.op == Op::And || n.op == Op::Or ? top - 1 : n.op == Op::Not ? top : top + 1;
    f.depth_ = std::max(f.depth_, top);
  }
  return f;
}

namespace {

// keeps' AND, OR and NOT over truth values 0 FALSE, 1 TRUE, 2 NULL.
constexpr uint8_t kAnd[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 2, 2}};
constexpr uint8_t kOr[3][3] = {{0, 1, 2}, {1, 1, 1}, {2, 1, 2}};
constexpr uint8_t kNot[3] = {1, 0, 2};

// Where row i's payload of one column is: at one offset in every row, or at the row's own.
struct AtOffset {
  const uint8_t* const* rows;
  uint32_t offset;
  const uint8_t* operator()(size_t i) const { return rows[i] + offset; }
};
struct AtRowOffset {
  const uint8_t* const* rows;
  const uint32_t* offsets;  // the column's offset in row 0; row i's is stride further on
  size_t stride;
  const uint8_t* operator()(size_t i) const { return rows[i] + offsets[i * stride]; }
};

// The columns of rows of one layout (one offset per column for all, 0: NULL in every row), or
// of rows each with its own offsets, none NULL.
struct SharedOffsets {
  const uint8_t* const* rows;
  const uint32_t* offsets;
  bool null(uint64_t c) const { return offsets[c] == 0; }
  AtOffset at(uint64_t c) const { return {rows, offsets[c]}; }
};
struct RowOffsets {
  const uint8_t* const* rows;
  const uint32_t* offsets;
  size_t stride;
  bool null(uint64_t) const { return false; }
  AtRowOffset at(uint64_t c) const { return {rows, offsets + c, stride}; }
};

template <class Out, class At, class Load>
[[gnu::always_inline]] inline void compare_rows(size_t n, At at, const int8_t* by_sign_of,
                                                Out* truth, Load load) {
  for (size_t i = 0; i < n; ++i) truth[i] = static_cast<Out>(by_sign_of[load(at(i))]);
}

// One comparison node over the rows into truth[0 .. n). A NaN column value compares neither
// way (sign 0) and leaves the row to the evaluator: flagged in `unknown`, or without it written
// as -1 into truth itself.
template <class Out, class At>
[[gnu::always_inline]] inline void compare_node(const Node& node, size_t n, At at, Out* truth,
                                                uint8_t* unknown) {
  // Indexed by the sign of (value - constant) + 1.
  const int8_t* const by_sign_of = kByComparison[node.compare];
  const int64_t ic = node.int_constant;
  const double dc = node.double_constant;
  if (node.op == FilterOp::IntInt) {
    if (node.wide) {
      compare_rows(n, at, by_sign_of, truth, [ic](const uint8_t* p) {
        const int64_t x = load_le<int64_t>(p);
        return (x > ic) - (x < ic) + 1;
      });
    } else {
      compare_rows(n, at, by_sign_of, truth, [ic](const uint8_t* p) {
        const int64_t x = load_le<int32_t>(p);
        return (x > ic) - (x < ic) + 1;
      });
    }
  } else if (node.op == FilterOp::IntDouble) {
    const bool wide = node.wide;
    compare_rows(n, at, by_sign_of, truth, [wide, dc](const uint8_t* p) {
      const double y = static_cast<double>(wide ? load_le<int64_t>(p) : load_le<int32_t>(p));
      return (y > dc) - (y < dc) + 1;
    });
  } else {
    for (size_t i = 0; i < n; ++i) {
      const uint64_t bits = load_le<uint64_t>(at(i));
      double x;
      __builtin_memcpy(&x, &bits, sizeof x);
      const Out answer = static_cast<Out>(by_sign_of[(x > dc) - (x < dc) + 1]);
      if (unknown != nullptr) {
        unknown[i] |= static_cast<uint8_t>(x != x);
        truth[i] = answer;
      } else {
        truth[i] = x != x ? static_cast<Out>(-1) : answer;
      }
    }
  }
}

}  // namespace

void RawRowFilter::keeps_rows(const uint8_t* const* rows, size_t n, const uint32_t* offsets,
                              size_t stride, int8_t* out, std::vector<uint8_t>& scratch) const {
  if (nodes_.size() > 1 && scratch.size() < (depth_ + 1) * n) scratch.resize((depth_ + 1) * n);
  if (stride == 0) {
    tell(SharedOffsets{rows, offsets}, n, out, scratch.data());
  } else {
    tell(RowOffsets{rows, offsets, stride}, n, out, scratch.data());
  }
}

int RawRowFilter::keeps(const uint8_t* row, const uint32_t* offsets) const {
  // A row is a chunk of one: the stack of truth values fits on the stack (depth <= 64).
  uint8_t scratch[66];
  int8_t out;
  tell(SharedOffsets{&row, offsets}, 1, &out, scratch);
  return out;
}

template <class Columns>
void RawRowFilter::tell(const Columns& columns, size_t n, int8_t* out, uint8_t* scratch) const {
  if (n == 0) return;
  if (nodes_.size() == 1) {
    // One comparison: its answers are the filter's, with no truth values kept apart.
    const uint64_t c = nodes_[0].column;
    if (columns.null(c)) {
      std::fill(out, out + n, int8_t{0});
    } else {
      compare_node<int8_t>(nodes_[0], n, columns.at(c), out, nullptr);
    }
    return;
  }
  // Truth values 1 TRUE, 0 FALSE, 2 NULL (a NULL column's offset is 0): row i's NaN flag, then
  // one array per stack level. A comparison only the evaluator can tell decides the whole
  // predicate, as any operand could fail there.
  uint8_t* const unknown = scratch;
  std::fill(unknown, unknown + n, uint8_t{0});
  const auto level = [&](size_t k) { return scratch + (k + 1) * n; };
  size_t top = 0;
  for (const Node& node : nodes_) {
    switch (node.op) {
      case Op::And:
      case Op::Or: {
        uint8_t* const a = level(top - 2);
        const uint8_t* const b = level(top - 1);
        const auto& table = node.op == Op::And ? kAnd : kOr;
        for (size_t i = 0; i < n; ++i) a[i] = table[a[i]][b[i]];
        --top;
        break;
      }
      case Op::Not: {
        uint8_t* const a = level(top - 1);
        for (size_t i = 0; i < n; ++i) a[i] = kNot[a[i]];
        break;
      }
      default: {
        uint8_t* const truth = level(top++);
        if (columns.null(node.column)) {
          std::fill(truth, truth + n, uint8_t{2});
        } else {
          compare_node<uint8_t>(node, n, columns.at(node.column), truth, unknown);
        }
        break;
      }
    }
  }
  const uint8_t* const result = level(0);
  for (size_t i = 0; i < n; ++i) {
    out[i] = unknown[i] != 0 ? int8_t{-1} : static_cast<int8_t>(result[i] == 1);
  }
}

}  // namespace morvel::sql
