// Table functions in FROM: the function named, its arguments typed and checked, and the output
// columns the executor's function yields.
#include <fmt/format.h>

#include "common/error_variant.h"
#include "sql/functions/sql_type_name.h"
#include "sql/planner/function_names.h"
#include "sql/planner/planner.h"
#include "sql/planner/query/from_clause.h"
#include "sql/planner/query/from_leaves.h"

namespace morvel::sql {
namespace {

using K = ResolvedType::Kind;

// `name` is compared with the lowered spelling of the call; `relation` is the name the result goes
// by in the scope when the query gives no alias.
struct TableFunctionEntry {
  std::string_view name;  // lower case
  TableFunctionKind kind;
  std::string_view relation;
};

// UNNEST WITH ORDINALITY has no row because it is reached through a flag on the call, not through
// a name. A new function needs a row here and a case in count_fits, count_error and the column
// switch of plan_table_function.
constexpr TableFunctionEntry kTableFunctions[] = {
    {"unnest", TableFunctionKind::Unnest, "unnest"},
    {"generate_series", TableFunctionKind::GenerateSeries, "generate_series"},
    {"json_each", TableFunctionKind::JsonEach, "json_each"},
    {"json_tree", TableFunctionKind::JsonTree, "json_tree"},
    {"fts_search", TableFunctionKind::FtsSearch, "fts_search"},
};

ColumnMetadata output_column(std::string_view name, ResolvedType type) {
  ColumnMetadata c;
  c.name = name;
  c.data_type = std::move(type);
  return c;
}

// `upper` is used only for the two JSON functions, which share one text: json_tree with three
// arguments reads "table function JSON_TREE takes 1 or 2 arguments, found 3".
PlannerError count_error(TableFunctionKind kind, std::string_view upper, size_t found) {
  std::string text;
  switch (kind) {
    case TableFunctionKind::Unnest:
    case TableFunctionKind::UnnestWithOrdinality:
      text = "table function UNNEST takes exactly 1 argument, found ";
      break;
    case TableFunctionKind::GenerateSeries:
      text = "table function GENERATE_SERIES takes 2 or 3 arguments, found ";
      break;
    case TableFunctionKind::JsonEach:
    case TableFunctionKind::JsonTree:
      text = fmt::format("table function {} takes 1 or 2 arguments, found ", upper);
      break;
    case TableFunctionKind::FtsSearch:
      text = "table function FTS_SEARCH takes 3 or 4 arguments, found ";
      break;
  }
  return PlannerError::InvalidExpression{text + std::to_string(found)};
}

// These ranges must agree with the texts in count_error. They also protect plan_table_function,
// which reads args[0] for UNNEST without looking at the size.
bool count_fits(TableFunctionKind kind, size_t n) {
  switch (kind) {
    case TableFunctionKind::Unnest:
    case TableFunctionKind::UnnestWithOrdinality:
      return n == 1;
    case TableFunctionKind::GenerateSeries:
      return n == 2 || n == 3;
    case TableFunctionKind::JsonEach:
    case TableFunctionKind::JsonTree:
      return n == 1 || n == 2;
    case TableFunctionKind::FtsSearch:
      return n == 3 || n == 4;
  }
  return false;
}

PlannerError mismatch(std::string expected, const TypedExpr& arg) {
  return PlannerError::type_mismatch(std::move(expected), sql_type_name(arg.resolved_type),
                                     arg.span.start.line, arg.span.start.column);
}

// A NULL argument has no type of its own and passes wherever a given kind is wanted.
bool null_or(const TypedExpr& e, K k) {
  return e.resolved_type.kind() == k || e.resolved_type.kind() == K::Null;
}

}  // namespace

// Checks run from cheap to costly: the name, the ordinality flag, the argument count, then the
// typing of the arguments. The output columns are chosen last because for UNNEST and
// GENERATE_SERIES they depend on the argument types.
Result<PlannedRelation, PlannerError> plan_table_function(const Planner& planner,
                                                          const ast::FromItem::Function& item,
                                                          uint64_t offset, Scope scope,
                                                          const CteEnvironment& ctes,
                                                          const StatementContext& context) {
  // Lookup ignores ASCII case, while the not-found error repeats the name as the query wrote it.
  const std::string lower = ascii_lower(item.name);
  const TableFunctionEntry* entry = nullptr;
  for (const auto& e : kTableFunctions) {
    if (e.name == lower) entry = &e;
  }
  if (entry == nullptr) {
    return unexpected(PlannerError::TableFunctionNotFound{item.name, item.span.start.line,
                                                          item.span.start.column});
  }
  TableFunctionKind kind = entry->kind;
  if (item.with_ordinality) {
    if (kind != TableFunctionKind::Unnest) {
      return unexpected(
          PlannerError::InvalidExpression{"WITH ORDINALITY is supported only for UNNEST"});
    }
    // From here on `kind` may differ from entry->kind; the later switches and the plan node must
    // use `kind`, or the ordinality column is lost.
    kind = TableFunctionKind::UnnestWithOrdinality;
  }
  if (!count_fits(kind, item.args.size())) {
    return unexpected(count_error(kind, ascii_upper(item.name), item.args.size()));
  }

  const SubqueryPlanner subqueries = query_subquery_planner(planner, ctes, context);
  const bool text_args = kind == TableFunctionKind::JsonEach ||
                         kind == TableFunctionKind::JsonTree ||
                         kind == TableFunctionKind::FtsSearch;
  std::vector<TypedExpr> args;
  args.reserve(item.args.size());
  for (const auto& a : item.args) {
    TypedExpr typed = MORVEL_TRY(planner.type_checker().check_expr(a, scope, subqueries));
    // The test sits inside the loop, so a wrong first argument is reported before a later one is
    // typed.
    if (text_args && !null_or(typed, K::Text)) return unexpected(mismatch("TEXT", typed));
    args.push_back(std::move(typed));
  }

  std::vector<ColumnMetadata> columns;
  switch (kind) {
    case TableFunctionKind::Unnest:
    case TableFunctionKind::UnnestWithOrdinality: {
      const ResolvedType& t = args[0].resolved_type;
      // A NULL argument matches none of the branches below and is no error: the element keeps its
      // default-constructed type.
      ResolvedType element;
      if (const auto* arr = t.array_payload()) {
        element = *arr->element;
      } else if (t.kind() == K::Vector) {
        element = ResolvedType::simple(K::Float);
      } else if (t.kind() != K::Null) {
        return unexpected(mismatch("ARRAY or VECTOR", args[0]));
      }
      columns.push_back(output_column("unnest", std::move(element)));
      if (kind == TableFunctionKind::UnnestWithOrdinality) {
        columns.push_back(output_column("ordinality", ResolvedType::big_int()));
      }
      break;
    }
    case TableFunctionKind::GenerateSeries: {
      // The temporal form needs three arguments, with at least one not NULL. (TIMESTAMP, NULL,
      // INTERVAL) yields TIMESTAMP. Three NULLs fall through to the integer form and yield
      // INTEGER, and two timestamps without a step are refused there as a mismatch.
      const bool temporal =
          args.size() == 3 && null_or(args[0], K::Timestamp) && null_or(args[1], K::Timestamp) &&
          null_or(args[2], K::Interval) &&
          !(args[0].resolved_type.kind() == K::Null && args[1].resolved_type.kind() == K::Null &&
            args[2].resolved_type.kind() == K::Null);
      ResolvedType type = ResolvedType::integer();
      if (temporal) {
        type = ResolvedType::simple(K::Timestamp);
      } else {
        // One BIGINT argument widens the result and a later INTEGER does not narrow it again:
        // (INTEGER, BIGINT, INTEGER) gives BIGINT. The loop still runs to the end so that an
        // unsuitable later argument is caught.
        for (const auto& a : args) {
          const K k = a.resolved_type.kind();
          if (k == K::BigInt) {
            type = ResolvedType::big_int();
          } else if (k != K::Integer && k != K::Null) {
            return unexpected(mismatch("INTEGER/BIGINT or (TIMESTAMP, TIMESTAMP, INTERVAL)", a));
          }
        }
      }
      columns.push_back(output_column("generate_series", std::move(type)));
      break;
    }
    case TableFunctionKind::JsonEach:
    case TableFunctionKind::JsonTree:
      // Only the first entry spells out std::pair; the element type is deduced from it, which lets
      // the rest be plain braces. List order is the column order of the relation.
      for (const auto& [name, k] : {std::pair{"key", K::Text},
                                    {"value", K::Text},
                                    {"type", K::Text},
                                    {"atom", K::Text},
                                    {"id", K::BigInt},
                                    {"parent", K::BigInt},
                                    {"fullkey", K::Text},
                                    {"path", K::Text}}) {
        columns.push_back(output_column(name, ResolvedType::simple(k)));
      }
      break;
    case TableFunctionKind::FtsSearch:
      for (const auto& [name, k] : {std::pair{"row_id", K::BigInt},
                                    {"document", K::Text},
                                    {"rank", K::Double},
                                    {"headline", K::Text}}) {
        columns.push_back(output_column(name, ResolvedType::simple(k)));
      }
      break;
  }

  // The fallback is the table's lower-case name, not the call's spelling, so FROM UNNEST(x) is
  // known as `unnest`.
  const std::string relation = item.alias.value_or(std::string(entry->relation));
  // The leaf is finished around an empty plan first, because the TableFunction node carries the
  // columns that finish_leaf returns. Building the node earlier would leave it without them.
  // `args` is moved only at this point, after its last use for type decisions.
  auto finished = MORVEL_TRY(
      finish_leaf(LogicalPlan{}, std::move(columns), relation, item.columns, item.span, offset));
  finished.plan.value = LogicalPlan::TableFunction{kind, std::move(args), finished.columns};
  return finished;
}

}  // namespace morvel::sql
