/*
 * Connects SQL values to the text-search engine: arguments are read as text, handed to the engine,
 * and its result is turned back into a SQL value. Arguments pass through fts_text_argument, where
 * a NULL makes the caller return a default SqlValue() and a value that is not text becomes an
 * error. The three tsquery functions share tsquery_parse and differ only in the syntax they ask
 * for. Engine failures arrive as messages and leave through fts_error, which attaches the SQL
 * function's name. The text views borrow from `args`, so the values must stay alive for the whole
 * call.
 */
#include "sql/functions/text_search_functions.h"

#include "sql/fts/fts_match.h"
#include "sql/fts/tsquery.h"
#include "sql/fts/tsvector.h"
#include "sql/values/json/json_arguments.h"

namespace morvel::sql {
namespace text_search_detail {

enum class QuerySyntax : uint8_t { Operators, Plain, WebSearch };

ExecutorError fts_error(std::string_view function, std::string message) {
  return invalid_function_argument(function, std::move(message));
}

// Expects at least one argument. A single argument is the query, read under "simple"; with two or
// more, args[0] is the configuration and args[1] the query.
Result<SqlValue, ExecutorError> tsquery_parse(std::string_view function,
                                              std::span<const SqlValue> args, QuerySyntax syntax) {
  std::string_view config = "simple";
  size_t query_at = 0;
  if (args.size() >= 2) {
    std::optional<std::string_view> c = MORVEL_TRY(fts_text_argument(function, args[0]));
    // Returns before the query argument is looked at, so a NULL configuration wins over a query of
    // the wrong type.
    if (!c) return SqlValue();
    config = *c;
    query_at = 1;
  }
  std::optional<std::string_view> text = MORVEL_TRY(fts_text_argument(function, args[query_at]));
  if (!text) return SqlValue();
  auto query = syntax == QuerySyntax::Operators ? TsQuery::parse(config, *text)
               : syntax == QuerySyntax::Plain   ? parse_plain_tsquery(config, *text)
                                                : parse_websearch_tsquery(config, *text);
  if (!query) return unexpected(fts_error(function, std::move(query.error())));
  // The result is written from the parsed query, not copied from the input, so it has the
  // formatter's spelling whichever syntax was read.
  return SqlValue::text(format_tsquery(*query));
}

}  // namespace text_search_detail

Result<std::optional<std::string_view>, ExecutorError> fts_text_argument(std::string_view function,
                                                                         const SqlValue& value) {
  using namespace text_search_detail;
  if (value.is_null()) return std::optional<std::string_view>();
  if (const std::string* s = value.get_if<SqlValueKind::Text>()) {
    return std::optional<std::string_view>(*s);
  }
  return unexpected(fts_error(function, "expected TEXT, found " + std::string(value.type_name())));
}

Result<SqlValue, ExecutorError> fn_to_tsvector(std::span<const SqlValue> args) {
  using namespace text_search_detail;
  constexpr std::string_view kName = "TO_TSVECTOR";
  std::string_view config = "simple";
  size_t document_at = 0;
  if (args.size() >= 2) {
    std::optional<std::string_view> c = MORVEL_TRY(fts_text_argument(kName, args[0]));
    if (!c) return SqlValue();
    config = *c;
    document_at = 1;
  }
  std::optional<std::string_view> document =
      MORVEL_TRY(fts_text_argument(kName, args[document_at]));
  if (!document) return SqlValue();
  FtsTermList terms;
  // Tokenizing fills `terms` and formatting then reads them; either step can fail, and both report
  // under the same function name.
  auto tokenized = fts_tokenize_terms(config, *document, terms);
  if (!tokenized) return unexpected(fts_error(kName, std::move(tokenized.error())));
  auto text = format_tsvector_terms(terms);
  if (!text) return unexpected(fts_error(kName, std::move(text.error())));
  return SqlValue::text(std::move(*text));
}

Result<SqlValue, ExecutorError> fn_to_tsquery(std::span<const SqlValue> args) {
  using namespace text_search_detail;
  return tsquery_parse("TO_TSQUERY", args, QuerySyntax::Operators);
}

Result<SqlValue, ExecutorError> fn_plainto_tsquery(std::span<const SqlValue> args) {
  using namespace text_search_detail;
  return tsquery_parse("PLAINTO_TSQUERY", args, QuerySyntax::Plain);
}

Result<SqlValue, ExecutorError> fn_websearch_to_tsquery(std::span<const SqlValue> args) {
  using namespace text_search_detail;
  return tsquery_parse("WEBSEARCH_TO_TSQUERY", args, QuerySyntax::WebSearch);
}

Result<SqlValue, ExecutorError> fn_ts_rank(std::span<const SqlValue> args) {
  using namespace text_search_detail;
  constexpr std::string_view kName = "TS_RANK";
  std::optional<std::string_view> vector = MORVEL_TRY(fts_text_argument(kName, args[0]));
  if (!vector) return SqlValue();
  std::optional<std::string_view> query_text = MORVEL_TRY(fts_text_argument(kName, args[1]));
  if (!query_text) return SqlValue();
  // Parsing starts only after both NULL checks, so a NULL query hides a malformed vector. When
  // both texts are malformed, the vector's error is the one reported.
  auto tokens = parse_tsvector_text(*vector);
  if (!tokens) return unexpected(fts_error(kName, std::move(tokens.error())));
  auto query = TsQuery::parse("simple", *query_text);
  if (!query) return unexpected(fts_error(kName, std::move(query.error())));
  return SqlValue::float64(match_tsquery(*tokens, *query));
}

Result<SqlValue, ExecutorError> fn_ts_headline(std::span<const SqlValue> args) {
  using namespace text_search_detail;
  constexpr std::string_view kName = "TS_HEADLINE";
  std::string_view parts[3];
  // Three or more arguments mean configuration, document, query; otherwise they are document,
  // query.
  const size_t count = args.size() >= 3 ? 3 : 2;
  for (size_t i = 0; i < count; ++i) {
    std::optional<std::string_view> text = MORVEL_TRY(fts_text_argument(kName, args[i]));
    if (!text) return SqlValue();
    parts[i] = *text;
  }
  const std::string_view config = count == 3 ? parts[0] : "simple";
  // Counting from the end serves both layouts: with count 3 the document is parts[1] and the query
  // parts[2], with count 2 they are parts[0] and parts[1].
  const std::string_view document = parts[count - 2];
  auto query = TsQuery::parse(config, parts[count - 1]);
  if (!query) return unexpected(fts_error(kName, std::move(query.error())));
  auto headline = ts_headline(config, document, *query);
  if (!headline) return unexpected(fts_error(kName, std::move(headline.error())));
  return SqlValue::text(std::move(*headline));
}

}  // namespace morvel::sql
