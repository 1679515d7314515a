/*
 * Flattens a typed expression tree once into a vector of nodes, then answers for a row by walking
 * that vector by index. Builder fills the vector, and the constructor then derives from it the
 * short list of numeric comparisons that quick_keeps reads. For a row, a Runner goes through the
 * nodes with two mutually recursive calls: ref yields a value, truth yields a three-valued answer.
 * Predicate nodes are computed in truth and leaf nodes in ref, and each hands the other kind
 * across. A failure travels up as a null pointer or Truth::Error, with its details held in the
 * Runner.
 */
#include "sql/executor/evaluator/prepared_expr.h"

#include <cstring>
#include <optional>

#include "sql/executor/evaluator/evaluator.h"
#include "sql/executor/evaluator/pattern_match.h"
#include "sql/functions/binary_op.h"
#include "sql/functions/comparison.h"
#include "sql/functions/evaluation_errors.h"

namespace morvel::sql {

// One step of the flattened expression. Which fields carry meaning depends on `kind`; the rest
// keep their defaults.
struct PreparedExpr::Node {
  enum class Kind : uint8_t {
    Constant,
    Column,
    Compare,
    Between,
    And,
    Or,
    Not,
    IsNull,
    Like,
    Other
  };
  // An expression Builder does not recognise keeps this kind and is handed whole to evaluate_expr.
  Kind kind = Kind::Other;
  CompareOp op = CompareOp::Eq;
  bool negated = false;
  // Indices into the node vector rather than pointers, as the vector reallocates while it grows.
  // The root has index 0 and is nobody's child, so 0 here means unset.
  uint32_t a = 0, b = 0, c = 0;  // children (Between: the value, its low and its high bound)
  uint64_t column = 0;
  // Borrowed from the caller's tree; Other nodes evaluate through it on every row.
  const TypedExpr* expr = nullptr;
  // Constant: the literal's value, or its error.
  SqlValue value;
  std::optional<ExecutorError> error;
  // Like with a constant pattern and escape.
  std::shared_ptr<const Result<CompiledPattern, ExecutorError>> pattern;
};

namespace prepared {
namespace {

using Node = PreparedExpr::Node;
using NK = Node::Kind;
using VK = SqlValueKind;
using T = TypedExprKind;
using Op = ast::BinaryOperator;

// Error: the runner's error slot holds the failure.
enum class Truth : uint8_t { False, True, Null, Other, Error };

// Lays the tree out parent first, then the children from left to right. For `a = 1 AND b` the
// slots are 0 And, 1 Compare, 2 Column a, 3 Constant 1, 4 Column b.
class Builder {
 public:
  explicit Builder(std::vector<Node>& nodes) : nodes_(nodes) {}

  uint32_t add(const TypedExpr& e) {
    const auto at = static_cast<uint32_t>(nodes_.size());
    // The slot is taken before the children are added, which keeps the root at 0. The node itself
    // is built in a local, because the recursive add calls may reallocate the vector and a
    // reference into it would dangle.
    nodes_.emplace_back();
    Node n;
    n.expr = &e;
    if (const auto* lit = e.as<T::Literal>()) {
      (void)lit;
      n.kind = NK::Constant;
      // A literal reads no column, so an empty row is enough. A failure is stored, not raised, and
      // comes out when a row reaches this node.
      auto v = evaluate_expr(e, RowContext{});
      if (v) {
        n.value = std::move(*v);
      } else {
        n.error = std::move(v).error();
      }
    } else if (const auto* c = e.as<T::ColumnRef>()) {
      n.kind = NK::Column;
      n.column = c->column_index;
    } else if (const auto* bop = e.as<T::BinaryOp>()) {
      // Relies on the six comparison operators standing together in the enum, from Eq to GtEq.
      if (bop->op >= Op::Eq && bop->op <= Op::GtEq) {
        n.kind = NK::Compare;
        n.op = comparison_of(bop->op);
      } else if (bop->op == Op::And || bop->op == Op::Or) {
        n.kind = bop->op == Op::And ? NK::And : NK::Or;
      }
      // Other binary operators, such as arithmetic, add no children: evaluate_expr takes the whole
      // subtree, including any comparison inside it.
      if (n.kind != NK::Other) {
        n.a = add(*bop->left);
        n.b = add(*bop->right);
      }
    } else if (const auto* u = e.as<T::UnaryOp>()) {
      if (u->op == ast::UnaryOperator::Not) {
        n.kind = NK::Not;
        n.a = add(*u->operand);
      }
    } else if (const auto* btw = e.as<T::Between>()) {
      n.kind = NK::Between;
      n.negated = btw->negated;
      n.a = add(*btw->expr);
      n.b = add(*btw->low);
      n.c = add(*btw->high);
    } else if (const auto* isn = e.as<T::IsNull>()) {
      n.kind = NK::IsNull;
      n.negated = isn->negated;
      n.a = add(*isn->expr);
    } else if (const auto* like = e.as<T::Like>()) {
      // Leaves `n` as Other when the pattern or the escape is not a text literal.
      prepare_like(n, *like);
    }
    nodes_[at] = std::move(n);
    return at;
  }

 private:
  // A LIKE whose pattern is a text literal and whose escape is absent or a text literal.
  void prepare_like(Node& n, const T::Like& like) {
    const auto* p = like.pattern->as<T::Literal>();
    if (p == nullptr || p->literal.kind != ast::Literal::Kind::String ||
        like.pattern->resolved_type.kind() != ResolvedType::Kind::Text) {
      // Returning before `kind` is set is what sends a computed pattern down the general path.
      return;
    }
    std::optional<char32_t> escape;
    std::optional<ExecutorError> escape_error;
    if (like.escape) {
      const auto* e = like.escape->as<T::Literal>();
      if (e == nullptr || e->literal.kind != ast::Literal::Kind::String ||
          like.escape->resolved_type.kind() != ResolvedType::Kind::Text) {
        return;
      }
      auto given = like_escape_of(SqlValue::text(e->literal.text));
      if (!given) {
        // A bad escape does not stop the preparation. It becomes the stored result below, in place
        // of a compiled pattern, and takes precedence over any error in the pattern itself.
        escape_error = std::move(given).error();
      } else {
        // The outer optional tells NULL from a text, the inner one tells no escape from a
        // character. An empty text therefore passes on as no escape.
        escape = **given;  // a text literal is never NULL
      }
    }
    const std::string& text = p->literal.text;
    Result<CompiledPattern, ExecutorError> compiled =
        escape_error ? Result<CompiledPattern, ExecutorError>(unexpected(std::move(*escape_error)))
        : like.kind == ast::LikeKind::Like  ? CompiledPattern::like(text, escape, false)
        : like.kind == ast::LikeKind::ILike ? CompiledPattern::like(text, escape, true)
        : like.kind == ast::LikeKind::Glob  ? CompiledPattern::glob(text)
                                            : CompiledPattern::similar_to(text);
    n.kind = NK::Like;
    n.negated = like.negated;
    // Holds either the program or the error of compiling it; like() checks which one when a row
    // gets that far.
    n.pattern = std::make_shared<const Result<CompiledPattern, ExecutorError>>(std::move(compiled));
    // `n` is the local of the calling add, not an element of the vector, so it stays valid while
    // the subject's nodes are appended.
    n.a = add(*like.expr);
  }

  std::vector<Node>& nodes_;
};

ExecutorError not_boolean(const SqlValue& v) {
  return type_mismatch("Boolean", std::string(v.type_name()));
}

// Evaluates nodes without wrapping every step in a Result: a failure is kept in `error` and
// signalled by a null pointer or Truth::Error.
class Runner {
 public:
  Runner(const std::vector<Node>& nodes, const RowContext& row) : nodes_(nodes), row_(row) {}

  // Set before every null pointer or Truth::Error is returned, so callers dereference it
  // unchecked. It lives in the Runner, which is built per call, and the shared nodes are never
  // written.
  std::optional<ExecutorError> error;

  // The node's value in place (a row value or constant) or in `tmp`; null on failure.
  const SqlValue* ref(uint32_t i, SqlValue& tmp) {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case NK::Constant:
        if (n.error) return fail(*n.error);
        return &n.value;
      case NK::Column:
        if (n.column >= row_.values.size()) {
          return fail(
              ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{n.column})));
        }
        return &row_.values[n.column];
      case NK::Other: {
        auto v = evaluate_expr(*n.expr, row_);
        if (!v) return fail(std::move(v).error());
        tmp = std::move(*v);
        return &tmp;
      }
      default: {
        // Only predicate kinds arrive here. truth() sends constants, columns and Other nodes back
        // to ref, so the two calls cannot loop on the same node.
        const Truth t = truth(i);
        if (t == Truth::Error) return nullptr;
        tmp = t == Truth::Null ? SqlValue::null() : SqlValue::boolean(t == Truth::True);
        return &tmp;
      }
    }
  }

  // truth(0), with a comparison at the root (the usual WHERE) taken without the dispatch.
  Truth root_truth() {
    const Node& n = nodes_[0];
    return n.kind == NK::Compare ? compare(n) : truth(0);
  }

  // The node's truth value; Other for a non-boolean value (only nodes that are not predicates).
  Truth truth(uint32_t i) {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case NK::Compare:
        return compare(n);
      case NK::Between:
        return between(n);
      case NK::And:
      case NK::Or:
        return logic(n);
      case NK::Not: {
        const Truth t = truth(n.a);
        if (t == Truth::Null || t == Truth::Error) return t;
        if (t == Truth::Other) {
          // Truth::Other carries no value, so the operand is read again to name its type in the
          // error.
          SqlValue tmp;
          const SqlValue* v = ref(n.a, tmp);
          if (v == nullptr) return Truth::Error;
          error = not_boolean(*v);
          return Truth::Error;
        }
        return t == Truth::True ? Truth::False : Truth::True;
      }
      case NK::IsNull: {
        SqlValue tmp;
        const SqlValue* v = ref(n.a, tmp);
        if (v == nullptr) return Truth::Error;
        // The inequality acts as an exclusive or: for `x IS NOT NULL` with x NULL it compares true
        // with true and gives False. The answer itself is never NULL.
        return (v->is_null() != n.negated) ? Truth::True : Truth::False;
      }
      case NK::Like:
        return like(n);
      default: {
        SqlValue tmp;
        const SqlValue* v = ref(i, tmp);
        if (v == nullptr) return Truth::Error;
        return truth_of(*v);
      }
    }
  }

 private:
  // Returns a null pointer constant so that ref can record the error and leave in one statement.
  std::nullptr_t fail(ExecutorError e) {
    error = std::move(e);
    return nullptr;
  }

  static Truth truth_of(const SqlValue& v) {
    if (v.is_null()) return Truth::Null;
    if (v.kind() != VK::Boolean) return Truth::Other;
    return v.get<VK::Boolean>() ? Truth::True : Truth::False;
  }

  // The truth of `op` given the sign of a comparison (-1, 0, 1), by table.
  static Truth apply(CompareOp op, int sign) {
    static constexpr Truth F = Truth::False, T = Truth::True;
    static constexpr Truth kTable[6][3] = {{F, T, F}, {T, F, T}, {T, F, F},
                                           {F, F, T}, {T, T, F}, {F, T, T}};
    // Rows follow the declaration order of CompareOp, so reordering that enum would silently
    // change answers. For 3 < 5 the sign is -1, which picks column 0 of the Lt row: True.
    return kTable[static_cast<size_t>(op)][static_cast<size_t>(sign + 1)];
  }

  // Constants and in-range columns without a temporary; null otherwise.
  const SqlValue* peek(uint32_t i) const {
    const Node& n = nodes_[i];
    // A column past the row or a failed constant is not reported here; the null makes the caller
    // go to ref, which records the error.
    if (n.kind == NK::Column && n.column < row_.values.size()) return &row_.values[n.column];
    if (n.kind == NK::Constant && !n.error) return &n.value;
    return nullptr;
  }

  [[gnu::always_inline]] Truth compare(const Node& n) {
    const SqlValue* l = peek(n.a);
    const SqlValue* r = peek(n.b);
    // The common case ends here, before any temporary SqlValue is constructed.
    if (l != nullptr && r != nullptr) return compare_values(n.op, *l, *r);
    SqlValue lt, rt;
    // Left goes before right, so when both operands fail the left one's error is returned.
    l = ref(n.a, lt);
    if (l == nullptr) return Truth::Error;
    r = ref(n.b, rt);
    if (r == nullptr) return Truth::Error;
    return compare_values(n.op, *l, *r);
  }

  // As the general BETWEEN: the value and the low bound, then their comparison, then the high
  // bound and its comparison, each failure ending it there; the value is evaluated once.
  Truth between(const Node& n) {
    SqlValue vt, lt, ht;
    const SqlValue* v = peek(n.a);
    if (v == nullptr) v = ref(n.a, vt);
    if (v == nullptr) return Truth::Error;
    const SqlValue* lo = peek(n.b);
    if (lo == nullptr) lo = ref(n.b, lt);
    if (lo == nullptr) return Truth::Error;
    const Truth above = compare_values(CompareOp::GtEq, *v, *lo);
    if (above == Truth::Error) return above;
    // The high bound is evaluated even when the low comparison is already False, so an error in it
    // still surfaces.
    const SqlValue* hi = peek(n.c);
    if (hi == nullptr) hi = ref(n.c, ht);
    if (hi == nullptr) return Truth::Error;
    const Truth below = compare_values(CompareOp::LtEq, *v, *hi);
    if (below == Truth::Error) return below;
    if (above == Truth::Other || below == Truth::Other) {
      // Not reached: a comparison is Boolean or NULL. The general form decides.
      auto whole = evaluate_expr(*n.expr, row_);
      if (!whole) {
        error = std::move(whole).error();
        return Truth::Error;
      }
      return truth_of(*whole);
    }
    // NULL does not always win: for 5 BETWEEN NULL AND 3, `above` is Null and `below` is False,
    // which gives False, and NOT BETWEEN gives True. Only a Null result is left as it is by the
    // negation.
    const Truth t = kAnd[static_cast<size_t>(above)][static_cast<size_t>(below)];
    if (!n.negated || t == Truth::Null) return t;
    return t == Truth::True ? Truth::False : Truth::True;
  }

  // Orders two values of the same common kind in place and leaves every other pairing, NaN
  // included, to evaluate_comparison.
  [[gnu::always_inline]] Truth compare_values(CompareOp op, const SqlValue& l, const SqlValue& r) {
    const VK kl = l.kind(), kr = r.kind();
    int c;
    if (kl == VK::Null || kr == VK::Null) return Truth::Null;
    if (kl == VK::Integer && kr == VK::Integer) {
      const int32_t x = l.get<VK::Integer>(), y = r.get<VK::Integer>();
      // Built from two comparisons because x - y could overflow for distant values, and because
      // apply needs exactly -1, 0 or 1.
      c = (x > y) - (x < y);
    } else if (kl == VK::Double && kr == VK::Double && l.get<VK::Double>() == l.get<VK::Double>() &&
               r.get<VK::Double>() == r.get<VK::Double>()) {
      // Both are known not to be NaN: the self-comparisons above fail for it. A NaN let in here
      // would be neither greater nor less, giving sign 0 and passing for equal.
      const double x = l.get<VK::Double>(), y = r.get<VK::Double>();
      c = (x > y) - (x < y);
    } else if (kl == VK::Text && kr == VK::Text) {
      // compare may return any magnitude, so it is reduced to its sign before it indexes the
      // table.
      const int k = l.get<VK::Text>().compare(r.get<VK::Text>());
      c = (k > 0) - (k < 0);
    } else {
      auto v = evaluate_comparison(l, r, op);
      if (!v) {
        error = std::move(v).error();
        return Truth::Error;
      }
      return truth_of(*v);
    }
    return apply(op, c);
  }

  // Comparisons, the usual operands of AND and OR, without the dispatch of truth().
  Truth operand_truth(uint32_t i) {
    const Node& n = nodes_[i];
    return n.kind == NK::Compare ? compare(n) : truth(i);
  }

  Truth logic(const Node& n) {
    // Both operands are always evaluated, left first.
    const Truth l = operand_truth(n.a);
    if (l == Truth::Error) return l;
    const Truth r = operand_truth(n.b);
    if (r == Truth::Error) return r;
    if (l == Truth::Other || r == Truth::Other) {
      // A non-boolean operand: the operator's own rule decides (FALSE AND 5 is FALSE).
      SqlValue lt, rt;
      // The truth values have lost the operands' actual values, so both are fetched again for the
      // general operator.
      const SqlValue* lv = ref(n.a, lt);
      if (lv == nullptr) return Truth::Error;
      const SqlValue* rv = ref(n.b, rt);
      if (rv == nullptr) return Truth::Error;
      auto v = evaluate_binary_op(n.kind == NK::And ? Op::And : Op::Or, *lv, *rv);
      if (!v) {
        error = std::move(v).error();
        return Truth::Error;
      }
      return truth_of(*v);
    }
    static constexpr Truth kOr[3][3] = {{Truth::False, Truth::True, Truth::Null},
                                        {Truth::True, Truth::True, Truth::True},
                                        {Truth::Null, Truth::True, Truth::Null}};
    // Other and Error have been dealt with above, so both indices lie in 0 to 2. The tables depend
    // on Truth declaring False, True, Null first: NULL OR TRUE reads kOr[2][1], True.
    const auto x = static_cast<size_t>(l), y = static_cast<size_t>(r);
    return n.kind == NK::And ? kAnd[x][y] : kOr[x][y];
  }

  // The order of the checks decides the outcome: a NULL subject gives NULL even if the pattern
  // failed to compile, and a non-text subject is reported ahead of the pattern's error.
  Truth like(const Node& n) {
    SqlValue tmp;
    const SqlValue* s = peek(n.a);
    if (s == nullptr) s = ref(n.a, tmp);
    if (s == nullptr) return Truth::Error;
    if (s->is_null()) return Truth::Null;
    if (s->kind() != VK::Text) {
      error = type_mismatch("Text", "non-text pattern operand");
      return Truth::Error;
    }
    if (!*n.pattern) {
      error = n.pattern->error();
      return Truth::Error;
    }
    const bool m = (*n.pattern)->matches(s->get<VK::Text>());
    return (m != n.negated) ? Truth::True : Truth::False;
  }

  // Three-valued tables indexed by False, True, Null: no branch on the data.
  static constexpr Truth kAnd[3][3] = {{Truth::False, Truth::False, Truth::False},
                                       {Truth::False, Truth::True, Truth::Null},
                                       {Truth::False, Truth::Null, Truth::Null}};

  const std::vector<Node>& nodes_;
  const RowContext& row_;
};

}  // namespace
}  // namespace prepared

PreparedExpr::PreparedExpr(const TypedExpr& expr) {
  prepared::Builder b(nodes_);
  b.add(expr);
  // The terms must cover the whole expression. If any part has no quick form, those already added
  // are dropped, since keeping them would let quick_keeps ignore the rest of the condition.
  if (!add_quick_terms(0)) quick_count_ = 0;
}

// Flattens nested ANDs into one list whose terms must all hold. OR, NOT and NOT BETWEEN cannot be
// stated that way and are refused.
bool PreparedExpr::add_quick_terms(uint32_t i) {
  const Node& n = nodes_[i];
  switch (n.kind) {
    case Node::Kind::Compare:
      return add_quick_term(n.op, n.a, n.b);
    case Node::Kind::Between:
      // Its value is read twice here; a column or a constant reads the same both times.
      return !n.negated && add_quick_term(CompareOp::GtEq, n.a, n.b) &&
             add_quick_term(CompareOp::LtEq, n.a, n.c);
    case Node::Kind::And:
      return add_quick_terms(n.a) && add_quick_terms(n.b);
    default:
      return false;
  }
}

bool PreparedExpr::add_quick_term(CompareOp op, uint32_t left, uint32_t right) {
  // A BETWEEN uses two places, so `a BETWEEN 1 AND 9 AND b = 2` takes three of the four. One term
  // too many gives up the quick form altogether.
  if (quick_count_ == kMaxQuickTerms) return false;
  QuickCompare q;
  q.op = op;
  const uint32_t operands[2] = {left, right};
  for (size_t i = 0; i < 2; ++i) {
    const Node& n = nodes_[operands[i]];
    if (n.kind == Node::Kind::Column) {
      // The index is not checked here, as no row is known yet; quick_term compares it with the
      // row's size.
      q.is_column[i] = true;
      q.column[i] = n.column;
      continue;
    }
    // A constant of another kind (or one that failed) is left to the general path.
    const SqlValueKind k = n.value.kind();
    if (n.kind != Node::Kind::Constant || n.error ||
        (k != SqlValueKind::Null && k != SqlValueKind::Integer && k != SqlValueKind::BigInt &&
         k != SqlValueKind::Float && k != SqlValueKind::Double)) {
      return false;
    }
    q.constant[i] = n.value;
  }
  for (uint8_t side = 0; side < 2; ++side) {
    const SqlValue& c = q.constant[1 - side];
    // The shortcut needs one column against one constant. Two columns or two constants remain
    // valid terms and go through quick_compare.
    if (!q.is_column[side] || q.is_column[1 - side]) continue;
    if (c.kind() == SqlValueKind::Integer || c.kind() == SqlValueKind::BigInt) {
      q.int_column = true;
      q.int_constant = c.kind() == SqlValueKind::Integer ? c.get<SqlValueKind::Integer>()
                                                         : c.get<SqlValueKind::BigInt>();
    } else if (c.kind() == SqlValueKind::Double) {
      const double y = c.get<SqlValueKind::Double>();
      // NaN has no sign to look up, so the term stays without the shortcut and quick_compare
      // answers -1 for it against a number.
      if (y != y) continue;
      q.double_column = true;
      q.double_constant = y;
    } else {
      // NULL and FLOAT constants also stay with quick_compare.
      continue;
    }
    q.column_side = side;
    // With the column on the right the sign of the comparison is the other way round.
    for (size_t s = 0; s < 3; ++s) {
      // For `5 < a` the column is on side 1, so the Lt row {1, 0, 0} is stored reversed as {0, 0,
      // 1}. With a = 7 the sign of 7 - 5 is 1, which reads the last entry and keeps the row.
      q.by_sign[s] = kQuickTable[static_cast<size_t>(q.op)][side == 0 ? s : 2 - s];
    }
  }
  quick_[quick_count_++] = std::move(q);
  return true;
}

// Defaulted here because the header only declares Node, and destroying or moving the node vector
// needs the complete type.
PreparedExpr::~PreparedExpr() = default;
PreparedExpr::PreparedExpr(PreparedExpr&&) noexcept = default;
PreparedExpr& PreparedExpr::operator=(PreparedExpr&&) noexcept = default;

Result<SqlValue, ExecutorError> PreparedExpr::evaluate(const RowContext& row) const {
  prepared::Runner r(nodes_, row);
  SqlValue tmp;
  const SqlValue* v = r.ref(0, tmp);
  if (v == nullptr) return unexpected(std::move(*r.error));
  // A result in `tmp` can be moved out. Otherwise `v` points into the row or the prepared
  // constants, which must stay intact, so it is copied.
  return v == &tmp ? std::move(tmp) : *v;
}

Result<bool, ExecutorError> PreparedExpr::evaluate_predicate(const RowContext& row) const {
  prepared::Runner r(nodes_, row);
  const prepared::Truth t = r.truth(0);
  if (t == prepared::Truth::Error) return unexpected(std::move(*r.error));
  if (t == prepared::Truth::Other) {
    SqlValue tmp;
    // Evaluates the root once more, just to name the offending type in the error.
    const SqlValue* v = r.ref(0, tmp);
    if (v == nullptr) return unexpected(std::move(*r.error));
    return unexpected(type_mismatch("Boolean", std::string(v->type_name())));
  }
  return t == prepared::Truth::True;
}

Result<bool, ExecutorError> PreparedExpr::evaluate_keeps(const RowContext& row) const {
  prepared::Runner r(nodes_, row);
  const prepared::Truth t = r.root_truth();
  if (t == prepared::Truth::Error) return unexpected(std::move(*r.error));
  // Truth::Other compares unequal to True, so a non-boolean value drops the row without the type
  // error evaluate_predicate would return.
  return t == prepared::Truth::True;
}

}  // namespace morvel::sql
