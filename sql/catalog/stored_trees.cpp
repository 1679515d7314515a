/*
 * Converts view queries, constraint lists and DEFAULT expressions between syntax trees and the
 * JSON text held in table and column metadata, and works out which relations a view reads. Storing
 * a view writes its statement as text, then builds a JSON tree of the SELECT and walks it with
 * scoped sets of WITH names to gather table names. Texts are complete before metadata is assigned,
 * so a failed write changes nothing. The read functions decode afresh on each call, and the shared
 * checks run the same decoders over bare texts.
 */
#include "sql/catalog/stored_trees.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "sql/catalog/catalog_records.h"

namespace morvel::sql::ast {
namespace {

using NameSet = std::unordered_set<std::string_view>;

// The result points into `o` and is valid only while that tree lives. If a key is repeated, the
// first member wins.
const JsonNode* member(const JsonObject& o, std::string_view key) {
  for (const JsonMember& m : o.members()) {
    if (m.key == key) return &m.node;
  }
  return nullptr;
}

// Null covers both a missing key and a value that is not a string, so callers need a single test.
const std::string* string_member(const JsonObject& o, std::string_view key) {
  const JsonNode* n = member(o, key);
  return n ? n->get_if<std::string>() : nullptr;
}

// The walk of the dependency collector over the JSON tree of a query: a block (an object with
// "from", or a tagged Select or Values) brings the names its WITH clause defines into scope for
// what lies below it; every "Table" FROM item outside those names is a relation read.
struct DependencyWalk {
  // These are views into the strings of the walked tree, which must outlive the set. A relation
  // read twice is held once.
  NameSet found;

  void block(const JsonNode& node, const NameSet& scope) {
    const auto* object = node.get_if<JsonObject>();
    if (!object) return;
    // A copy, so names this block adds vanish when it returns and cannot hide a table of the same
    // name in a sibling block.
    NameSet local = scope;
    if (const JsonNode* with = member(*object, "with")) {
      const auto* clause = with->get_if<JsonObject>();
      const JsonNode* ctes_node = clause ? member(*clause, "ctes") : nullptr;
      const auto* ctes = ctes_node ? ctes_node->get_if<JsonNode::Array>() : nullptr;
      if (ctes) {
        const JsonNode* recursive = member(*clause, "recursive");
        const bool* is_recursive = recursive ? recursive->get_if<bool>() : nullptr;
        // With RECURSIVE, the names enter scope before any query is walked, so a CTE may refer to
        // itself or to a later one. In WITH RECURSIVE a AS (SELECT * FROM b), b AS (SELECT * FROM
        // t), `b` is skipped and only `t` is found.
        if (is_recursive && *is_recursive) {
          for (const JsonNode& cte : *ctes) {
            const auto* c = cte.get_if<JsonObject>();
            if (const std::string* name = c ? string_member(*c, "name") : nullptr) {
              local.insert(*name);
            }
          }
        }
        for (const JsonNode& cte : *ctes) {
          const auto* c = cte.get_if<JsonObject>();
          if (!c) continue;
          // Walk first, add the name second: without RECURSIVE a query sees only enclosing names
          // and earlier CTEs. In WITH t AS (SELECT * FROM t) SELECT * FROM t, the inner `t` is
          // recorded as a relation and the outer one is not.
          if (const JsonNode* query = member(*c, "query")) block(*query, local);
          if (const std::string* name = string_member(*c, "name")) local.insert(*name);
        }
      }
    }
    for (const JsonMember& m : object->members()) {
      // The WITH queries were walked above under narrower scopes. Walking them again would find
      // nothing new and would double the work at each nested level.
      if (m.key != "with") value(m.node, local);
    }
  }

  void value(const JsonNode& node, const NameSet& scope) {
    if (const auto* items = node.get_if<JsonNode::Array>()) {
      for (const JsonNode& item : *items) value(item, scope);
      return;
    }
    const auto* object = node.get_if<JsonObject>();
    if (!object) return;
    // Handing over to `block` puts this object's WITH names in scope before its members are
    // walked; `block` then calls back here for those members.
    if (member(*object, "from")) return block(node, scope);
    const std::string* variant = string_member(*object, "variant");
    if (variant && (*variant == "Select" || *variant == "Values")) return block(node, scope);
    if (variant && *variant == "Table") {
      const std::string* name = string_member(*object, "name");
      // Names compare byte for byte, so a CTE named `T` does not hide a table named `t`.
      if (name && !scope.contains(*name)) found.insert(*name);
    }
    for (const JsonMember& m : object->members()) value(m.node, scope);
  }
};

PlannerError invalid_expression(std::string message) {
  return PlannerErrorKinds::InvalidExpression{std::move(message)};
}

}  // namespace

Result<std::vector<std::string>, PlannerError> serialize_view_definition(const Select& query) {
  auto tree = build_ast_json(query);
  if (!tree) {
    return unexpected(
        invalid_expression("cannot serialize view definition: " + tree.error().message));
  }
  DependencyWalk walk;
  walk.block(*tree, NameSet{});
  // The names are copied into owned strings while `tree` is still alive. Sorting is needed because
  // the hash set's order is unspecified, and the same query should give the same list.
  std::vector<std::string> names(walk.found.begin(), walk.found.end());
  std::sort(names.begin(), names.end());
  return names;
}

Result<void, PlannerError> store_view_definition(const Statement& query, TableMetadata& view) {
  const auto* select = std::get_if<Select>(&query.kind.value);
  if (!select) {
    return unexpected(PlannerError::unsupported_feature("non-SELECT view definition",
                                                        "a future version", query.span.start.line,
                                                        query.span.start.column));
  }
  std::string definition;
  definition.reserve(128);
  if (auto written = write_ast_json(query, definition, JsonForm::Stored); !written) {
    return unexpected(
        invalid_expression("cannot serialize view definition: " + written.error().message));
  }
  // This can still fail, so it runs before either property is touched.
  auto names = MORVEL_TRY(serialize_view_definition(*select));
  std::string dependencies;
  dependencies.reserve(128);
  // A query that reads no relation yields `[]`, which is stored too, so the property is present
  // even then.
  dependencies.push_back('[');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) dependencies.push_back(',');
    write_json_string(names[i], dependencies);
  }
  dependencies.push_back(']');
  // Replaces texts from an earlier definition, which a plain insert would keep.
  view.properties.insert_or_assign(std::string(kViewDefinitionProperty), std::move(definition));
  view.properties.insert_or_assign(std::string(kViewDependenciesProperty), std::move(dependencies));
  return {};
}

Result<Statement, PlannerError> read_view_definition(const TableMetadata& view) {
  auto it = view.properties.find(std::string(kViewDefinitionProperty));
  if (it == view.properties.end()) {
    return unexpected(invalid_expression("view '" + view.name + "' has no stored definition"));
  }
  auto statement = read_statement_json(it->second);
  if (!statement) {
    return unexpected(invalid_expression("view '" + view.name +
                                         "' definition is invalid: " + statement.error().message));
  }
  // The text may decode to another kind of statement. After this test callers can take the Select
  // alternative without checking again.
  if (!std::holds_alternative<Select>(statement->kind.value)) {
    return unexpected(invalid_expression("view '" + view.name + "' is not a SELECT"));
  }
  return std::move(*statement);
}

Result<std::optional<std::string>, AstJsonError> table_constraints_json(
    const std::vector<TableConstraint>& constraints) {
  if (constraints.empty()) return std::optional<std::string>();
  std::string text;
  text.reserve(128);
  text.push_back('[');
  for (size_t i = 0; i < constraints.size(); ++i) {
    if (i) text.push_back(',');
    // The array around the constraints is one level of the reader's limit.
    MORVEL_TRY_VOID(write_ast_json(constraints[i], text, JsonForm::Stored, 1));
  }
  text.push_back(']');
  return std::optional<std::string>(std::move(text));
}

Result<void, AstJsonError> set_table_constraints(TableMetadata& table,
                                                 const std::vector<TableConstraint>& constraints) {
  // An error returns here, ahead of the assignment. An empty list yields nothing, and assigning
  // that clears any earlier constraint text.
  auto text = MORVEL_TRY(table_constraints_json(constraints));
  table.constraints_json = std::move(text);
  return {};
}

Result<std::vector<TableConstraint>, AstDecodeError> table_constraints(const TableMetadata& table) {
  if (!table.constraints_json) return std::vector<TableConstraint>();
  return read_table_constraints_json(*table.constraints_json);
}

Result<std::string, AstJsonError> column_default_json(const Expr& expr) {
  std::string text;
  // Stored as a member of the table's object of DEFAULT texts.
  MORVEL_TRY_VOID(write_ast_json(expr, text, JsonForm::Stored, 1));
  return text;
}

Result<std::optional<Expr>, AstDecodeError> column_default(const ColumnMetadata& column) {
  // A missing text means the column has no DEFAULT and is a success; only a text that is present
  // but does not decode is an error.
  if (!column.default_json) return std::optional<Expr>();
  auto expr = MORVEL_TRY(read_expr_json(*column.default_json));
  return std::optional<Expr>(std::move(expr));
}

const CatalogTextChecks& stored_tree_checks() {
  // An engaged result means refusal and carries the decoder's message; nothing means the text was
  // accepted. The decoded tree itself is dropped.
  static const CatalogTextChecks checks{
      [](std::string_view text) -> std::optional<std::string> {
        auto read = read_table_constraints_json(text);
        if (!read) return std::move(read).error().message;
        return std::nullopt;
      },
      [](std::string_view text) -> std::optional<std::string> {
        auto read = read_expr_json(text);
        if (!read) return std::move(read).error().message;
        return std::nullopt;
      },
  };
  return checks;
}

}  // namespace morvel::sql::ast
