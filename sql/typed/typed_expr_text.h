// Diagnostic text of resolved types and typed expressions (variant names, field names and field
// order as the types declare them), written through the one writer (common/debug_writer.h), and
// the identity key built from it: the compact text of an expression's kind with every nested
// span written as "span: _", so two expressions with equal keys are the same expression
// wherever they were written.
#pragma once

#include <string>

#include "common/debug_writer.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/resolved_type.h"

namespace morvel::sql {

void write_debug(DebugWriter& w, const ResolvedType& t);
void write_debug(DebugWriter& w, VectorMetric m);
void write_debug(DebugWriter& w, const TypedExpr& e);
void write_debug(DebugWriter& w, const TypedExprKind& k);
void write_debug(DebugWriter& w, const TypedCaseWhen& c);
void write_debug(DebugWriter& w, const SortExpr& s);
void write_debug(DebugWriter& w, const TypedWindowSpec& s);

// "Integer", "Decimal { precision: 10, scale: 2 }", "Array(Integer)", ...
std::string resolved_type_debug_text(const ResolvedType& t);

// The compact text of the whole expression, spans included.
std::string typed_expr_debug_text(const TypedExpr& e);

// The compact text of the expression's kind, nested spans kept: what the planner's aggregate and
// window keys compare.
std::string typed_expr_kind_debug_text(const TypedExpr& e);

// The identity key: the compact text of the expression's kind (not its own type and span) with
// every nested span written as "_". Never fails.
std::string typed_expr_key(const TypedExpr& e);

}  // namespace morvel::sql
