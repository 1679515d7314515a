// Decoders of query bodies (SELECT, VALUES), set operations, select items, GROUP BY items,
// named windows, WITH clauses and FROM items.
#include "sql/ast/decoders.h"

namespace morvel::sql::ast {

using P = Presence;

MORVEL_TAGGED(QueryBody, "QueryBody", "Select", "Values")

MORVEL_RECORD(Select, "struct Select", field<&Select::with>("with", P::DefaultedNone),
              field<&Select::distinct>("distinct"),
              field<&Select::distinct_on>("distinct_on", P::Defaulted),
              field<&Select::projection>("projection"), field<&Select::from>("from"),
              field<&Select::selection>("selection", P::Optional),
              field<&Select::group_by>("group_by", P::Optional),
              field<&Select::having>("having", P::Optional),
              field<&Select::windows>("windows", P::Defaulted),
              field<&Select::qualify>("qualify", P::DefaultedNone),
              field<&Select::set_operations>("set_operations", P::Defaulted),
              field<&Select::order_by>("order_by"), field<&Select::limit>("limit", P::Optional),
              field<&Select::offset>("offset", P::Optional),
              field<&Select::limit_with_ties>("limit_with_ties", P::Defaulted),
              field<&Select::span>("span", P::Defaulted))

MORVEL_RECORD(Values, "struct Values", field<&Values::with>("with", P::DefaultedNone),
              field<&Values::rows>("rows"),
              field<&Values::set_operations>("set_operations", P::Defaulted),
              field<&Values::order_by>("order_by", P::Defaulted),
              field<&Values::limit>("limit", P::DefaultedNone),
              field<&Values::offset>("offset", P::DefaultedNone),
              field<&Values::limit_with_ties>("limit_with_ties", P::Defaulted),
              field<&Values::span>("span", P::Defaulted))

MORVEL_RECORD(SetOperation, "struct SetOperation", field<&SetOperation::op>("operator"),
              field<&SetOperation::all>("all"), field<&SetOperation::right>("right"),
              field<&SetOperation::span>("span", P::Defaulted))

using SI = SelectItem;
MORVEL_TAGGED(SelectItem, "SelectItem", "Wildcard", "QualifiedWildcard", "Expr")
MORVEL_RECORD(SI::Wildcard, "struct variant SelectItem::Wildcard",
              field<&SI::Wildcard::span>("span"))
MORVEL_RECORD(SI::QualifiedWildcard, "struct variant SelectItem::QualifiedWildcard",
              field<&SI::QualifiedWildcard::table>("table"),
              field<&SI::QualifiedWildcard::span>("span"))
MORVEL_RECORD(SI::Expr, "struct variant SelectItem::Expr", field<&SI::Expr::expr>("expr"),
              field<&SI::Expr::alias>("alias", P::Optional), field<&SI::Expr::span>("span"))

using G = GroupByItem;
MORVEL_TAGGED(GroupByItem, "GroupByItem", "Expr", "Rollup", "Cube", "GroupingSets")
MORVEL_RECORD(G::Expr, "struct variant GroupByItem::Expr", field<&G::Expr::expr>("expr"))
MORVEL_RECORD(G::Rollup, "struct variant GroupByItem::Rollup", field<&G::Rollup::exprs>("exprs"))
MORVEL_RECORD(G::Cube, "struct variant GroupByItem::Cube", field<&G::Cube::exprs>("exprs"))
MORVEL_RECORD(G::GroupingSets, "struct variant GroupByItem::GroupingSets",
              field<&G::GroupingSets::sets>("sets"))

MORVEL_RECORD(NamedWindow, "struct NamedWindow", field<&NamedWindow::name>("name"),
              field<&NamedWindow::spec>("spec"), field<&NamedWindow::span>("span", P::Defaulted))

MORVEL_RECORD(WithClause, "struct WithClause", field<&WithClause::recursive>("recursive"),
              field<&WithClause::ctes>("ctes"), field<&WithClause::span>("span"))
MORVEL_RECORD(CommonTableExpr, "struct CommonTableExpr", field<&CommonTableExpr::name>("name"),
              field<&CommonTableExpr::columns>("columns", P::Defaulted),
              field<&CommonTableExpr::query>("query"), field<&CommonTableExpr::span>("span"))

using F = FromItem;
MORVEL_TAGGED(FromItem, "FromItem", "Table", "Join", "Derived", "Function")
MORVEL_RECORD(F::Table, "struct variant FromItem::Table", field<&F::Table::name>("name"),
              field<&F::Table::alias>("alias", P::Optional),
              field<&F::Table::columns>("columns", P::Defaulted), field<&F::Table::span>("span"))
MORVEL_RECORD(F::Join, "struct variant FromItem::Join", field<&F::Join::left>("left"),
              field<&F::Join::right>("right"), field<&F::Join::join_type>("join_type"),
              field<&F::Join::condition>("condition", P::Optional),
              field<&F::Join::using_columns>("using", P::Optional),
              field<&F::Join::natural>("natural", P::Defaulted), field<&F::Join::span>("span"))
MORVEL_RECORD(F::Derived, "struct variant FromItem::Derived",
              field<&F::Derived::subquery>("subquery"),
              field<&F::Derived::alias>("alias", P::Optional),
              field<&F::Derived::columns>("columns", P::Defaulted),
              field<&F::Derived::lateral>("lateral", P::Defaulted),
              field<&F::Derived::span>("span"))
MORVEL_RECORD(F::Function, "struct variant FromItem::Function", field<&F::Function::name>("name"),
              field<&F::Function::args>("args"), field<&F::Function::alias>("alias", P::Optional),
              field<&F::Function::columns>("columns", P::Defaulted),
              field<&F::Function::lateral>("lateral", P::Defaulted),
              field<&F::Function::with_ordinality>("with_ordinality", P::Defaulted),
              field<&F::Function::span>("span"))

}  // namespace morvel::sql::ast
