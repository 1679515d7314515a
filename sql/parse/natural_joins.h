// NATURAL JOIN markers: what the SQL text says about each JOIN word, and the walk that hands
// each marker to the join its word produced. The parser call (parser_ffi.h) takes the markers
// from the text while it folds case, and applies them to the decoded statements.
#pragma once

#include <optional>
#include <vector>

#include "sql/ast/statement.h"
#include "sql/errors/parser_error.h"

namespace morvel::sql {

// One JOIN word of a text, in text order.
struct NaturalMarker {
  // NATURAL stood before the word, with nothing but LEFT, RIGHT, FULL, INNER or OUTER between.
  bool natural = false;
  // The word right before it was CROSS: the join it makes is a cross join.
  bool cross = false;
  friend bool operator==(const NaturalMarker&, const NaturalMarker&) = default;
};

// Walks every statement, of every kind, through every part that can hold a query, in text
// order, and gives each join the next marker: a true marker sets the join's `natural` (a join
// the parser marked natural stays so). A cross join takes only a marker of a CROSS JOIN word
// and any other join only one of another JOIN word, so the cross joins of comma lists ("FROM
// a, b"), which no JOIN word wrote, take none. Fails with ParserError::UnexpectedToken (0, 0,
// expected "{n} NATURAL join markers, one per join", found "{used} joins in the AST") when a
// marker is left over; more joins than markers is no error. Touches only its arguments.
std::optional<ParserError> mark_natural_joins(std::vector<ast::Statement>& statements,
                                              const std::vector<NaturalMarker>& markers);

}  // namespace morvel::sql
