/*
 * Vets the options and column of a full-text index when it is created, and turns a row into the
 * terms stored for it. update_fts_postings accepts only an index whose options carry format
 * version "1", so validate_fts_index_options has to have run on the metadata first. The definition
 * check and the row path read the configuration through the same lookup, so a configuration
 * accepted at creation is the one rows are tokenized with.
 */
#include "sql/fts/fts_index.h"

#include <fmt/format.h>

#include <algorithm>

#include "sql/fts/fts_tokenizer.h"

namespace morvel::sql {
namespace {

using EK = ExecutorErrorKinds;

constexpr std::string_view kCreate = "CREATE INDEX USING FTS";
constexpr std::string_view kMaintenance = "FTS index maintenance";

ExecutorError invalid(std::string_view operation, std::string reason) {
  return EK::InvalidOperation{std::string(operation), std::move(reason)};
}

// The length test comes first so that key[i] stays in range: "Config" matches, "configs" does not.
bool config_key(std::string_view key) {
  if (key.size() != 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != "config"[i]) return false;
  }
  return true;
}

}  // namespace

Result<void, ExecutorError> validate_fts_index_options(IndexMetadata& index) {
  if (std::optional<std::string_view> v = find_fts_format_version_option(index.options)) {
    if (*v == "1") return {};
    return unexpected(
        invalid(kCreate, fmt::format("unsupported FTS index format version '{}'", *v)));
  }
  index.options.emplace_back("fts_format_version", "1");
  return {};
}

Result<void, ExecutorError> validate_fts_index_definition(const IndexMetadata& index,
                                                          const ResolvedType& column_type) {
  if (index.unique || index.column_indices.size() != 1 || !(column_type == ResolvedType::text())) {
    return unexpected(invalid(kCreate, "FTS indexes require one non-unique TEXT column"));
  }
  // An empty text has no words and no size to exceed, so this call tests only the configuration
  // name and refuses an unknown one before a row is indexed.
  auto checked = fts_tokenize(fts_index_config(index.options), "");
  if (!checked) return unexpected(invalid(kMaintenance, checked.error()));
  return {};
}

std::string_view fts_index_config(const IndexOptionList& options) {
  for (const auto& [key, value] : options) {
    if (config_key(key)) return value;
  }
  return "simple";
}

Result<std::vector<std::string>, ExecutorError> update_fts_postings(
    const IndexMetadata& index, std::span<const SqlValue> values) {
  const std::optional<std::string_view> version = find_fts_format_version_option(index.options);
  if (!version || *version != "1") {
    return unexpected(invalid(kMaintenance, "unsupported or missing FTS index format version"));
  }
  static const SqlValue kNull;
  // A row too short for the indexed column, or an index without columns, reads as kNull instead of
  // indexing out of range.
  const SqlValue& value = !index.column_indices.empty() && index.column_indices[0] < values.size()
                              ? values[index.column_indices[0]]
                              : kNull;
  std::vector<std::string> terms;
  if (value.is_null()) return terms;
  const std::string* text = value.get_if<SqlValueKind::Text>();
  if (!text) {
    return unexpected(
        invalid(kMaintenance, fmt::format("expected TEXT, found {}", value.type_name())));
  }
  auto tokens = fts_tokenize(fts_index_config(index.options), *text);
  if (!tokens) return unexpected(invalid(kMaintenance, tokens.error()));
  terms.reserve(tokens->size());
  for (FtsToken& t : *tokens) terms.push_back(std::move(t.term));
  // std::unique drops only adjacent repeats, so the sort must come first: "b a b" becomes a, b, b
  // and then a, b.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

}  // namespace morvel::sql
