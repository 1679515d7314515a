// The scans beyond row tables, beside their peers in one run, over the same data in memory:
//  - columnar: t (id BIGINT, x BIGINT, y BIGINT, v DOUBLE) of --rows rows written with the
//    columnar segment writer (segments of 1,000,000 rows, row groups of 100,000):
//      id = i, x = i (clustered), y = i * 2654435761 mod 10000019 (scattered), v = (i mod 1000) /
//      2;
//    queries count(*) WHERE x BETWEEN (1%, row groups skipped), count(*) WHERE y BETWEEN (1%,
//    every group read) and sum(v). DuckDB runs the same in bench/scan_peers.py.
//  - FTS_SEARCH over --docs documents of 20 words from a vocabulary of 1000 ("w0".."w999",
//    skewed to the low numbers) with a full-text index, against SQLite FTS5 MATCH with rank and
//    highlight (Debian libsqlite3); every result row read on both sides.
//  - nearest neighbours: --vectors random 128-d vectors with an HNSW index; k = 10 queries on
//    the index road and on the scan road (a WHERE clause that keeps every row), the recall@10
//    of the index road against the scan road's exact answer, and the speed ratio.
// Prints the best of --rounds rounds per query and the ratios (peer time / ours).
//
// Usage: scan_bench [--part columnar|fts|knn|all] [--rows N] [--docs N] [--vectors N]
//                   [--queries N] [--rounds N] [--only QUERY-NAME-PREFIX] [--write-vectors PATH]
// (--only picks columnar queries by name and FTS queries by their query text. --write-vectors
// PATH writes the KNN part's vectors and queries to PATH.base.fvecs and PATH.queries.fvecs,
// row id i being vector i - 1, and per query the index road's and the scan road's ids to
// PATH.answers.txt, for a peer index on the same data.)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"
#include "core/columnar/segment_format.h"

using namespace morvel;
using namespace morvel::sql;
using namespace morvel::sql::bench;

namespace {

std::string first_value(const ResultSet& r) {
  if (r.rows.empty() || r.rows[0].empty()) return "-";
  const SqlValue& v = r.rows[0][0];
  if (const int64_t* i = v.get_if<SqlValueKind::BigInt>()) return std::to_string(*i);
  if (const double* d = v.get_if<SqlValueKind::Double>()) return std::to_string(*d);
  return "?";
}

void columnar_part(int64_t rows, int rounds, const std::string& only) {
  BenchSqlStore ours;
  ours.execute(
      "CREATE TABLE t (id BIGINT, x BIGINT, y BIGINT, v DOUBLE) WITH (storage = 'columnar', "
      "rowid_mode = 'none')");
  const double load = seconds_of([&] {
    constexpr int64_t kSegment = 1000000;
    for (int64_t start = 0; start < rows; start += kSegment) {
      const int64_t n = std::min(kSegment, rows - start);
      columnar::ColumnarBatch b;
      b.schema = {{"id", columnar::LogicalType::int64(), false, std::nullopt},
                  {"x", columnar::LogicalType::int64(), false, std::nullopt},
                  {"y", columnar::LogicalType::int64(), false, std::nullopt},
                  {"v", columnar::LogicalType::float64(), false, std::nullopt}};
      columnar::Int64Values id(n), x(n), y(n);
      columnar::Float64Values v(n);
      for (int64_t k = 0; k < n; ++k) {
        const int64_t i = start + k;
        id[k] = i;
        x[k] = i;
        y[k] = static_cast<int64_t>(static_cast<uint64_t>(i) * 2654435761ull % 10000019ull);
        v[k] = static_cast<double>(i % 1000) / 2.0;
      }
      b.columns = {std::move(id), std::move(x), std::move(y), std::move(v)};
      b.null_bitmaps = {std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      ours.store_columnar("t", std::move(b), 100000);
    }
  });
  std::printf("columnar: %lld rows written in %.2f s\n", static_cast<long long>(rows), load);
  const int64_t lo = rows / 2, hi = rows / 2 + rows / 100 - 1;
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"count x BETWEEN (clustered, 1%)", "SELECT count(*) FROM t WHERE x BETWEEN " +
                                              std::to_string(lo) + " AND " + std::to_string(hi)},
      {"count y BETWEEN (scattered, 1%)", "SELECT count(*) FROM t WHERE y BETWEEN 0 AND 100000"},
      {"sum(v)", "SELECT sum(v) FROM t"},
  };
  for (const auto& [name, sql] : queries) {
    if (!only.empty() && name.rfind(only, 0) != 0) continue;
    std::string answer;
    const double s = best_seconds(rounds, [&] { answer = first_value(ours.query_result(sql)); });
    std::printf("  %-34s ours %9.2f ms  (answer %s)\n", name.c_str(), s * 1e3, answer.c_str());
  }
}

// Word w<k> with k skewed towards 0, as natural text is.
std::string doc_of(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::string doc;
  for (int w = 0; w < 20; ++w) {
    const double r = u(rng);
    doc += (w ? " w" : "w") + std::to_string(static_cast<int>(1000 * r * r * r));
  }
  return doc;
}

size_t sqlite_rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), db, "prepare");
  size_t rows = 0;
  volatile int64_t sink = 0;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    check(rc, db, "step");
    sink = sink + sqlite3_column_int64(stmt, 0) + sqlite3_column_bytes(stmt, 1) +
           static_cast<int64_t>(sqlite3_column_double(stmt, 2)) + sqlite3_column_bytes(stmt, 3);
    ++rows;
  }
  sqlite3_finalize(stmt);
  return rows;
}

void fts_part(int64_t docs, int rounds, const std::string& only) {
  BenchSqlStore ours;
  ours.execute("CREATE TABLE docs (body TEXT)");
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body); BEGIN;", nullptr, nullptr,
                     nullptr),
        db, "create");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES (?, ?)", -1, &ins, nullptr),
        db, "prepare");
  std::mt19937_64 rng(49);
  // Row i of ours has row id i + 1, SQLite's the same rowid.
  ours.insert("docs", docs, [&](int64_t i) {
    const std::string doc = doc_of(rng);
    sqlite3_bind_int64(ins, 1, i + 1);
    sqlite3_bind_text(ins, 2, doc.c_str(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
    return std::vector<SqlValue>{SqlValue::text(doc)};
  });
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
  const double build =
      seconds_of([&] { ours.execute("CREATE INDEX docs_fts ON docs (body) USING FTS"); });
  std::printf("fts: %lld documents, index built in %.2f s\n", static_cast<long long>(docs), build);
  struct Query {
    std::string ours, sqlite;
  };
  const std::vector<Query> queries = {
      {"w400", "w400"},
      {"w20 & w90", "w20 AND w90"},
      {"w300 | w301", "w300 OR w301"},
      {"w2 & w3", "w2 AND w3"},
  };
  for (const Query& q : queries) {
    if (!only.empty() && q.ours.rfind(only, 0) != 0) continue;
    size_t ours_rows = 0, peer_rows = 0;
    // Rounds alternate between the two sides, so a change in the machine's load meets both.
    double s_ours = 1e300, s_peer = 1e300;
    for (int r = 0; r < rounds; ++r) {
      s_ours = std::min(
          s_ours, seconds_of([&] {
            ours_rows = ours.query_result(
                                "SELECT row_id, document, rank, headline FROM FTS_SEARCH('docs', "
                                "'body', '" +
                                q.ours + "')")
                            .rows.size();
          }));
      s_peer = std::min(s_peer, seconds_of([&] {
                          peer_rows = sqlite_rows(
                              db,
                              "SELECT rowid, body, rank, highlight(docs, 0, '<b>', '</b>') "
                              "FROM docs WHERE docs MATCH '" +
                                  q.sqlite + "' ORDER BY rowid");
                        }));
    }
    std::printf("  %-14s ours %8.2f ms (%zu rows)  SQLite FTS5 %8.2f ms (%zu rows)  ratio %.2f\n",
                q.ours.c_str(), s_ours * 1e3, ours_rows, s_peer * 1e3, peer_rows, s_peer / s_ours);
  }
  sqlite3_close(db);
}

std::string vector_literal(const std::vector<float>& v) {
  std::string out = "[";
  char buf[32];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%.6f", i ? ", " : "", v[i]);
    out += buf;
  }
  return out + "]";
}

// fvecs: per vector a little-endian int32 dimension, then its floats.
void write_fvecs(const std::string& path, const std::vector<std::vector<float>>& rows) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("cannot write " + path);
  for (const auto& r : rows) {
    const int32_t dim = static_cast<int32_t>(r.size());
    std::fwrite(&dim, sizeof dim, 1, f);
    std::fwrite(r.data(), sizeof(float), r.size(), f);
  }
  std::fclose(f);
}

void knn_part(int64_t vectors, int queries, const std::string& write_vectors) {
  constexpr int kDim = 128;
  BenchSqlStore ours;
  ours.execute("CREATE TABLE vt (id BIGINT, v VECTOR(128, l2))");
  std::mt19937_64 rng(4949);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<float>> base;
  // Row i: row id and id i + 1.
  ours.insert("vt", vectors, [&](int64_t i) {
    std::vector<float> v(kDim);
    for (float& x : v) x = u(rng);
    if (!write_vectors.empty()) base.push_back(v);
    return std::vector<SqlValue>{SqlValue::big_int(i + 1), SqlValue::vector(v)};
  });
  const double build =
      seconds_of([&] { ours.execute("CREATE INDEX vt_hnsw ON vt (v) USING HNSW"); });
  std::printf(
      "knn: %lld vectors of %d dimensions, HNSW index (m 16, ef_construction 200) built "
      "in %.2f s\n",
      static_cast<long long>(vectors), kDim, build);
  // The first index-road query reads the index into the statement's state map; later ones
  // find it there, as a database's cache holds it between statements.
  std::vector<std::vector<float>> qs(queries, std::vector<float>(kDim));
  for (auto& q : qs) {
    for (float& x : q) x = u(rng);
  }
  const double load = seconds_of([&] {
    ours.query_result("SELECT id FROM vt ORDER BY vector_distance(v, " + vector_literal(qs[0]) +
                      ", 'l2') LIMIT 10");
  });
  std::FILE* answers = nullptr;
  if (!write_vectors.empty()) {
    write_fvecs(write_vectors + ".base.fvecs", base);
    write_fvecs(write_vectors + ".queries.fvecs", qs);
    answers = std::fopen((write_vectors + ".answers.txt").c_str(), "w");
    if (!answers) fail("cannot write " + write_vectors + ".answers.txt");
  }
  double index_s = 0, scan_s = 0, recall = 0;
  for (const auto& q : qs) {
    const std::string lit = vector_literal(q);
    ResultSet by_index, by_scan;
    index_s += seconds_of([&] {
      by_index = ours.query_result("SELECT id FROM vt ORDER BY vector_distance(v, " + lit +
                                   ", 'l2') LIMIT 10");
    });
    scan_s += seconds_of([&] {
      by_scan = ours.query_result("SELECT id FROM vt WHERE id > 0 ORDER BY vector_distance(v, " +
                                  lit + ", 'l2') LIMIT 10");
    });
    std::set<int64_t> exact;
    for (const auto& r : by_scan.rows) exact.insert(r[0].get<SqlValueKind::BigInt>());
    size_t hit = 0;
    for (const auto& r : by_index.rows) hit += exact.count(r[0].get<SqlValueKind::BigInt>());
    recall += static_cast<double>(hit) / static_cast<double>(std::max<size_t>(exact.size(), 1));
    if (answers) {
      for (const ResultSet* r : {&by_index, &by_scan}) {
        std::fputs(r == &by_index ? "index" : " scan", answers);
        for (const auto& row : r->rows) {
          std::fprintf(answers, " %lld",
                       static_cast<long long>(row[0].get<SqlValueKind::BigInt>()));
        }
      }
      std::fputs("\n", answers);
    }
  }
  if (answers) std::fclose(answers);
  std::printf("  first index query (reads the index) %.1f ms\n", load * 1e3);
  std::printf(
      "  index road %.3f ms/query  scan road %.3f ms/query  speed-up %.1fx  "
      "recall@10 %.3f (%d queries)\n",
      index_s * 1e3 / queries, scan_s * 1e3 / queries, scan_s / index_s, recall / queries, queries);
}

}  // namespace

int main(int argc, char** argv) {
  std::string part = "all", only, write_vectors;
  int64_t rows = 10000000, docs = 100000, vectors = 100000;
  int queries = 50, rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--part") == 0) part = argv[i + 1];
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--docs") == 0) docs = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--vectors") == 0) vectors = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--queries") == 0) queries = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--write-vectors") == 0) write_vectors = argv[i + 1];
  }
  if (part == "all" || part == "columnar") columnar_part(rows, rounds, only);
  if (part == "all" || part == "fts") fts_part(docs, rounds, only);
  if (part == "all" || part == "knn") knn_part(vectors, queries, write_vectors);
  return 0;
}
