/*
 * Turns a planner error into the pieces its readers need: a code, a position, and a long and a
 * short text. The value lives in the variant v_ of the ErrorVariant base; the code comes from a
 * table indexed by the active alternative, and the rest is found by visiting that alternative. The
 * accessors only read, so they can be called in any order. The static builders fill one kind and
 * let it convert to PlannerError. The code table, the codes spelled out in message() and the order
 * of the variant in the header have to be kept in step by hand.
 */
#include "sql/errors/planner_error.h"

#include <fmt/format.h>

#include <array>

#include "sql/errors/debug_text.h"

namespace morvel::sql {
namespace {

// Slot i holds the code of alternative i of PlannerErrorKinds::Variant: InvalidPragma at 0 gives
// MORVEL-F002, TypeMismatch at 8 gives MORVEL-T001, UnsupportedFeature at 23 gives MORVEL-F001.
// The two F codes therefore sit at opposite ends. A kind inserted in the middle of the variant
// needs its code at the same place here, or every later kind reports its neighbour's code. The
// compiler rejects too many entries but fills missing ones with empty views.
constexpr std::array<std::string_view, 24> kCodes = {
    "MORVEL-F002", "MORVEL-C001", "MORVEL-C002", "MORVEL-C003", "MORVEL-C004", "MORVEL-C005",
    "MORVEL-C006", "MORVEL-C007", "MORVEL-T001", "MORVEL-T002", "MORVEL-T003", "MORVEL-T004",
    "MORVEL-T005", "MORVEL-T006", "MORVEL-T007", "MORVEL-T008", "MORVEL-T009", "MORVEL-T010",
    "MORVEL-T011", "MORVEL-T012", "MORVEL-T013", "MORVEL-T014", "MORVEL-T015", "MORVEL-F001"};

// Holds for a kind that has both a line and a column member; one alone is not enough. It is
// decided at compile time from the member names, so a new kind with these two fields gets its
// position reported without a change to line() or column().
template <class T>
concept Positioned = requires(const T& t) {
  t.line;
  t.column;
};

}  // namespace

// Relies on index() and kCodes sharing one order; no kind is named here, so nothing but that order
// ties a code to its error.
std::string_view PlannerError::code() const { return kCodes[v_.index()]; }

// The lambda spells out its return type because std::visit needs the same type from every
// alternative, and the bare 0 below would otherwise make it int for some kinds.
uint64_t PlannerError::line() const {
  return std::visit(
      [](const auto& e) -> uint64_t {
        // The branch has to be if constexpr: for a kind such as TableAlreadyExists, e.line does
        // not exist, and an ordinary if would still have to compile it.
        if constexpr (Positioned<std::remove_cvref_t<decltype(e)>>) {
          return e.line;
        } else {
          // Zero stands for no position, and is also the default of the line field, so a
          // positioned kind whose line was left unset reads the same.
          return 0;
        }
      },
      v_);
}

// Same selection as line(), on the same concept, so a kind reports either both of its fields or
// (0, 0), not a mixture.
uint64_t PlannerError::column() const {
  return std::visit(
      [](const auto& e) -> uint64_t {
        if constexpr (Positioned<std::remove_cvref_t<decltype(e)>>) {
          return e.column;
        } else {
          return 0;
        }
      },
      v_);
}

// One lambda per kind, and std::visit must be callable for each alternative, so a kind added to
// the variant fails to compile until it gets a text here and in short_message(). The code in each
// text is a literal, not taken from code(); renumbering means changing both places.
std::string PlannerError::message() const {
  return std::visit(
      Overload{
          [](const InvalidPragma& e) {
            // The one text here without an error[...] prefix: its code, MORVEL-F002, is available
            // from code() alone.
            return fmt::format("invalid PRAGMA '{}': {}", e.pragma, e.message);
          },
          [](const TableNotFound& e) {
            return fmt::format("error[MORVEL-C001]: table '{}' not found at line {}, column {}",
                               e.table, e.line, e.column);
          },
          [](const TableAlreadyExists& e) {
            // This kind stores no position, so the text ends after the name and line() and
            // column() return 0.
            return fmt::format("error[MORVEL-C002]: table '{}' already exists", e.table);
          },
          [](const ColumnNotFound& e) {
            return fmt::format(
                "error[MORVEL-C003]: column '{}' not found in table '{}' at line {}, column {}",
                e.column_name, e.table, e.line, e.column);
          },
          [](const AmbiguousColumn& e) {
            return fmt::format(
                "error[MORVEL-C004]: ambiguous column '{}' found in tables: {} at line {}, "
                "column {}",
                e.column_name, debug_name_list(e.tables), e.line, e.column);
          },
          [](const IndexAlreadyExists& e) {
            return fmt::format("error[MORVEL-C005]: index '{}' already exists", e.index);
          },
          [](const IndexNotFound& e) {
            return fmt::format("error[MORVEL-C006]: index '{}' not found", e.index);
          },
          [](const TableFunctionNotFound& e) {
            return fmt::format(
                "error[MORVEL-C007]: table function '{}' does not exist at line {}, column {}",
                e.function, e.line, e.column);
          },
          [](const TypeMismatch& e) {
            // Position comes before the two types here, unlike most of the texts, so the argument
            // order differs from the field order of the struct.
            return fmt::format(
                "error[MORVEL-T001]: type mismatch at line {}, column {}: expected {}, found {}",
                e.line, e.column, e.expected, e.found);
          },
          [](const InvalidOperator& e) {
            return fmt::format(
                "error[MORVEL-T002]: invalid operator '{}' for type '{}' at line {}, column {}",
                e.op, e.type_text, e.line, e.column);
          },
          [](const NullConstraintViolation& e) {
            return fmt::format(
                "error[MORVEL-T003]: null constraint violation for column '{}' at line {}, "
                "column {}",
                e.column_name, e.line, e.column);
          },
          [](const VectorDimensionMismatch& e) {
            return fmt::format(
                "error[MORVEL-T004]: vector dimension mismatch at line {}, column {}: expected "
                "{}, found {}",
                e.line, e.column, e.expected, e.found);
          },
          [](const InvalidMetric& e) {
            // The list of valid options is fixed text, repeated in short_message(); a change to
            // the accepted metrics has to reach both.
            return fmt::format(
                "error[MORVEL-T005]: invalid metric '{}' at line {}, column {}. Valid options: "
                "cosine, l2, inner",
                e.metric, e.line, e.column);
          },
          [](const ColumnCountMismatch& e) {
            return fmt::format(
                "error[MORVEL-T006]: column count ({}) does not match value count ({}) at line "
                "{}, column {}",
                e.columns, e.values, e.line, e.column);
          },
          [](const InvalidExpression& e) {
            // The kind carries finished text rather than parts, and no position; whatever detail
            // the reader gets must already be in e.message.
            return fmt::format("error[MORVEL-T007]: invalid expression: {}", e.message);
          },
          [](const SetOperationColumnCountMismatch& e) {
            return fmt::format(
                "error[MORVEL-T008]: set operation column count mismatch: left {}, right {} at "
                "line {}, column {}",
                e.left, e.right, e.line, e.column);
          },
          [](const CteColumnCountMismatch& e) {
            return fmt::format(
                "error[MORVEL-T009]: common table expression '{}' declares {} column names but "
                "its query returns {} columns at line {}, column {}",
                e.cte, e.declared, e.actual, e.line, e.column);
          },
          [](const DuplicateCteColumn& e) {
            return fmt::format(
                "error[MORVEL-T010]: common table expression '{}' declares column '{}' more "
                "than once at line {}, column {}",
                e.cte, e.column_name, e.line, e.column);
          },
          [](const ValuesRowWidthMismatch& e) {
            // Found is passed before expected, the reverse of the struct. With row 3, expected 2
            // and found 4 this reads "VALUES row 3 has 4 columns but row 1 has 2". The wording
            // "row 1" is fixed, so e.row has to be counted from 1 to agree with it.
            return fmt::format(
                "error[MORVEL-T011]: VALUES row {} has {} columns but row 1 has {} at line {}, "
                "column {}",
                e.row, e.found, e.expected, e.line, e.column);
          },
          [](const AliasColumnCountMismatch& e) {
            return fmt::format(
                "error[MORVEL-T012]: relation alias '{}' declares {} column names but the "
                "relation has {} columns at line {}, column {}",
                e.alias, e.declared, e.actual, e.line, e.column);
          },
          [](const RowValueArityMismatch& e) {
            return fmt::format(
                "error[MORVEL-T013]: row value has {} fields but its comparison operand has {} "
                "at line {}, column {}",
                e.row_fields, e.operand_fields, e.line, e.column);
          },
          [](const DistinctOnMismatch& e) {
            return fmt::format(
                "error[MORVEL-T014]: SELECT DISTINCT ON expressions must match initial ORDER BY "
                "expressions at line {}, column {}",
                e.line, e.column);
          },
          [](const LateralJoinNotAllowed& e) {
            return fmt::format(
                "error[MORVEL-T015]: {} JOIN cannot have a LATERAL right side at line {}, "
                "column {}",
                e.join_type, e.line, e.column);
          },
          [](const UnsupportedFeature& e) {
            // This kind does store a line and column, but the text leaves them out; a caller that
            // wants them has to ask line() and column().
            return fmt::format(
                "error[MORVEL-F001]: feature '{}' is not supported in this version. Expected in "
                "{}",
                e.feature, e.expected_in);
          },
      },
      v_);
}

std::string PlannerError::short_message() const {
  return std::visit(
      Overload{
          [](const InvalidPragma& e) {
            // Identical to the long form, which has neither code nor position to drop.
            return fmt::format("invalid PRAGMA '{}': {}", e.pragma, e.message);
          },
          [](const TableNotFound& e) { return fmt::format("table '{}' not found", e.table); },
          [](const TableAlreadyExists& e) {
            return fmt::format("table '{}' already exists", e.table);
          },
          [](const ColumnNotFound& e) {
            return fmt::format("column '{}' not found in table '{}'", e.column_name, e.table);
          },
          [](const AmbiguousColumn& e) {
            return fmt::format("ambiguous column '{}' found in tables: {}", e.column_name,
                               debug_name_list(e.tables));
          },
          [](const IndexAlreadyExists& e) {
            return fmt::format("index '{}' already exists", e.index);
          },
          [](const IndexNotFound& e) { return fmt::format("index '{}' not found", e.index); },
          [](const TableFunctionNotFound& e) {
            return fmt::format("table function '{}' does not exist", e.function);
          },
          [](const TypeMismatch& e) {
            return fmt::format("type mismatch: expected {}, found {}", e.expected, e.found);
          },
          [](const InvalidOperator& e) {
            return fmt::format("invalid operator '{}' for type '{}'", e.op, e.type_text);
          },
          [](const NullConstraintViolation& e) {
            return fmt::format("null constraint violation for column '{}'", e.column_name);
          },
          [](const VectorDimensionMismatch& e) {
            return fmt::format("vector dimension mismatch: expected {}, found {}", e.expected,
                               e.found);
          },
          [](const InvalidMetric& e) {
            return fmt::format("invalid metric '{}' (valid: cosine, l2, inner)", e.metric);
          },
          [](const ColumnCountMismatch& e) {
            return fmt::format("column count ({}) does not match value count ({})", e.columns,
                               e.values);
          },
          [](const InvalidExpression& e) { return e.message; },
          [](const SetOperationColumnCountMismatch& e) {
            return fmt::format("set operation column count mismatch: left {}, right {}", e.left,
                               e.right);
          },
          [](const CteColumnCountMismatch& e) {
            return fmt::format(
                "common table expression '{}' declares {} column names but its query returns {} "
                "columns",
                e.cte, e.declared, e.actual);
          },
          [](const DuplicateCteColumn& e) {
            return fmt::format("common table expression '{}' declares column '{}' more than once",
                               e.cte, e.column_name);
          },
          [](const ValuesRowWidthMismatch& e) {
            // Same swapped order as in message(): the width of the offending row first, then that
            // of row 1.
            return fmt::format("VALUES row {} has {} columns but row 1 has {}", e.row, e.found,
                               e.expected);
          },
          [](const AliasColumnCountMismatch& e) {
            return fmt::format(
                "relation alias '{}' declares {} column names but the relation has {} columns",
                e.alias, e.declared, e.actual);
          },
          [](const RowValueArityMismatch& e) {
            return fmt::format("row value has {} fields but its comparison operand has {}",
                               e.row_fields, e.operand_fields);
          },
          [](const DistinctOnMismatch&) {
            // Wrapped in std::string because the other lambdas return one; a bare literal would
            // give this alternative a different return type and std::visit would not compile.
            return std::string(
                "SELECT DISTINCT ON expressions must match initial ORDER BY expressions");
          },
          [](const LateralJoinNotAllowed& e) {
            return fmt::format("{} JOIN cannot have a LATERAL right side", e.join_type);
          },
          [](const UnsupportedFeature& e) {
            return fmt::format("feature '{}' is not supported (expected in {})", e.feature,
                               e.expected_in);
          },
      },
      v_);
}

// An empty list still gets its parentheses: "t" with no entries gives "t()", and "t" with a and b
// gives "t(a, b)". Names are copied in as they are, without quoting or escaping.
std::string format_name_list(std::string_view name, const std::vector<std::string>& list) {
  std::string out(name);
  out += "(";
  for (size_t i = 0; i < list.size(); ++i) {
    // The separator goes before each entry but the first, which leaves no trailing comma to
    // remove.
    if (i != 0) out += ", ";
    out += list[i];
  }
  out += ")";
  return out;
}

// Expected comes first, then found. Both are strings, so swapped arguments compile and merely
// produce a misleading text.
PlannerError PlannerError::type_mismatch(std::string expected, std::string found, uint64_t line,
                                         uint64_t column) {
  // Braces fill the fields in declaration order, so reordering the fields of TypeMismatch would
  // change what this line stores.
  return TypeMismatch{std::move(expected), std::move(found), line, column};
}

PlannerError PlannerError::unsupported_feature(std::string feature, std::string expected_in,
                                               uint64_t line, uint64_t column) {
  return UnsupportedFeature{std::move(feature), std::move(expected_in), line, column};
}

// Shorthand for unsupported_feature with the release given as "future", so the long text ends in
// "Expected in future".
PlannerError PlannerError::unsupported_in_future(std::string feature, uint64_t line,
                                                 uint64_t column) {
  return UnsupportedFeature{std::move(feature), "future", line, column};
}

}  // namespace morvel::sql

// Answers the extern template declaration in the header, which keeps other translation units from
// instantiating the class themselves. Without this line they would have no definition to link
// against.
template class morvel::ErrorVariant<morvel::sql::PlannerErrorKinds>;
