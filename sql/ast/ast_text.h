// The syntax tree written out through the decoding descriptors: as a compact readable text
// (tests, diagnostics: `Select{distinct=true projection=[Expr{expr=ColumnRef{column="a"}}]}`,
// fields at their default left out), or as a parser reply again, in the map form the parser
// writes or in the array form, which decode_reply reads back to the same tree.
#pragma once

#include <string>
#include <vector>

#include "common/bytes.h"
#include "sql/ast/statement.h"

namespace morvel::sql::ast {

// Spans are shown as "@line:col-line:col" after each expression and statement, and as fields
// named span, when `spans` is true.
std::string to_text(const Statement& s, bool spans = false);
std::string to_text(const std::vector<Statement>& s, bool spans = false);
std::string to_text(const Expr& e, bool spans = false);
std::string to_text(const DataType& t);

// The text with which the writers of a continuous aggregate's query refuse a GROUP BY item
// that is a ROLLUP, a CUBE or GROUPING SETS: that form holds plain expressions only.
std::string continuous_aggregate_grouping_error();

enum class ReplyForm : uint8_t { Map, Array };

// A reply holding `statements`: an array of statement records in the given form.
Bytes encode_reply(const std::vector<Statement>& statements, ReplyForm form);

}  // namespace morvel::sql::ast
