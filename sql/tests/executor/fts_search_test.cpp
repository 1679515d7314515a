// FTS_SEARCH with and without a full-text index on random documents and queries (also against
// the text-search functions themselves), what an indexed search reads, the index format check,
// the row cap, and the query-term helpers.
#include "sql/executor/query/fts_search.h"

#include <gtest/gtest.h>

#include <random>

#include "sql/executor/mod/dispatch.h"
#include "sql/executor/query/name_lookups.h"
#include "sql/executor/query/query_plan.h"
#include "sql/fts/fts_match.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/executor/sql_session.h"
#include "sql/values/relational_keys.h"
#include "sql/values/sql_value_eq.h"

namespace morvel::sql {
namespace {

// Runs SQL for setup but calls fts_search directly, so tests can look at its rows and errors
// without a SELECT around it.
class FtsRun : public exec_testing::SqlSession {
 public:
  FtsRun() : SqlSession(Txn::Plain) {}

  // A failed ASSERT leaves only this method; the calling test carries on with its next statement.
  void ok(const std::string& sql) {
    auto r = execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // "id:rank:headline|..." of FTS_SEARCH(table, 'body', query), or the error text.
  std::string search(const std::string& table, const std::string& query) {
    // The guard stays alive through the search because the context is built from the catalog it
    // protects.
    auto guard = catalog().read();
    const QueryContext ctx{context(), **guard};
    // No configuration is passed, so the search runs under "simple": the format version test below
    // shows an English index being passed over.
    const SqlValue args[] = {SqlValue::text(table), SqlValue::text("body"), SqlValue::text(query)};
    auto rows = fts_search(ctx, args);
    if (!rows) return rows.error().message();
    std::string out;
    for (const Row& r : *rows) {
      EXPECT_EQ(r.values[0].get<SqlValueKind::BigInt>(), int64_t(r.row_id));
      // std::to_string prints six decimals, so a rank of 1 reads "1.000000". Each row ends in '|',
      // which lets tests count rows by counting that character, provided the documents contain
      // none.
      out += std::to_string(r.row_id) + ":" +
             std::to_string(r.values[2].get<SqlValueKind::Double>()) + ":" +
             r.values[3].get<SqlValueKind::Text>() + "|";
    }
    return out;
  }
  // Puts the metadata straight into the overlay, past CREATE INDEX, so a test can plant an index
  // that lacks options or has no postings.
  void add_index(IndexMetadata index) {
    // The key is taken in its own statement because index is moved from in the next one.
    const QualifiedIndexName key = index.qualified_name();
    overlay().put_index(key, std::move(index));
  }
};

TEST(FtsSearch, indexed_and_unindexed_searches_agree_on_random_documents) {
  FtsRun run;
  run.ok("CREATE TABLE plain (body TEXT)");
  run.ok("CREATE TABLE indexed (body TEXT)");
  run.ok("CREATE INDEX fi ON indexed (body) USING FTS");
  const std::vector<std::string> words = {"cat", "dog", "car", "cart", "bird", "<x>", "&", "a\"b"};
  std::mt19937_64 rng(4918);
  // Both tables get the same values in the same order, so their row ids agree; the compared
  // strings contain those ids.
  for (int i = 0; i < 300; ++i) {
    std::string doc;
    // Zero to five words, so empty documents occur too. None of the words holds a single quote,
    // which is why the literal can be built without escaping.
    const int n = static_cast<int>(rng() % 6);
    for (int w = 0; w < n; ++w) doc += (w ? " " : "") + words[rng() % words.size()];
    const std::string value = (rng() % 10 == 0) ? "NULL" : "'" + doc + "'";
    run.ok("INSERT INTO plain VALUES (" + value + ")");
    run.ok("INSERT INTO indexed VALUES (" + value + ")");
  }
  // Rows that change or go after the postings were written are seen as they are now.
  run.ok("UPDATE indexed SET body = 'bird bird' WHERE body = 'cat'");
  run.ok("UPDATE plain SET body = 'bird bird' WHERE body = 'cat'");
  run.ok("DELETE FROM indexed WHERE body = 'dog'");
  run.ok("DELETE FROM plain WHERE body = 'dog'");
  // The list mixes plain terms, which postings can answer, with negations and a prefix, which
  // collect_query_terms reports as not plain. "x" and "b" occur only inside "<x>" and a"b, and
  // "zebra" is in no document, so its result must be empty from both tables.
  for (const std::string q : {"cat", "cat & dog", "cat | dog", "cat <-> dog", "(cat | car) & bird",
                              "cat & !dog", "ca:*", "!cat", "x", "b", "zebra", "cat & zebra"}) {
    const std::string plain = run.search("plain", q);
    EXPECT_EQ(run.search("indexed", q), plain) << q;
    // Without this check, two empty results would agree for every query and the test would prove
    // nothing.
    if (q == "cat & dog") {
      EXPECT_NE(plain, "") << "the table should hold matches";
    }
  }
}

// A random to_tsquery text over `words`: terms, prefix terms, !, &, |, <-> and parentheses.
std::string random_tsquery(std::mt19937_64& rng, const std::vector<std::string>& words, int depth) {
  // Above depth 3 the nine picks give a term two times, a negation once and a binary operator six
  // times. From depth 3 on only terms are left, which ends the recursion.
  const uint64_t pick = rng() % (depth >= 3 ? 2 : 9);
  if (pick < 2) {
    std::string term = words[rng() % words.size()];
    if (rng() % 6 == 0) {
      // Cut ASCII words only: a cut inside a UTF-8 sequence is not a word.
      const bool ascii = std::all_of(term.begin(), term.end(), [](char c) { return c > 0; });
      // Keeps between one character and the whole word: "zebra" can become anything from "z:*" to
      // "zebra:*".
      if (ascii) term = term.substr(0, 1 + rng() % term.size());
      term += ":*";
    }
    return term;
  }
  if (pick == 2) return "!" + random_tsquery(rng, words, depth + 1);
  static const char* const kOps[] = {" & ", " | ", " <-> "};
  // The parentheses fix the shape of the query, so operator precedence has no say in how it
  // parses.
  return "(" + random_tsquery(rng, words, depth + 1) + kOps[rng() % 3] +
         random_tsquery(rng, words, depth + 1) + ")";
}

// FTS_SEARCH's rows equal what the text-search functions give each stored document (match,
// rank and the escaped headline), with and without an index, under both configurations.
TEST(FtsSearch, rows_equal_the_text_search_functions_on_random_documents_and_queries) {
  FtsRun run;
  run.ok("CREATE TABLE plain (body TEXT)");
  run.ok("CREATE TABLE simple_ix (body TEXT)");
  run.ok("CREATE TABLE english_ix (body TEXT)");
  run.ok("CREATE INDEX si ON simple_ix (body) USING FTS");
  run.ok("CREATE INDEX ei ON english_ix (body) USING FTS WITH (config = 'english')");
  const std::vector<std::string> words = {
      "cat",  "Cats", "dog",   "dogs", "running", "runs", "boxes", "box", "Ünïcode",
      "ΣΑΣ",  "σας",  "a_b",   "x9",   "&",       "<b>",  "\"q\"", "car", "ca",
      "über", "CAT",  "cat's", "--",   "dog-x",   "é",    "boxed"};
  std::mt19937_64 rng(4949);
  // Position d holds the document of row d + 1. NULL documents keep their place as nullopt;
  // leaving them out would shift the ids of all later rows.
  std::vector<std::optional<std::string>> docs;
  for (int i = 0; i < 120; ++i) {
    std::string doc;
    const int n = static_cast<int>(rng() % 9);
    for (int w = 0; w < n; ++w)
      doc += (w ? (rng() % 4 ? " " : ", ") : "") + words[rng() % words.size()];
    std::optional<std::string> stored;
    if (rng() % 12 != 0) stored = doc;
    docs.push_back(stored);
    std::string literal = "NULL";
    if (stored) {
      literal = "'";
      // "cat's" contains a single quote, which a SQL string literal needs doubled.
      for (char c : doc) literal += c == '\'' ? std::string("''") : std::string(1, c);
      literal += "'";
    }
    for (const char* table : {"plain", "simple_ix", "english_ix"}) {
      run.ok(std::string("INSERT INTO ") + table + " VALUES (" + literal + ")");
    }
  }
  const std::vector<std::string> query_words = {"cat", "dogs", "run", "running", "box", "ünïcode",
                                                "σας", "ca",   "x9",  "b",       "q",   "zebra"};
  // Unlike FtsRun::search, this passes the configuration as a fourth argument and returns the rows
  // themselves, so the rank is compared as a value and not as six printed decimals.
  auto search = [&](const std::string& table, const std::string& query,
                    const std::string& config) -> Result<std::vector<Row>, ExecutorError> {
    auto guard = run.catalog().read();
    const QueryContext ctx{run.context(), **guard};
    const SqlValue args[] = {SqlValue::text(table), SqlValue::text("body"), SqlValue::text(query),
                             SqlValue::text(config)};
    return fts_search(ctx, args);
  };
  int matched_queries = 0;
  for (int i = 0; i < 150; ++i) {
    const std::string query = random_tsquery(rng, query_words, 0);
    // The same query text can match different documents in each configuration: under English
    // "running" and "runs" share a stem, under simple they are different words.
    for (const std::string config : {"simple", "english"}) {
      auto parsed = TsQuery::parse(config, query);
      ASSERT_TRUE(parsed) << query << ": " << parsed.error();
      std::vector<Row> expected;
      for (size_t d = 0; d < docs.size(); ++d) {
        // A NULL body is never a match, not even for a query that is only a negation.
        if (!docs[d]) continue;
        auto tokens = fts_tokenize(config, *docs[d]);
        ASSERT_TRUE(tokens);
        // An empty result means no match. The rank is not used for this decision, only reported in
        // the expected row.
        if (tsquery_matches(*tokens, *parsed).empty()) continue;
        auto headline = ts_headline(config, *docs[d], *parsed);
        ASSERT_TRUE(headline);
        const uint64_t id = d + 1;
        // The value order is the result's column order: row id, stored text, rank, headline.
        // Expected rows are built by ascending id, so the comparison below also fixes the order in
        // which fts_search returns them.
        expected.push_back(
            Row{{SqlValue::big_int(int64_t(id)), SqlValue::text(*docs[d]),
                 SqlValue::float64(match_tsquery(*tokens, *parsed)), SqlValue::text(*headline)},
                id});
      }
      // Adds 1 for each pair of query and configuration with a match. Of the 300 pairs more than
      // 100 must match, or the row comparisons would mostly be between empty lists.
      matched_queries += !expected.empty();
      // The index has to have been built under the searched configuration; the plain table answers
      // for both.
      const std::string indexed = config == "simple" ? "simple_ix" : "english_ix";
      for (const std::string& table : {std::string("plain"), indexed}) {
        auto rows = search(table, query, config);
        ASSERT_TRUE(rows) << table << " " << query << ": " << rows.error().message();
        // Has to be a fatal check, as the loop below indexes rows by positions taken from
        // expected.
        ASSERT_EQ(rows->size(), expected.size()) << table << " " << config << " " << query;
        for (size_t r = 0; r < expected.size(); ++r) {
          EXPECT_EQ((*rows)[r].row_id, expected[r].row_id) << query;
          ASSERT_EQ((*rows)[r].values.size(), 4u);
          for (size_t c = 0; c < 4; ++c) {
            EXPECT_TRUE(sql_value_eq((*rows)[r].values[c], expected[r].values[c]))
                << table << " " << config << " " << query << " row " << expected[r].row_id
                << " column " << c;
          }
        }
      }
    }
  }
  EXPECT_GT(matched_queries, 100) << "the queries should match documents";
}

// CREATE INDEX over rows already stored writes their postings in runs of rows; every run's
// rows are found, also those of the last, partial run.
TEST(FtsSearch, an_index_built_over_many_rows_lists_every_row) {
  FtsRun run;
  run.ok("CREATE TABLE plain (body TEXT)");
  run.ok("CREATE TABLE indexed (body TEXT)");
  std::mt19937_64 rng(2049);
  for (const char* name : {"plain", "indexed"}) {
    const TableMetadata table = run.table(name);
    // Writing through TableStorage skips the SQL insert path, and no index exists yet, so all
    // postings have to come from the CREATE INDEX below.
    TableStorage storage(run.txn(), table);
    // Restarting the generator gives the second table the same 4500 documents under the same ids.
    rng.seed(2049);
    for (uint64_t id = 1; id <= 4500; ++id) {
      const std::string doc = "w" + std::to_string(rng() % 40) + " w" + std::to_string(rng() % 40);
      ASSERT_TRUE(storage.insert(id, std::vector<SqlValue>{SqlValue::text(doc)}));
    }
  }
  run.ok("CREATE INDEX fi ON indexed (body) USING FTS");
  // With 40 words, a given ordered pair is expected about 4500 / 1600 = 2.8 times, so even "w0 <->
  // w0" can find several rows. The check below requires at least two per query.
  for (const std::string q : {"w1", "w7 | w39", "w3 & w4", "w0 <-> w0"}) {
    const std::string plain = run.search("plain", q);
    EXPECT_EQ(run.search("indexed", q), plain) << q;
    EXPECT_GT(std::count(plain.begin(), plain.end(), '|'), 1) << q;
  }
}

// With an index and plain terms, only the rows the postings list are read: a damaged row the
// query does not match is never decoded, while a search without the index reads it and fails.
TEST(FtsSearch, an_indexed_search_reads_only_its_candidate_rows) {
  FtsRun run;
  run.ok("CREATE TABLE indexed (body TEXT)");
  run.ok("CREATE INDEX fi ON indexed (body) USING FTS");
  run.ok("INSERT INTO indexed VALUES ('cat one'), ('dog'), ('cat two')");
  // Row 2 is 'dog', the second of the inserted rows. Only its stored bytes are replaced, so the
  // postings are still those of the original text.
  ASSERT_TRUE(run.txn().put(encode_row_key(run.table("indexed").table_id, 2), Bytes{0xff}));
  EXPECT_EQ(run.search("indexed", "cat"), "1:0.500000:<b>cat</b> one|3:0.500000:<b>cat</b> two|");
  // A negation keeps the query from being plain, so the postings cannot narrow the rows. Reading
  // row 2 then fails the search instead of being skipped.
  EXPECT_TRUE(run.search("indexed", "cat & !dog").starts_with("storage error: "))
      << run.search("indexed", "cat & !dog");
}

TEST(FtsSearch, an_index_needs_format_version_one) {
  FtsRun run;
  run.ok("CREATE TABLE t (body TEXT)");
  run.ok("INSERT INTO t VALUES ('cat')");
  const TableMetadata t = run.table("t");
  IndexMetadata index;
  index.index_id = 900;
  index.name = "old";
  index.table = "t";
  index.columns = {"body"};
  index.column_indices = {0};
  index.method = IndexMethod::Fts;
  // The configuration matches the search, but no format version is given. The search has to report
  // that and not quietly scan the table.
  index.options = {{"config", "simple"}};
  run.add_index(index);
  EXPECT_EQ(run.search("t", "cat"),
            "invalid operation: FTS_SEARCH - unsupported or missing FTS index format version");
  // An index under another configuration is not this search's.
  IndexMetadata english = index;
  // This index has no version either, yet the search succeeds, so the configuration is compared
  // before the version. It also shows that the upper-case option name is recognized: read as a
  // simple index, it would fail like the one above.
  english.index_id = 901;
  english.name = "en";
  english.options = {{"CONFIG", "english"}};
  // A second session is needed because the first still holds the index that makes its searches
  // fail.
  FtsRun other;
  other.ok("CREATE TABLE t (body TEXT)");
  other.ok("INSERT INTO t VALUES ('cat')");
  other.add_index(english);
  EXPECT_EQ(other.search("t", "cat"), "1:1.000000:<b>cat</b>|");
}

TEST(FtsSearch, result_is_capped_at_100000_rows) {
  FtsRun run;
  run.ok("CREATE TABLE t (body TEXT)");
  const TableMetadata t = run.table("t");
  TableStorage storage(run.txn(), t);
  // Fills the table to exactly the limit, which must still pass. One more matching row turns the
  // whole result into an error; it is not cut to the first 100000.
  for (uint64_t id = 1; id <= kFtsSearchRowLimit; ++id) {
    ASSERT_TRUE(storage.insert(id, std::vector<SqlValue>{SqlValue::text("cat")}));
  }
  {
    const std::string all = run.search("t", "cat");
    EXPECT_EQ(std::count(all.begin(), all.end(), '|'), 100000);
  }
  ASSERT_TRUE(storage.insert(kFtsSearchRowLimit + 1, std::vector<SqlValue>{SqlValue::text("cat")}));
  EXPECT_EQ(run.search("t", "cat"), "invalid operation: FTS_SEARCH - result exceeds 100000 rows");
}

// The headline's limit counts the escaped text and the markers: 1048576 bytes pass, one
// entity more fails the whole call.
TEST(FtsSearch, headline_limit_counts_entities_and_markers) {
  FtsRun run;
  run.ok("CREATE TABLE t (body TEXT)");
  const TableMetadata table = run.table("t");
  TableStorage storage(run.txn(), table);
  // "<b>cat</b> " and 209713 "&amp;": 11 + 5 * 209713 = 1048576 bytes.
  const std::string fits = "cat " + std::string(209713, '&');
  ASSERT_TRUE(storage.insert(1, std::vector<SqlValue>{SqlValue::text(fits)}));
  const std::string found = run.search("t", "cat");
  // The short literal stands for what FtsRun::search adds around the headline: id, rank,
  // separators and the closing '|'.
  EXPECT_EQ(found.size(), std::string("1:1.000000:|").size() + 1048576);
  EXPECT_TRUE(found.starts_with("1:1.000000:<b>cat</b> &amp;&amp;")) << found.substr(0, 40);
  // The added quote has to be escaped as well, which passes the limit. Row 1 still fits, but its
  // result is lost with the failed call.
  ASSERT_TRUE(storage.insert(2, std::vector<SqlValue>{SqlValue::text(fits + "\"")}));
  EXPECT_EQ(run.search("t", "cat"),
            "invalid operation: FTS_SEARCH - headline exceeds 1048576 bytes");
}

// Arguments the type checker cannot see (a parameter, a value from elsewhere) are checked
// when the search runs.
TEST(FtsSearch, a_non_text_argument_names_its_type) {
  FtsRun run;
  run.ok("CREATE TABLE t (body TEXT)");
  auto guard = run.catalog().read();
  const QueryContext ctx{run.context(), **guard};
  // The table is empty, so the error must come from checking the argument and not from reading a
  // row.
  const SqlValue args[] = {SqlValue::text("t"), SqlValue::text("body"), SqlValue::integer(7)};
  auto rows = fts_search(ctx, args);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "invalid operation: FTS_SEARCH - expected TEXT, found Integer");
}

// The return value says whether the query consists of plain terms only. The set sorts and merges
// them, so "b <-> a" gives "a b" and a second cat adds nothing.
TEST(FtsSearch, query_terms_are_collected_only_from_plain_queries) {
  struct Case {
    std::string query;
    bool plain;
    std::string terms;
  };
  const std::vector<Case> cases = {
      {"cat & dog | cat", true, "cat dog"},
      {"b <-> a", true, "a b"},
      {"cat & !dog", false, ""},
      {"ca:* | dog", false, ""},
      {"dog | ca:*", false, "dog"},
  };
  for (const Case& c : cases) {
    auto q = TsQuery::parse("simple", c.query);
    ASSERT_TRUE(q) << c.query;
    std::set<std::string> terms;
    EXPECT_EQ(collect_query_terms(*q, terms), c.plain) << c.query;
    std::string joined;
    for (const std::string& t : terms) joined += (joined.empty() ? "" : " ") + t;
    // For a query that is not plain, an empty expectation means the leftover terms are not
    // checked.
    if (c.plain || !c.terms.empty()) {
      EXPECT_EQ(joined, c.terms) << c.query;
    }
  }
  // Two names that differ only in case are separate columns, so lookups have to compare exactly;
  // "A" must not stop at "a".
  const std::vector<ColumnMetadata> columns = {column_metadata("a", ResolvedType::text()),
                                               column_metadata("A", ResolvedType::text())};
  EXPECT_EQ(find_column_index(columns, "A"), 1u);
  EXPECT_EQ(find_column_index(columns, "a"), 0u);
  EXPECT_EQ(find_column_index(columns, "b"), std::nullopt);
  // The result points into the caller's vector, so it is valid only as long as that vector is
  // alive and unchanged.
  EXPECT_EQ(find_column(columns, "A"), &columns[1]);
  EXPECT_EQ(column_name_refs(columns), (std::vector<std::string_view>{"a", "A"}));
}

}  // namespace
}  // namespace morvel::sql
