#include "sql/executor/query/subquery_eval.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/calendar.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/query_plan.h"
#include "sql/executor/query/subquery_invariance.h"
#include "sql/executor/query/subquery_probe.h"
#include "sql/executor/query/subquery_tests.h"
#include "sql/functions/binary_op.h"
#include "sql/functions/comparison.h"
#include "sql/planner/function_names.h"

namespace morvel::sql {

// How an expression around subquery operands orders their evaluation. Outside the anonymous
// namespace: SubqueryExpr::Node, which has external linkage, holds one.
enum class SubqueryOperandOrder : uint8_t {
  All,       // every operand, left to right
  AndOr,     // the right operand only when the left does not decide
  Coalesce,  // operands up to the first that is not NULL (coalesce, ifnull)
  Iif,       // the condition, then the branch it picks
};

namespace {

using K = TypedExprKind;
using Order = SubqueryOperandOrder;

}  // namespace

struct SubqueryExpr::Node {
  // A subquery's rows kept for the operator's later evaluations, with what IN needs to answer
  // without walking them: the one kind of the non-NULL first values and the set of those
  // values, usable when that kind's equality is equality of the stored value.
  struct KeptRows {
    ResultSet rows;
    bool reused = false;   // served a second evaluation: worth a set for IN
    bool indexed = false;  // the members below are built
    bool any_row = false;  // a row with a value exists
    bool any_null = false;
    std::optional<SqlValueKind> kind;  // none: no non-NULL value
    bool mixed = false;                // kinds differ, or one needs the walk: no set
    std::unordered_set<std::string> members;
  };

  enum class Op : uint8_t { Plain, Scalar, In, Exists, Quantified, Case, Around };
  Op op = Op::Plain;
  const TypedExpr* expr = nullptr;
  // Plain: over `expr`; Around: over `around`, built for rows of `width` values.
  std::unique_ptr<PreparedExpr> prepared;
  // Around: a copy of `expr` whose operands in `operands` are column references (`slots`) to
  // the values after the row's own.
  std::unique_ptr<TypedExpr> around;
  std::vector<TypedExpr*> slots;
  size_t width = SIZE_MAX;
  Order order = Order::All;
  bool is_and = false;
  // Around: one per slot. In, Quantified: the tested expression. Case: the operand when there is
  // one, then each branch's when and then, then the else when there is one.
  std::vector<Node> operands;
  bool case_operand = false;
  bool case_else = false;
  // Scalar, In, Exists, Quantified: whether the subquery's rows can be reused (decided at its
  // first run), and then those rows.
  enum class Reuse : uint8_t { Unknown, No, Yes };
  Reuse reuse = Reuse::Unknown;
  std::unique_ptr<KeptRows> kept;
  // A subquery that is not reused: from its second run, the hashed rows of the table it filters
  // by an outer value, when it has that shape.
  uint8_t runs = 0;
  std::unique_ptr<CorrelatedProbe> probe;
};

namespace {

using Node = SubqueryExpr::Node;

// The direct operands of an expression the evaluator runs, in its evaluation order. `E` is
// TypedExpr or const TypedExpr, so the original and its copy list their operands alike.
template <class E, class F>
void for_each_operand(E& e, F&& f) {
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        auto box = [&](auto& b) {
          if (b) f(*b);
        };
        if constexpr (std::is_same_v<N, K::BinaryOp>) {
          box(n.left);
          box(n.right);
        } else if constexpr (std::is_same_v<N, K::UnaryOp>) {
          box(n.operand);
        } else if constexpr (std::is_same_v<N, K::FunctionCall>) {
          for (auto& a : n.args) f(a);
        } else if constexpr (std::is_same_v<N, K::Cast> || std::is_same_v<N, K::TryCast> ||
                             std::is_same_v<N, K::IsNull>) {
          box(n.expr);
        } else if constexpr (std::is_same_v<N, K::Between>) {
          box(n.expr);
          box(n.low);
          box(n.high);
        } else if constexpr (std::is_same_v<N, K::Like>) {
          box(n.expr);
          box(n.pattern);
          box(n.escape);
        } else if constexpr (std::is_same_v<N, K::InList>) {
          box(n.expr);
          for (auto& a : n.list) f(a);
        }
      },
      e.kind.value);
}

Order order_of(const TypedExpr& e, bool& is_and) {
  if (const auto* b = e.as<K::BinaryOp>()) {
    if (b->op == ast::BinaryOperator::And || b->op == ast::BinaryOperator::Or) {
      is_and = b->op == ast::BinaryOperator::And;
      return Order::AndOr;
    }
  }
  if (const auto* c = e.as<K::FunctionCall>()) {
    const std::string name = ascii_lower(c->name);
    if (name == "coalesce" || name == "ifnull") return Order::Coalesce;
    if (name == "iif") return Order::Iif;
  }
  return Order::All;
}

// The nodes that hold a subquery at or below them, found in one pass so that preparing costs
// what the expression's size does, however deep the subquery sits.
using SubqueryNodes = std::unordered_set<const TypedExpr*>;

bool mark_subqueries(const TypedExpr& e, SubqueryNodes& marked) {
  bool found = false;
  const auto visit = [&](const TypedExpr& o) { found = mark_subqueries(o, marked) || found; };
  if (const auto* in = e.as<K::InSubquery>()) {
    visit(*in->expr);
    found = true;
  } else if (const auto* q = e.as<K::Quantified>()) {
    visit(*q->expr);
    found = true;
  } else if (e.as<K::ScalarSubquery>() || e.as<K::Exists>()) {
    found = true;
  } else if (const auto* c = e.as<K::Case>()) {
    if (c->operand) visit(*c->operand);
    for (const TypedCaseWhen& b : c->branches) {
      visit(b.when);
      visit(b.then);
    }
    if (c->else_expr) visit(*c->else_expr);
  } else {
    for_each_operand(e, visit);
  }
  if (found) marked.insert(&e);
  return found;
}

// A copy of `e` whose operands at the positions `slot` marks are column references to be
// placed later; the other operands are copied whole (none holds a subquery).
TypedExpr copy_around(const TypedExpr& e, const std::vector<bool>& slot) {
  size_t at = 0;
  const auto one = [&](const TypedExpr& o) -> TypedExpr {
    if (slot[at++])
      return TypedExpr{TypedExprKind{K::ColumnRef{"", "", 0}}, o.resolved_type, o.span};
    return o;
  };
  const auto box = [&](const TypedExprBox& b) {
    return b ? TypedExprBox(one(*b)) : TypedExprBox();
  };
  const auto list = [&](const std::vector<TypedExpr>& v) {
    std::vector<TypedExpr> out;
    out.reserve(v.size());
    for (const TypedExpr& o : v) out.push_back(one(o));
    return out;
  };
  TypedExprKind::Value value = std::visit(
      [&](const auto& n) -> TypedExprKind::Value {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, K::BinaryOp>) {
          TypedExprBox left = box(n.left);
          return K::BinaryOp{std::move(left), n.op, box(n.right)};
        } else if constexpr (std::is_same_v<N, K::UnaryOp>) {
          return K::UnaryOp{n.op, box(n.operand)};
        } else if constexpr (std::is_same_v<N, K::FunctionCall>) {
          return K::FunctionCall{n.name,   list(n.args), n.distinct, n.star,
                                 n.filter, n.order_by,   n.over};
        } else if constexpr (std::is_same_v<N, K::Cast>) {
          return K::Cast{box(n.expr), n.target_type};
        } else if constexpr (std::is_same_v<N, K::TryCast>) {
          return K::TryCast{box(n.expr), n.target_type};
        } else if constexpr (std::is_same_v<N, K::IsNull>) {
          return K::IsNull{box(n.expr), n.negated};
        } else if constexpr (std::is_same_v<N, K::Between>) {
          TypedExprBox x = box(n.expr);
          TypedExprBox low = box(n.low);
          return K::Between{std::move(x), std::move(low), box(n.high), n.negated};
        } else if constexpr (std::is_same_v<N, K::Like>) {
          TypedExprBox x = box(n.expr);
          TypedExprBox pattern = box(n.pattern);
          return K::Like{std::move(x), std::move(pattern), box(n.escape), n.negated, n.kind};
        } else if constexpr (std::is_same_v<N, K::InList>) {
          TypedExprBox x = box(n.expr);
          return K::InList{std::move(x), list(n.list), n.negated};
        } else {
          return n;  // no operands
        }
      },
      e.kind.value);
  return TypedExpr{TypedExprKind{std::move(value)}, e.resolved_type, e.span};
}

Node compile(const TypedExpr& e, const SubqueryNodes& marked) {
  Node node;
  node.expr = &e;
  if (!marked.contains(&e)) {
    node.prepared = std::make_unique<PreparedExpr>(e);
    return node;
  }
  if (e.as<K::ScalarSubquery>()) {
    node.op = Node::Op::Scalar;
  } else if (e.as<K::Exists>()) {
    node.op = Node::Op::Exists;
  } else if (const auto* in = e.as<K::InSubquery>()) {
    node.op = Node::Op::In;
    node.operands.push_back(compile(*in->expr, marked));
  } else if (const auto* q = e.as<K::Quantified>()) {
    node.op = Node::Op::Quantified;
    node.operands.push_back(compile(*q->expr, marked));
  } else if (const auto* c = e.as<K::Case>()) {
    node.op = Node::Op::Case;
    node.case_operand = c->operand.has_value();
    node.case_else = c->else_expr.has_value();
    if (c->operand) node.operands.push_back(compile(*c->operand, marked));
    for (const TypedCaseWhen& b : c->branches) {
      node.operands.push_back(compile(b.when, marked));
      node.operands.push_back(compile(b.then, marked));
    }
    if (c->else_expr) node.operands.push_back(compile(*c->else_expr, marked));
  } else {
    node.op = Node::Op::Around;
    node.order = order_of(e, node.is_and);
    // Every operand of an ordered kind goes through a slot, so its order decides what runs;
    // elsewhere only the operands that hold a subquery do.
    std::vector<const TypedExpr*> originals;
    for_each_operand(e, [&](const TypedExpr& o) { originals.push_back(&o); });
    std::vector<bool> slot(originals.size());
    for (size_t i = 0; i < originals.size(); ++i) {
      slot[i] = node.order != Order::All || marked.contains(originals[i]);
      if (slot[i]) node.operands.push_back(compile(*originals[i], marked));
    }
    node.around = std::make_unique<TypedExpr>(copy_around(e, slot));
    size_t i = 0;
    for_each_operand(*node.around, [&](TypedExpr& o) {
      if (slot[i++]) node.slots.push_back(&o);
    });
  }
  return node;
}

Node compile_root(const TypedExpr& e) {
  SubqueryNodes marked;
  mark_subqueries(e, marked);
  return compile(e, marked);
}

ExecutorError scalar_error(std::string reason) {
  return ExecutorError::InvalidOperation{"execute_scalar_subquery", std::move(reason)};
}

ExecutorError not_boolean(const SqlValue& v) {
  return ExecutorError(
      EvaluationError::TypeMismatch{"Boolean", std::string(sql_value_type_name(v.kind()))});
}

Result<SqlValue, ExecutorError> quantified_over_rows(const SqlValue& left, ast::BinaryOperator op,
                                                     ast::Quantifier quantifier,
                                                     const ResultSet& rs);

// Runs a copy of `plan` to completion with `row` as its outer row and no working tables.
Result<ResultSet, ExecutorError> run_subquery(const QueryContext& ctx, const LogicalPlan& plan,
                                              std::span<const SqlValue> row) {
  const Row outer{std::vector<SqlValue>(row.begin(), row.end()), 0};
  return execute_query(LogicalPlan(plan), ctx, &outer, WorkingTables{});
}

// The value as a set member: kinds whose equality (Eq) is equality of the stored value; none
// for the others (numbers of different kinds, doubles, decimals, nested values), which walk.
std::optional<std::string> member_key(const SqlValue& v) {
  using VK = SqlValueKind;
  const auto bits = [](auto x) {
    std::string out(sizeof(x), '\0');
    std::memcpy(out.data(), &x, sizeof(x));
    return out;
  };
  switch (v.kind()) {
    case VK::Integer:
      return bits(v.get<VK::Integer>());
    case VK::BigInt:
      return bits(v.get<VK::BigInt>());
    case VK::Boolean:
      return bits(v.get<VK::Boolean>());
    case VK::Timestamp:
      return bits(v.get<VK::Timestamp>());
    case VK::Date:
      return bits(v.get<VK::Date>());
    case VK::Time:
      return bits(v.get<VK::Time>());
    case VK::Text:
      return v.get<VK::Text>();
    case VK::Blob: {
      const auto& b = v.get<VK::Blob>();
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    default:
      return std::nullopt;
  }
}

void index_rows(Node::KeptRows& k) {
  k.indexed = true;
  for (const std::vector<SqlValue>& r : k.rows.rows) {
    if (r.empty()) continue;
    k.any_row = true;
    if (r[0].is_null()) {
      k.any_null = true;
      continue;
    }
    if (k.mixed) continue;
    std::optional<std::string> key = member_key(r[0]);
    if (!key || (k.kind && *k.kind != r[0].kind())) {
      k.mixed = true;
      k.members.clear();
      continue;
    }
    k.kind = r[0].kind();
    k.members.insert(std::move(*key));
  }
}

bool is_true(const SqlValue& v) {
  const bool* b = v.get_if<SqlValueKind::Boolean>();
  return b && *b;
}

class Evaluator {
 public:
  Evaluator(const QueryContext& ctx, const RowContext& row) : ctx_(ctx), row_(row) {}

  Result<SqlValue, ExecutorError> eval(Node& n) {
    switch (n.op) {
      case Node::Op::Plain:
        return n.prepared->evaluate(row_);
      case Node::Op::Scalar:
        return scalar(n);
      case Node::Op::In:
        return in_subquery(n);
      case Node::Op::Exists: {
        const auto& e = *n.expr->as<K::Exists>();
        const ResultSet* rs = MORVEL_TRY(rows(n, *e.subquery));
        return SqlValue::boolean(rs->rows.empty() == e.negated);
      }
      case Node::Op::Quantified: {
        const auto& q = *n.expr->as<K::Quantified>();
        const SqlValue left = MORVEL_TRY(eval(n.operands[0]));
        const ResultSet* rs = MORVEL_TRY(rows(n, *q.subquery));
        return quantified_over_rows(left, q.op, q.quantifier, *rs);
      }
      case Node::Op::Case:
        return case_expr(n);
      case Node::Op::Around:
        return around(n);
    }
    return SqlValue::null();
  }

 private:
  // The subquery's rows for this evaluation: run afresh, or, when it reads nothing of the row
  // and calls nothing volatile, run once and kept for the operator's later rows. A failed run
  // keeps nothing, so the next evaluation runs (and fails) again.
  Result<const ResultSet*, ExecutorError> rows(Node& n, const LogicalPlan& plan) {
    if (n.kept) {
      n.kept->reused = true;
      return &n.kept->rows;
    }
    if (n.reuse == Node::Reuse::Unknown) {
      n.reuse = subquery_is_invariant(plan, ctx_) ? Node::Reuse::Yes : Node::Reuse::No;
    }
    if (n.reuse == Node::Reuse::No && n.runs < 2 && ++n.runs == 2) {
      // A second run: the operator runs it for many rows, worth reading the table once.
      std::unique_ptr<CorrelatedProbe> built =
          MORVEL_TRY(CorrelatedProbe::build(plan, ctx_, row_.values));
      n.probe = std::move(built);
    }
    if (n.probe) {
      ResultSet probed = MORVEL_TRY(n.probe->run(ctx_, row_.values));
      fresh_ = std::move(probed);
      return &fresh_;
    }
    ResultSet rs = MORVEL_TRY(run_subquery(ctx_, plan, row_.values));
    if (n.reuse == Node::Reuse::Yes) {
      n.kept = std::make_unique<Node::KeptRows>();
      n.kept->rows = std::move(rs);
      return &n.kept->rows;
    }
    fresh_ = std::move(rs);
    return &fresh_;
  }

  Result<SqlValue, ExecutorError> scalar(Node& n) {
    const auto& s = *n.expr->as<K::ScalarSubquery>();
    const ResultSet* rs = MORVEL_TRY(rows(n, *s.subquery));
    if (rs->rows.empty()) return SqlValue::null();
    if (rs->rows.size() > 1) {
      return unexpected(scalar_error("scalar subquery returned multiple rows"));
    }
    if (rs->rows[0].size() != 1) {
      return unexpected(
          scalar_error(fmt::format("scalar subquery returned {} columns", rs->rows[0].size())));
    }
    if (rs == &fresh_) return std::move(fresh_.rows[0][0]);
    return rs->rows[0][0];
  }

  Result<SqlValue, ExecutorError> in_subquery(Node& n) {
    const auto& in = *n.expr->as<K::InSubquery>();
    const SqlValue tested = MORVEL_TRY(eval(n.operands[0]));
    const ResultSet* rs = MORVEL_TRY(rows(n, *in.subquery));
    if (n.kept && n.kept->reused) {
      // Kept rows answer from their set when the walk could meet no comparison error and no
      // equal value of another kind: the same answer the walk gives.
      Node::KeptRows& k = *n.kept;
      if (!k.indexed) index_rows(k);
      if (tested.is_null()) {
        if (k.any_row) return SqlValue::null();
        return SqlValue::boolean(in.negated);
      }
      if (!k.mixed && (!k.kind || *k.kind == tested.kind())) {
        if (std::optional<std::string> key = member_key(tested)) {
          if (k.members.contains(*key)) return SqlValue::boolean(!in.negated);
          if (k.any_null) return SqlValue::null();
          return SqlValue::boolean(in.negated);
        }
      }
    }
    bool saw_null = false;
    for (const std::vector<SqlValue>& r : rs->rows) {
      if (r.empty()) continue;
      if (tested.is_null() || r[0].is_null()) {
        saw_null = true;
        continue;
      }
      const bool equal = MORVEL_TRY(compare_with_operator(ast::BinaryOperator::Eq, tested, r[0]));
      if (equal) return SqlValue::boolean(!in.negated);
    }
    if (saw_null) return SqlValue::null();
    return SqlValue::boolean(in.negated);
  }

  Result<SqlValue, ExecutorError> case_expr(Node& n) {
    size_t at = 0;
    SqlValue operand;
    if (n.case_operand) operand = MORVEL_TRY(eval(n.operands[at++]));
    const size_t branches_end = n.operands.size() - (n.case_else ? 1 : 0);
    for (; at < branches_end; at += 2) {
      SqlValue test = MORVEL_TRY(eval(n.operands[at]));
      if (n.case_operand) test = MORVEL_TRY(evaluate_comparison(operand, test, CompareOp::Eq));
      if (is_true(test)) return eval(n.operands[at + 1]);
    }
    if (n.case_else) return eval(n.operands.back());
    return SqlValue::null();
  }

  Result<SqlValue, ExecutorError> around(Node& n) {
    const size_t width = row_.values.size();
    if (n.width != width) {
      for (size_t k = 0; k < n.slots.size(); ++k) {
        n.slots[k]->template as<K::ColumnRef>()->column_index = width + k;
      }
      n.prepared = std::make_unique<PreparedExpr>(*n.around);
      n.width = width;
    }
    std::vector<SqlValue> values(row_.values.begin(), row_.values.end());
    values.resize(width + n.slots.size());
    SqlValue* slot = values.data() + width;
    switch (n.order) {
      case Order::All:
        for (size_t k = 0; k < n.operands.size(); ++k) {
          SqlValue v = MORVEL_TRY(eval(n.operands[k]));
          slot[k] = std::move(v);
        }
        break;
      case Order::AndOr: {
        SqlValue left = MORVEL_TRY(eval(n.operands[0]));
        // FALSE decides AND and TRUE decides OR; the right side is then never evaluated.
        if (const bool* b = left.get_if<SqlValueKind::Boolean>(); b && *b != n.is_and) {
          return SqlValue::boolean(*b);
        }
        slot[0] = std::move(left);
        SqlValue right = MORVEL_TRY(eval(n.operands[1]));
        slot[1] = std::move(right);
        break;
      }
      case Order::Coalesce:
        for (size_t k = 0; k < n.operands.size(); ++k) {
          SqlValue v = MORVEL_TRY(eval(n.operands[k]));
          slot[k] = std::move(v);
          if (!slot[k].is_null()) break;
        }
        break;
      case Order::Iif:
        if (!n.operands.empty()) {
          SqlValue cond = MORVEL_TRY(eval(n.operands[0]));
          const size_t chosen = is_true(cond) ? 1 : 2;
          slot[0] = std::move(cond);
          if (chosen < n.operands.size()) {
            SqlValue v = MORVEL_TRY(eval(n.operands[chosen]));
            slot[chosen] = std::move(v);
          }
        }
        break;
    }
    const RowContext inner{values, row_.statement_time};
    return n.prepared->evaluate(inner);
  }

  const QueryContext& ctx_;
  const RowContext& row_;
  ResultSet fresh_;  // the last subquery run that is not kept
};

}  // namespace

SubqueryExpr::SubqueryExpr(const TypedExpr& expr, const QueryContext& ctx)
    : root_(std::make_unique<Node>(compile_root(expr))), ctx_(&ctx) {}
SubqueryExpr::~SubqueryExpr() = default;
SubqueryExpr::SubqueryExpr(SubqueryExpr&&) noexcept = default;
SubqueryExpr& SubqueryExpr::operator=(SubqueryExpr&&) noexcept = default;

bool SubqueryExpr::has_subquery() const { return root_->op != Node::Op::Plain; }

Result<SqlValue, ExecutorError> SubqueryExpr::evaluate(const RowContext& row) {
  if (root_->op == Node::Op::Plain) return root_->prepared->evaluate(row);
  Evaluator e(*ctx_, row);
  return e.eval(*root_);
}

Result<SqlValue, ExecutorError> evaluate_with_subqueries(const QueryContext& ctx,
                                                         const TypedExpr& expr,
                                                         std::span<const SqlValue> row) {
  SubqueryExpr prepared(expr, ctx);
  return prepared.evaluate(RowContext{row, current_statement_time()});
}

Result<SqlValue, ExecutorError> evaluate_quantified_comparison(
    const QueryContext& ctx, const SqlValue& left, ast::BinaryOperator op,
    ast::Quantifier quantifier, const LogicalPlan& subquery, std::span<const SqlValue> row) {
  const ResultSet rs = MORVEL_TRY(run_subquery(ctx, subquery, row));
  return quantified_over_rows(left, op, quantifier, rs);
}

namespace {

Result<SqlValue, ExecutorError> quantified_over_rows(const SqlValue& left, ast::BinaryOperator op,
                                                     ast::Quantifier quantifier,
                                                     const ResultSet& rs) {
  const bool all = quantifier == ast::Quantifier::All;
  bool saw_null = false;
  for (const std::vector<SqlValue>& r : rs.rows) {
    if (r.empty()) continue;
    const SqlValue c = MORVEL_TRY(evaluate_binary_op(op, left, r[0]));
    if (c.is_null()) {
      saw_null = true;
      continue;
    }
    const bool* b = c.get_if<SqlValueKind::Boolean>();
    if (!b) return unexpected(not_boolean(c));
    // ALL is decided by a FALSE, ANY by a TRUE.
    if (*b != all) return SqlValue::boolean(*b);
  }
  if (saw_null) return SqlValue::null();
  return SqlValue::boolean(all);
}

}  // namespace

}  // namespace morvel::sql
