// The JSON form of syntax trees, the form in which the catalog stores view queries, table
// constraints and column defaults. The record and choice descriptors of sql/ast drive it: a tree
// is written through them in the map form of a parser reply, and that one buffer is then either
// written as compact JSON text or built into a JsonNode, so both give the same bytes. Reading
// turns the JSON back into that buffered form and runs the reply decoders over it, so stored text
// is read with the same rules and messages as a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "sql/ast/msgpack_scan.h"
#include "sql/ast/statement.h"
#include "sql/ast/wire_value.h"
#include "sql/values/json/json_tree.h"

namespace morvel::sql::ast {

// The stored form nests at most this deep, as deep as a parser reply the decoders accept, so
// every tree the parser writes can be stored and read back. The reader recurses once per level.
inline constexpr size_t kStoredTreeMaxDepth = kMaxNesting;

// A refusal of the writers, with its whole text.
struct AstJsonError {
  std::string message;
};

// Plain: every tree is written; a NaN or infinite vector element becomes null. Stored: what
// would not read back (such an element, nesting beyond the reader's limit) is refused instead.
enum class JsonForm : uint8_t { Plain, Stored };

// The text writer: appends the compact JSON of the value to `out`. On an error part of the text
// may have been appended; the caller discards it. `outer_levels` counts the arrays and objects
// the caller puts around the value (for the depth limit of the stored form).
Result<void, AstJsonError> write_ast_json(const Statement& v, std::string& out,
                                          JsonForm form = JsonForm::Plain, size_t outer_levels = 0);
Result<void, AstJsonError> write_ast_json(const Expr& v, std::string& out,
                                          JsonForm form = JsonForm::Plain, size_t outer_levels = 0);
// A Select in its plain form: the record's keys without "variant".
Result<void, AstJsonError> write_ast_json(const Select& v, std::string& out,
                                          JsonForm form = JsonForm::Plain, size_t outer_levels = 0);
Result<void, AstJsonError> write_ast_json(const DataType& v, std::string& out,
                                          JsonForm form = JsonForm::Plain, size_t outer_levels = 0);
Result<void, AstJsonError> write_ast_json(const TableConstraint& v, std::string& out,
                                          JsonForm form = JsonForm::Plain, size_t outer_levels = 0);

// The tree builder: the same content as a JsonNode whose objects keep the writer's key order.
Result<JsonNode, AstJsonError> build_ast_json(const Statement& v, JsonForm form = JsonForm::Plain);
Result<JsonNode, AstJsonError> build_ast_json(const Expr& v, JsonForm form = JsonForm::Plain);
Result<JsonNode, AstJsonError> build_ast_json(const Select& v, JsonForm form = JsonForm::Plain);
Result<JsonNode, AstJsonError> build_ast_json(const DataType& v, JsonForm form = JsonForm::Plain);
Result<JsonNode, AstJsonError> build_ast_json(const TableConstraint& v,
                                              JsonForm form = JsonForm::Plain);

// The buffered value of a JSON tree, in the map form of a reply: numbers without fraction or
// exponent as integers (unsigned when not negative), every other number as a 64-bit float.
Result<Bytes, AstDecodeError> json_to_wire(const JsonNode& tree);

// Reading: one JSON text with white space around it at most, decoded as a reply's value of the
// type. Errors are the decoders' messages; text that is not JSON gives "invalid JSON: ...".
Result<Statement, AstDecodeError> read_statement_json(std::string_view text);
Result<Expr, AstDecodeError> read_expr_json(std::string_view text);
Result<DataType, AstDecodeError> read_data_type_json(std::string_view text);
Result<TableConstraint, AstDecodeError> read_table_constraint_json(std::string_view text);
// A JSON array of table constraints, in order; "[]" gives none.
Result<std::vector<TableConstraint>, AstDecodeError> read_table_constraints_json(
    std::string_view text);

}  // namespace morvel::sql::ast
