#include "sql/planner/aggregate/grouping_rewrite.h"

#include "sql/planner/aggregate/typed_child_rewrite.h"
#include "sql/planner/function_names.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql {
namespace {

using Kind = TypedExprKind;

constexpr std::string_view kLiteralKeyTable = "__literal__";

PlannerError grouping_invalid(const char* message) {
  return PlannerError::InvalidExpression{message};
}

TypedExpr grouping_node(Kind::Value value, ast::Span span) {
  TypedExpr out;
  out.kind.value = std::move(value);
  out.resolved_type = ResolvedType::big_int();
  out.span = span;
  return out;
}

TypedExpr grouping_number(uint64_t v, ast::Span span) {
  ast::Literal lit;
  lit.kind = ast::Literal::Kind::Number;
  lit.text = std::to_string(v);
  return grouping_node(Kind::Literal{std::move(lit)}, span);
}

TypedExpr grouping_binary(TypedExpr left, ast::BinaryOperator op, TypedExpr right, ast::Span span) {
  Kind::BinaryOp b;
  b.left = TypedExprBox(std::move(left));
  b.op = op;
  b.right = TypedExprBox(std::move(right));
  return grouping_node(std::move(b), span);
}

bool grouping_in_list(const std::vector<TypedExpr>& list) {
  for (const auto& e : list) {
    if (typed_expr_contains_grouping(e)) return true;
  }
  return false;
}

bool grouping_in_sorts(const std::vector<SortExpr>& list) {
  for (const auto& s : list) {
    if (typed_expr_contains_grouping(s.expr)) return true;
  }
  return false;
}

bool grouping_in_box(const TypedExprBox& b) { return b && typed_expr_contains_grouping(*b); }

Result<TypedExpr, PlannerError> rewrite_grouping_call(const std::vector<TypedExpr>& args,
                                                      const GroupKeyIndex& index, ast::Span span) {
  const size_t n = args.size();
  if (n == 0) return unexpected(grouping_invalid("GROUPING requires at least one argument"));
  if (n > 63) return unexpected(grouping_invalid("GROUPING accepts at most 63 arguments"));
  std::vector<size_t> positions;
  positions.reserve(n);
  for (const auto& a : args) {
    const auto it = index.positions.find(typed_expr_kind_debug_text(a));
    if (it == index.positions.end()) {
      return unexpected(
          grouping_invalid("arguments to GROUPING must be grouping expressions of the query"));
    }
    positions.push_back(it->second);
  }
  if (!index.grouping_sets) return grouping_number(0, span);
  const size_t k = index.key_count;
  TypedExpr sum;
  for (size_t j = 0; j < n; ++j) {
    TypedExpr id = grouping_node(
        Kind::ColumnRef{kAggregateOutputTable, kGroupingIdColumn, index.grouping_id_position},
        span);
    const uint64_t divisor = uint64_t{1} << (k - 1 - positions[j]);
    TypedExpr term = grouping_binary(grouping_binary(std::move(id), ast::BinaryOperator::Div,
                                                     grouping_number(divisor, span), span),
                                     ast::BinaryOperator::Mod, grouping_number(2, span), span);
    const size_t shift = n - 1 - j;
    if (shift > 0) {
      term = grouping_binary(std::move(term), ast::BinaryOperator::Mul,
                             grouping_number(uint64_t{1} << shift, span), span);
    }
    sum = j == 0 ? std::move(term)
                 : grouping_binary(std::move(sum), ast::BinaryOperator::Add, std::move(term), span);
  }
  return sum;
}

struct GroupingRewriter : TypedChildRewriter<GroupingRewriter> {
  const GroupKeyIndex& index;

  explicit GroupingRewriter(const GroupKeyIndex& i) : index(i) {}

  Result<TypedExpr, PlannerError> expr(const TypedExpr& e) {
    if (const auto* call = e.as<Kind::FunctionCall>()) {
      if (is_grouping_call_name(call->name)) {
        if (call->over)
          return unexpected(grouping_invalid("GROUPING cannot be used as a window function"));
        return rewrite_grouping_call(call->args, index, e.span);
      }
      if (!call->over && is_aggregate_function_name(call->name)) {
        if (grouping_in_list(call->args) || grouping_in_box(call->filter) ||
            grouping_in_sorts(call->order_by)) {
          return unexpected(
              grouping_invalid("GROUPING cannot appear inside aggregate function arguments"));
        }
        return e;
      }
    }
    if (!typed_expr_contains_grouping(e)) return e;
    TypedExpr out = e;
    MORVEL_TRY_VOID(children(out));
    return out;
  }
};

bool contains_grouping_kind(const TypedExpr& e) {
  return std::visit(
      [&](const auto& k) -> bool {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Kind::BinaryOp>) {
          return grouping_in_box(k.left) || grouping_in_box(k.right);
        } else if constexpr (std::is_same_v<T, Kind::UnaryOp>) {
          return grouping_in_box(k.operand);
        } else if constexpr (std::is_same_v<T, Kind::Case>) {
          if (grouping_in_box(k.operand) || grouping_in_box(k.else_expr)) return true;
          for (const auto& b : k.branches) {
            if (typed_expr_contains_grouping(b.when) || typed_expr_contains_grouping(b.then)) {
              return true;
            }
          }
          return false;
        } else if constexpr (std::is_same_v<T, Kind::Cast> || std::is_same_v<T, Kind::TryCast> ||
                             std::is_same_v<T, Kind::IsNull> ||
                             std::is_same_v<T, Kind::InSubquery> ||
                             std::is_same_v<T, Kind::Quantified>) {
          return grouping_in_box(k.expr);
        } else if constexpr (std::is_same_v<T, Kind::Between>) {
          return grouping_in_box(k.expr) || grouping_in_box(k.low) || grouping_in_box(k.high);
        } else if constexpr (std::is_same_v<T, Kind::Like>) {
          return grouping_in_box(k.expr) || grouping_in_box(k.pattern) || grouping_in_box(k.escape);
        } else if constexpr (std::is_same_v<T, Kind::InList>) {
          return grouping_in_box(k.expr) || grouping_in_list(k.list);
        } else if constexpr (std::is_same_v<T, Kind::FunctionCall>) {
          if (is_grouping_call_name(k.name)) return true;
          if (grouping_in_list(k.args) || grouping_in_box(k.filter) ||
              grouping_in_sorts(k.order_by)) {
            return true;
          }
          return k.over &&
                 (grouping_in_list(k.over->partition_by) || grouping_in_sorts(k.over->order_by));
        } else {
          return false;
        }
      },
      e.kind.value);
}

}  // namespace

GroupKeyIndex group_key_index(const std::vector<TypedExpr>& group_keys, size_t aggregate_count,
                              bool grouping_sets) {
  GroupKeyIndex index;
  for (size_t i = 0; i < group_keys.size(); ++i) {
    index.positions[typed_expr_kind_debug_text(group_keys[i])] = i;
    const auto* ref = group_keys[i].as<Kind::ColumnRef>();
    index.key_kinds |= uint32_t{1} << group_keys[i].kind.value.index();
    if (ref != nullptr && ref->table == kLiteralKeyTable)
      index.literal_positions[ref->column_index] = i;
  }
  index.key_count = group_keys.size();
  index.grouping_id_position = group_keys.size() + aggregate_count;
  index.grouping_sets = grouping_sets;
  return index;
}

bool is_grouping_call_name(std::string_view name) {
  return name.size() <= 11 &&
         (ascii_lower(name) == "grouping" || ascii_lower(name) == "grouping_id");
}

bool typed_expr_contains_grouping(const TypedExpr& e) { return contains_grouping_kind(e); }

Result<TypedExpr, PlannerError> rewrite_grouping_calls(const TypedExpr& e,
                                                       const GroupKeyIndex& index) {
  GroupingRewriter r{index};
  return r.expr(e);
}

}  // namespace morvel::sql
