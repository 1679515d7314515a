// Full-text and JSON function throughput beside SQLite in one run: to_tsvector MB/s on English
// prose under "simple" and "english" against inserting the same documents into an FTS5 table,
// ts_rank calls per second on 1 KB documents, and json_extract calls per second on 1 KB JSON
// documents against SQLite's json_extract over the same documents.
//
//   fts_bench [--docs N] [--rounds R] [--only fts|json]
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sql/functions/json_functions.h"
#include "sql/functions/text_search_functions.h"

namespace morvel::sql {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so an adjustment of the system time during a run cannot
// distort or negate an interval.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// About 1 KB of English-like prose per document: common words with their inflections,
// capitalised sentence starts and punctuation.
std::vector<std::string> prose_documents(size_t count) {
  // Each entry must begin with a lower-case ASCII letter, because sentence starts are capitalised
  // by arithmetic on that first character. The list includes the four terms of the ts_rank query
  // (database, queries, running, river), so that query has real words to find.
  static const char* const kWords[] = {
      "the",      "of",       "and",     "to",         "in",        "a",          "is",
      "that",     "for",      "it",      "as",         "was",       "with",       "be",
      "by",       "on",       "not",     "he",         "this",      "are",        "or",
      "his",      "from",     "at",      "which",      "but",       "have",       "an",
      "had",      "they",     "you",     "were",       "their",     "one",        "all",
      "we",       "can",      "her",     "has",        "there",     "been",       "if",
      "more",     "when",     "will",    "would",      "who",       "so",         "no",
      "running",  "jumped",   "dogs",    "houses",     "walking",   "searched",   "indexes",
      "database", "queries",  "storage", "engines",    "documents", "terms",      "ranking",
      "headline", "matched",  "tables",  "processing", "written",   "reading",    "values",
      "river",    "mountain", "city",    "people",     "children",  "history",    "between",
      "through",  "during",   "without", "government", "important", "children's", "world's"};
  // The fixed seed makes repeated runs build the same documents, so figures from different runs
  // stay comparable.
  std::mt19937 rng(42);
  std::vector<std::string> docs;
  docs.reserve(count);
  for (size_t d = 0; d < count; ++d) {
    std::string doc;
    bool sentence_start = true;
    // The size is tested before a word is added, so a document overshoots slightly: at most 999
    // bytes plus a ten-letter word and two separator characters, which gives 1000 to 1011 bytes.
    while (doc.size() < 1000) {
      std::string w = kWords[rng() % (sizeof kWords / sizeof *kWords)];
      if (sentence_start) w[0] = char(w[0] - 'a' + 'A');
      sentence_start = false;
      doc += w;
      // Of the sixteen values, 0 ends the sentence, 1 adds a comma and the other fourteen add a
      // plain space, so a sentence averages sixteen words.
      const unsigned p = rng() % 16;
      if (p == 0) {
        doc += ". ";
        sentence_start = true;
      } else if (p == 1) {
        doc += ", ";
      } else {
        doc += ' ';
      }
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

// About 1 KB of JSON per document: nested objects and arrays, strings, numbers, booleans.
std::vector<std::string> json_documents(size_t count) {
  std::mt19937 rng(7);
  std::vector<std::string> docs;
  docs.reserve(count);
  for (size_t d = 0; d < count; ++d) {
    std::string doc = "{\"id\":" + std::to_string(d) + ",\"name\":\"customer " +
                      std::to_string(rng() % 100000) + "\",\"active\":true,\"tags\":[";
    // The comma goes before all tags but the first, which keeps the array valid JSON. Numbers come
    // from 0 to 49, so a document may repeat a tag.
    for (int t = 0; t < 8; ++t) doc += (t ? ",\"tag" : "\"tag") + std::to_string(rng() % 50) + "\"";
    doc += "],\"address\":{\"street\":\"" + std::to_string(rng() % 999) +
           " Main Street\",\"city\":\"Springfield\",\"zip\":\"" + std::to_string(rng() % 99999) +
           "\"},\"orders\":[";
    // The loop is bounded by the document's size, not by a number of orders. The last order starts
    // at 959 bytes at most and adds up to 40, and the closing score adds 14 to 16, so documents
    // end between 974 and 1015 bytes.
    for (int o = 0; doc.size() < 960; ++o) {
      doc += (o ? "," : "") + std::string("{\"sku\":\"A") + std::to_string(rng() % 9999) +
             "\",\"qty\":" + std::to_string(rng() % 9 + 1) +
             ",\"price\":" + std::to_string(rng() % 10000) + ".25}";
    }
    doc += "],\"score\":" + std::to_string(rng() % 1000) + ".5}";
    docs.push_back(std::move(doc));
  }
  return docs;
}

// One timed run. The units are input bytes for the indexing measurements and function calls for
// the others, so two figures can be compared only when they count the same thing.
struct Figure {
  double seconds = 0;
  double units = 0;
};

// The fastest of three runs: the machine is shared, so the best run is the least disturbed.
template <class F>
Figure best_of_three(F run) {
  // This run counts as the first of the three. Runs are compared by rate, and since each callable
  // does its own timing, the setup it repeats on every run stays out of the result.
  Figure best = run();
  for (int i = 0; i < 2; ++i) {
    const Figure f = run();
    if (f.units / f.seconds > best.units / best.seconds) best = f;
  }
  return best;
}

// Ends the whole process with status 1, so callers go on to use a result after their check without
// a further branch.
void fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "fts_bench: %s: %s\n", what, why.c_str());
  std::exit(1);
}

// Accepts the done and row codes as well as OK, so that the same helper serves sqlite3_exec,
// sqlite3_prepare_v2 and sqlite3_step. The message is the connection's most recent error, so the
// check has to follow the failing call directly.
void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(what, sqlite3_errmsg(db));
}

// Measures input bytes per second. The argument lists are built before the clock starts, so
// copying the documents into SQL values is not charged to the function.
Figure morvel_to_tsvector(const std::vector<std::string>& docs, const char* config) {
  std::vector<std::vector<SqlValue>> calls;
  for (const std::string& doc : docs)
    calls.push_back({SqlValue::text(config), SqlValue::text(doc)});
  size_t bytes = 0;
  size_t sink = 0;
  const auto start = Clock::now();
  for (const std::vector<SqlValue>& args : calls) {
    auto v = fn_to_tsvector(args);
    if (!v) fail("to_tsvector", v.error().message());
    sink += v->get<SqlValueKind::Text>().size();
    bytes += args[1].get<SqlValueKind::Text>().size();
  }
  const double s = seconds_since(start);
  // Testing the summed output sizes gives the results a visible use, so the calls cannot be
  // optimised away, and it also catches a run that produced nothing.
  if (sink == 0) fail("to_tsvector", "empty output");
  return {s, double(bytes)};
}

// Every run opens a new in-memory database, so the index starts empty each time. The SQLite
// library must have FTS5 built in, or the create step ends the program.
Figure sqlite_fts5_insert(const std::vector<std::string>& docs) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open(":memory:", &db), "open");
  check(db,
        sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)", nullptr, nullptr, nullptr),
        "create");
  sqlite3_stmt* insert = nullptr;
  check(db, sqlite3_prepare_v2(db, "INSERT INTO docs(body) VALUES (?)", -1, &insert, nullptr),
        "prepare");
  size_t bytes = 0;
  const auto start = Clock::now();
  // One transaction spans all the inserts; otherwise each would commit on its own and that cost
  // would dominate. The commit falls inside the timed section because FTS5 holds back index writes
  // until then.
  check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
  for (const std::string& doc : docs) {
    // SQLITE_STATIC tells SQLite not to copy the text, so the document must stay unchanged while
    // it is bound; the caller's vector outlives the statement.
    sqlite3_bind_text(insert, 1, doc.data(), int(doc.size()), SQLITE_STATIC);
    check(db, sqlite3_step(insert), "insert");
    // A stepped statement must be reset before a new value can be bound to it.
    sqlite3_reset(insert);
    bytes += doc.size();
  }
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  const double s = seconds_since(start);
  // The statement has to be finalized first, since sqlite3_close refuses a connection that still
  // has open statements.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return {s, double(bytes)};
}

// The document vectors are computed before the clock starts, so the timed loop covers ranking
// calls, with the query passed as text on every call.
Figure morvel_ts_rank(const std::vector<std::string>& docs, size_t rounds) {
  std::vector<std::vector<SqlValue>> calls;
  for (const std::string& doc : docs) {
    std::vector<SqlValue> args{SqlValue::text(doc)};
    calls.push_back(
        {*fn_to_tsvector(args), SqlValue::text("database & (queries | running) & !river")});
  }
  double total = 0;
  const auto start = Clock::now();
  for (size_t r = 0; r < rounds; ++r) {
    for (const std::vector<SqlValue>& args : calls) {
      auto rank = fn_ts_rank(args);
      if (!rank) fail("ts_rank", rank.error().message());
      total += rank->get<SqlValueKind::Double>();
    }
  }
  const double s = seconds_since(start);
  // A total of zero is accepted; only a negative sum is treated as an error. The test also keeps
  // the ranks in use.
  if (total < 0) fail("ts_rank", "negative");
  return {s, double(rounds * calls.size())};
}

// Looks up the same path in the same documents as the SQLite measurement, which is what makes the
// two rates comparable.
Figure morvel_json_extract(const std::vector<std::string>& docs, size_t rounds) {
  // The argument lists are built beforehand, as a scan hands the function its row's values.
  std::vector<std::vector<SqlValue>> calls;
  for (const std::string& doc : docs) {
    calls.push_back({SqlValue::text(doc), SqlValue::text("$.address.zip")});
  }
  size_t sink = 0;
  const auto start = Clock::now();
  for (size_t r = 0; r < rounds; ++r) {
    for (const std::vector<SqlValue>& args : calls) {
      auto v = fn_json_extract(args);
      if (!v) fail("json_extract", v.error().message());
      // The generator writes zip as a quoted string, so the result is read as text; a numeric
      // field here would need another kind.
      sink += v->get<SqlValueKind::Text>().size();
    }
  }
  const double s = seconds_since(start);
  if (sink == 0) fail("json_extract", "empty");
  return {s, double(rounds * calls.size())};
}

// Loading the table is setup and is not timed; the clock covers just the repeated scans of the
// prepared query.
Figure sqlite_json_extract(const std::vector<std::string>& docs, size_t rounds) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open(":memory:", &db), "open");
  check(db, sqlite3_exec(db, "CREATE TABLE docs(body TEXT)", nullptr, nullptr, nullptr), "create");
  sqlite3_stmt* insert = nullptr;
  check(db, sqlite3_prepare_v2(db, "INSERT INTO docs VALUES (?)", -1, &insert, nullptr), "prepare");
  check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
  for (const std::string& doc : docs) {
    sqlite3_bind_text(insert, 1, doc.data(), int(doc.size()), SQLITE_STATIC);
    check(db, sqlite3_step(insert), "insert");
    sqlite3_reset(insert);
  }
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  sqlite3_finalize(insert);
  // One statement scans the table, so SQLite pays its statement overhead once per round.
  sqlite3_stmt* query = nullptr;
  check(db,
        sqlite3_prepare_v2(db, "SELECT json_extract(body, '$.address.zip') FROM docs", -1, &query,
                           nullptr),
        "prepare");
  size_t sink = 0;
  size_t calls = 0;
  const auto start = Clock::now();
  for (size_t r = 0; r < rounds; ++r) {
    while (sqlite3_step(query) == SQLITE_ROW) {
      sink += size_t(sqlite3_column_bytes(query, 0));
      // Calls are counted from the rows returned: 8000 documents over 2 rounds give 16000, the
      // number the other side computes by multiplication.
      ++calls;
    }
    // Resetting rewinds the finished statement, so the next round scans the table from its first
    // row without preparing it again.
    sqlite3_reset(query);
  }
  const double s = seconds_since(start);
  sqlite3_finalize(query);
  sqlite3_close(db);
  if (sink == 0) fail("sqlite json_extract", "empty");
  return {s, double(calls)};
}

void run_fts(const std::vector<std::string>& prose, size_t rounds);
void run_json(const std::vector<std::string>& json, size_t rounds);

int run(int argc, char** argv) {
  size_t docs = 8000;
  size_t rounds = 2;
  std::string only;
  // Arguments are read as flag and value pairs. A last flag without a value is ignored, as is an
  // unknown flag together with its value. A count that is not a number parses as 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--docs") == 0) docs = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const std::vector<std::string> prose = prose_documents(docs);
  const std::vector<std::string> json = json_documents(docs);
  std::printf("fts_bench: %zu documents of ~1 KB, SQLite %s\n", docs, sqlite3_libversion());
  // Each group is skipped only when the other one is named, so an empty or unrecognised value of
  // --only runs both.
  if (only != "json") run_fts(prose, rounds);
  if (only != "fts") run_json(json, rounds);
  return 0;
}

void run_fts(const std::vector<std::string>& prose, size_t rounds) {
  // A megabyte is 10^6 bytes here: 8,000,000 bytes in 0.1 s print as 80.0 MB/s.
  auto mbps = [](const Figure& f) { return f.units / f.seconds / 1e6; };
  auto per_s = [](const Figure& f) { return f.units / f.seconds; };
  const Figure simple = best_of_three([&] { return morvel_to_tsvector(prose, "simple"); });
  const Figure english = best_of_three([&] { return morvel_to_tsvector(prose, "english"); });
  const Figure fts5 = best_of_three([&] { return sqlite_fts5_insert(prose); });
  std::printf("to_tsvector simple   %8.1f MB/s\n", mbps(simple));
  std::printf("to_tsvector english  %8.1f MB/s\n", mbps(english));
  std::printf("sqlite fts5 insert   %8.1f MB/s\n", mbps(fts5));
  // All three figures cover the same bytes, so each ratio equals SQLite's time divided by ours,
  // and a value above 1 means ours was faster.
  std::printf("  ratio simple/fts5 %.2f, english/fts5 %.2f\n", mbps(simple) / mbps(fts5),
              mbps(english) / mbps(fts5));
  const Figure rank = best_of_three([&] { return morvel_ts_rank(prose, rounds); });
  std::printf("ts_rank              %10.0f calls/s\n", per_s(rank));
}

void run_json(const std::vector<std::string>& json, size_t rounds) {
  auto per_s = [](const Figure& f) { return f.units / f.seconds; };
  const Figure ours = best_of_three([&] { return morvel_json_extract(json, rounds); });
  const Figure theirs = best_of_three([&] { return sqlite_json_extract(json, rounds); });
  std::printf("json_extract         %10.0f calls/s\n", per_s(ours));
  std::printf("sqlite json_extract  %10.0f calls/s\n", per_s(theirs));
  std::printf("  ratio json_extract/sqlite %.2f\n", per_s(ours) / per_s(theirs));
}

}  // namespace
}  // namespace morvel::sql

// The qualified call reaches run even though it sits in an unnamed namespace, because both are in
// the same translation unit.
int main(int argc, char** argv) { return morvel::sql::run(argc, argv); }
