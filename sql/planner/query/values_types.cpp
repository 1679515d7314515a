/*
 * Computes column types and literal cells for relations that exist only as rows in the plan.
 * Unification is pairwise: a caller folds it over the rows of a column, passing the result back in
 * as the current type. The information_schema row builder joins the helpers here, turning a stored
 * default into a syntax tree, then into SQL text, then into a typed text literal.
 */
#include "sql/planner/query/values_types.h"

#include <fmt/format.h>

#include <algorithm>

#include "sql/ast/json/ast_json.h"
#include "sql/functions/sql_type_name.h"

namespace morvel::sql {
namespace {

using K = ResolvedType::Kind;

// Decimal is left out, so unify_types refuses a Decimal beside an Integer or a Double instead of
// turning both into Double.
bool is_number_kind(K k) {
  return k == K::Integer || k == K::BigInt || k == K::Float || k == K::Double;
}

// The text it's comes out as 'it''s'.
std::string quote_doubled(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

TypedExpr text_literal(std::string text) {
  TypedExpr e;
  e.kind.value = TypedExprKind::Literal{ast::Literal{ast::Literal::Kind::String, std::move(text)}};
  e.resolved_type = ResolvedType::text();
  return e;
}

}  // namespace

Result<ResolvedType, PlannerError> unify_types(const ResolvedType& current,
                                               const ResolvedType& next, uint64_t line,
                                               uint64_t column) {
  // The NULL tests come first so that a leading NULL row does not fix the type: NULL, then INTEGER
  // gives INTEGER. If both are NULL the result stays NULL.
  if (current.kind() == K::Null) return next;
  if (next.kind() == K::Null || current == next) return current;
  const K a = current.kind();
  const K b = next.kind();
  // This pair must be tested before the general number rule, which would turn INTEGER with BIGINT
  // into DOUBLE.
  if ((a == K::Integer && b == K::BigInt) || (a == K::BigInt && b == K::Integer)) {
    return ResolvedType::big_int();
  }
  if (is_number_kind(a) && is_number_kind(b)) return ResolvedType::simple(K::Double);
  if (a == K::Decimal && b == K::Decimal) {
    // Keeping one side's precision and scale would cut the other's digits when it is cast.
    const auto* x = current.decimal_payload();
    const auto* y = next.decimal_payload();
    // DECIMAL(10,2) with DECIMAL(8,4): the scale is 4, the integer digits are max(8, 4) = 8, and
    // the result is DECIMAL(12,4). Taking the larger precision alone would give DECIMAL(10,4),
    // with room for only 6 integer digits.
    const int scale = std::max<int>(x->scale, y->scale);
    const int digits = std::max<int>(x->precision - x->scale, y->precision - y->scale);
    const int precision = std::min(38, digits + scale);
    return ResolvedType::decimal(static_cast<uint8_t>(precision), static_cast<uint8_t>(scale));
  }
  return unexpected(PlannerError::type_mismatch(std::string(current.type_name()),
                                                std::string(next.type_name()), line, column));
}

std::vector<ColumnMetadata> values_column_metadata(const std::vector<ResolvedType>& types) {
  std::vector<ColumnMetadata> out(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    out[i].name = fmt::format("column{}", i + 1);
    out[i].data_type = types[i];
  }
  return out;
}

std::vector<ColumnMetadata> metadata_columns(
    const std::vector<std::pair<std::string_view, ResolvedType>>& columns) {
  std::vector<ColumnMetadata> out(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    out[i].name = columns[i].first;
    out[i].data_type = columns[i].second;
  }
  return out;
}

std::optional<std::string> render_sql_literal(const ast::Expr& e) {
  const auto* lit = std::get_if<ast::ExprKind::Literal>(&e.kind.value);
  if (lit == nullptr) return std::nullopt;
  const ast::Literal& l = lit->literal;
  switch (l.kind) {
    case ast::Literal::Kind::Number:
      return l.text;
    case ast::Literal::Kind::String:
      return quote_doubled(l.text);
    case ast::Literal::Kind::Boolean:
      return std::string(l.boolean ? "TRUE" : "FALSE");
    case ast::Literal::Kind::Null:
      return std::string("NULL");
    case ast::Literal::Kind::Interval:
      return "INTERVAL " + quote_doubled(l.text);
  }
  return std::nullopt;
}

// The order of the pushes is the order of the columns, so a cell cannot be moved on its own.
std::vector<TypedExpr> information_schema_column_row(const TableMetadata& table,
                                                     const ColumnMetadata& column,
                                                     uint64_t position) {
  std::vector<TypedExpr> row;
  row.reserve(8);
  row.push_back(text_literal(table.catalog_name));
  row.push_back(text_literal(table.namespace_name));
  row.push_back(text_literal(table.name));
  row.push_back(text_literal(column.name));
  TypedExpr ordinal;
  ordinal.kind.value = TypedExprKind::Literal{
      ast::Literal{ast::Literal::Kind::Number, std::to_string(position + 1)}};
  ordinal.resolved_type = ResolvedType::big_int();
  row.push_back(std::move(ordinal));
  std::optional<std::string> rendered;
  // The cell stays NULL in three cases: no default, JSON that does not read back as an expression,
  // and an expression that is not a literal. A default that is the literal NULL is different and
  // shows the text NULL.
  if (column.default_json) {
    if (auto tree = ast::read_expr_json(*column.default_json)) rendered = render_sql_literal(*tree);
  }
  if (rendered) {
    row.push_back(text_literal(std::move(*rendered)));
  } else {
    TypedExpr null_default;
    null_default.kind.value = TypedExprKind::Literal{ast::Literal{ast::Literal::Kind::Null, {}}};
    // The NULL is typed as text so that this column has the same type whether or not a default is
    // shown.
    null_default.resolved_type = ResolvedType::text();
    row.push_back(std::move(null_default));
  }
  row.push_back(text_literal(column.not_null ? "NO" : "YES"));
  row.push_back(text_literal(sql_type_name(column.data_type)));
  return row;
}

}  // namespace morvel::sql
