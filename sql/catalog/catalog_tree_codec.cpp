/*
 * Converts between the in-memory TableMetadata and the PersistedTableMeta record. Constraints and
 * column defaults have no fields of their own in the record, so they travel as JSON text under two
 * reserved property keys. Writing folds them into the properties; reading lifts them out again,
 * running the caller's CatalogTextChecks on the text before keeping it.
 */
#include "sql/catalog/catalog_tree_codec.h"

#include <fmt/format.h>

#include "sql/ast/json/ast_json.h"
#include "sql/values/json/json_tree.h"

namespace morvel::sql {
namespace {

std::optional<std::string> json_syntax_error(std::string_view text) {
  auto tree = read_json(text, ast::kStoredTreeMaxDepth);
  if (!tree) return tree.error().description();
  return std::nullopt;
}

}  // namespace

// Checks syntax only: constraints must be a JSON array, while a default may be any JSON value. A
// check returns the reason for refusal, or nullopt to accept. The static object is built once and
// outlives its callers' references.
const CatalogTextChecks& CatalogTextChecks::json_syntax() {
  static const CatalogTextChecks checks{
      [](std::string_view text) -> std::optional<std::string> {
        auto tree = read_json(text, ast::kStoredTreeMaxDepth);
        if (!tree) return tree.error().description();
        if (!tree->get_if<JsonNode::Array>()) return std::string("not a JSON array");
        return std::nullopt;
      },
      [](std::string_view text) { return json_syntax_error(text); },
  };
  return checks;
}

PersistedTableMeta constraints_to_json(const TableMetadata& t) {
  PersistedTableMeta m;
  m.table_id = t.table_id;
  m.name = t.name;
  m.catalog_name = t.catalog_name;
  m.namespace_name = t.namespace_name;
  m.table_type = t.table_type;
  m.data_source_format = t.data_source_format;
  m.columns.reserve(t.columns.size());
  // Grows into one JSON object, left open until the end: defaults 1 for a and 2 for c give
  // {"a":1,"c":2 and the brace is added below. default_json is spliced in verbatim, so it must
  // already be valid JSON.
  std::string defaults;
  for (const auto& c : t.columns) {
    m.columns.push_back({c.name, c.data_type, c.not_null, c.primary_key, c.unique,
                         c.generated_sequence, c.generated_sequence_options});
    if (c.default_json) {
      defaults += defaults.empty() ? "{" : ",";
      write_json_string(c.name, defaults);
      defaults += ':';
      defaults += *c.default_json;
    }
  }
  m.primary_key = t.primary_key;
  m.storage_options = t.storage_options;
  m.storage_location = t.storage_location;
  m.comment = t.comment;
  m.properties.reserve(t.properties.size() + 2);
  for (const auto& [k, v] : t.properties) {
    // Skips the reserved keys so that the fields of `t` are their only source and neither key is
    // stored twice.
    if (k == kConstraintsProperty || k == kColumnDefaultsProperty) continue;
    m.properties.emplace_back(k, v);
  }
  if (t.constraints_json) m.properties.emplace_back(kConstraintsProperty, *t.constraints_json);
  if (!defaults.empty()) m.properties.emplace_back(kColumnDefaultsProperty, defaults + "}");
  return m;
}

Result<TableMetadata, CatalogStoreError> constraints_from_json(PersistedTableMeta m,
                                                               const CatalogTextChecks& checks) {
  auto fail = [&](std::string what) {
    return unexpected(
        CatalogStoreError(BinaryError{fmt::format("table '{}': {}", m.name, what), false}));
  };
  TableMetadata t;
  t.table_id = m.table_id;
  // Copied, not moved, because fail() still reads m.name for its messages.
  t.name = m.name;
  t.catalog_name = std::move(m.catalog_name);
  t.namespace_name = std::move(m.namespace_name);
  t.table_type = m.table_type;
  t.data_source_format = m.data_source_format;
  t.columns.reserve(m.columns.size());
  for (auto& c : m.columns) {
    ColumnMetadata col;
    col.name = std::move(c.name);
    col.data_type = std::move(c.data_type);
    col.not_null = c.not_null;
    col.primary_key = c.primary_key;
    col.unique = c.unique;
    col.generated_sequence = std::move(c.generated_sequence);
    col.generated_sequence_options = std::move(c.generated_sequence_options);
    t.columns.push_back(std::move(col));
  }
  t.primary_key = std::move(m.primary_key);
  t.storage_options = m.storage_options;
  t.storage_location = std::move(m.storage_location);
  t.comment = std::move(m.comment);
  // Runs after the columns are filled in, since defaults are matched to them by name. The view
  // properties are not lifted out here and stay among the ordinary ones.
  for (auto& [k, v] : m.properties) {
    if (k == kConstraintsProperty) {
      if (auto why = checks.constraints(v)) return fail("unreadable constraints: " + *why);
      t.constraints_json = std::move(v);
    } else if (k == kColumnDefaultsProperty) {
      auto tree = read_json(v, ast::kStoredTreeMaxDepth);
      // Null for unparsable text and for JSON of another kind alike, so one message covers both.
      auto* members = tree ? tree->get_if<JsonObject>() : nullptr;
      if (!members) return fail("unreadable column defaults: not a JSON object");
      for (auto& [column, node] : members->mutable_members()) {
        // The default is written out anew from the parsed tree, so default_json may differ in
        // spacing from the stored text.
        std::string text = write_json(node);
        auto it = std::find_if(t.columns.begin(), t.columns.end(),
                               [&](const ColumnMetadata& c) { return c.name == column; });
        if (it == t.columns.end()) {
          return fail(fmt::format("DEFAULT stored for unknown column '{}'", column));
        }
        if (auto why = checks.default_expr(text)) {
          return fail(fmt::format("unreadable DEFAULT of column '{}': {}", column, *why));
        }
        it->default_json = std::move(text);
      }
    } else {
      t.properties.insert_or_assign(std::move(k), std::move(v));
    }
  }
  return t;
}

}  // namespace morvel::sql
