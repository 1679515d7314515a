// COPY FROM and COPY TO through the in-transaction dispatcher: row tables with their keys,
// indexes and CHECK / FOREIGN KEY checks, columnar tables, CSV and Parquet round trips, the
// statement texts, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/debug_writer.h"
#include "common/testing/test_support.h"
#include "core/columnar/stored_segment.h"
#include "sql/executor/bulk/bulk_insert.h"
#include "sql/storage/columnar_segment_store.h"
#include "sql/tests/executor/sql_session.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string copy_cell_text(const SqlValue& v) { return debug_text(v); }

class CopyRun : public exec_testing::SqlSession {
 public:
  // "ok", "rows N", result rows "a | b; c | d", or "error " and the message.
  std::string run(const std::string& sql) {
    return outcome(sql, copy_cell_text, " | ", "; ", "error ");
  }
  void ok(const std::string& sql) { ASSERT_EQ(run(sql), "ok") << sql; }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }
  void set_policy(const CopyPathPolicy* p) { context().copy_policy = p; }
  // Entries under the index's key prefix (0x02, index id big-endian).
  size_t index_entries(const std::string& name) {
    const uint32_t id = index(name).index_id;
    Bytes prefix = {0x02, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                    static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    auto rows = txn().scan_prefix(prefix);
    size_t n = 0;
    while (rows && rows->next()) ++n;
    return n;
  }
  uint32_t table_id(const std::string& name) { return table(name).table_id; }

 private:
  testutil::TempDir dir_{"copy"};
};

TEST(CopyFrom, row_table_keys_indexes_and_constraints) {
  CopyRun db;
  db.ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  db.ok(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, email TEXT, qty INTEGER NOT NULL "
      "CHECK (qty > 0), p INTEGER REFERENCES p(id))");
  ASSERT_EQ(db.run("INSERT INTO p VALUES (1), (2)"), "rows 2");
  const std::string csv = db.path("t.csv");
  spit(csv, "id,email,qty,p\n1,a@x,5,1\n2,null,1,NULL\n3,NULL,2,2\n");
  EXPECT_EQ(db.run("COPY t FROM '" + csv + "' WITH (header 'TRUE')"), "rows 3");
  EXPECT_EQ(db.run("SELECT id, email FROM t ORDER BY id"),
            "Integer(1) | Text(\"a@x\"); Integer(2) | Null; Integer(3) | Null");
  struct Case {
    std::string csv, expected;
  } cases[] = {
      {"4,b,1,1\n1,c,1,1\n",
       "error constraint violation: PRIMARY KEY constraint violated on columns: [\"id\"], value: "
       "None"},
      {"6,d,null,1\n", "error constraint violation: NOT NULL constraint violated on column: qty"},
      {"7,e,0,1\n", "error constraint violation: CHECK"},
      {"8,f,1,9\n", "error constraint violation: FOREIGN KEY"},
      {"9,g,1\n", "error bulk load error: column count mismatch in row: expected 4, got 3"},
  };
  for (const Case& c : cases) {
    spit(csv, c.csv);
    const std::string got = db.run("COPY t FROM '" + csv + "'");
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.csv;
  }
  // Every failed statement was undone whole.
  EXPECT_EQ(db.run("SELECT count(*) FROM t"), "BigInt(3)");
  // Header names are compared exactly; 'on' is no header.
  spit(csv, "ID,email,qty,p\n");
  EXPECT_EQ(db.run("COPY t FROM '" + csv + "' WITH (HEADER 'true')"),
            "error schema mismatch: expected 4 columns, got 4 - column name mismatch at position "
            "0: expected 'id', got 'ID'");
  EXPECT_EQ(db.run("COPY t FROM '" + csv + "' WITH (header 'on')"),
            "error bulk load error: failed to parse value 'ID' as Integer: invalid digit found in "
            "string");
}

TEST(CopyFrom, full_text_postings_follow_the_rows) {
  CopyRun db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)");
  db.ok("CREATE INDEX f ON t (body) USING FTS");
  const std::string csv = db.path("t.csv");
  // One posting per distinct term of a row; none for a NULL text.
  spit(csv, "1,red fox\n2,blue fox\n3,red red sky\n4,null\n");
  EXPECT_EQ(db.run("COPY t FROM '" + csv + "'"), "rows 4");
  EXPECT_EQ(db.index_entries("f"), 6u);
  spit(csv, "5,green\n5,again\n");
  EXPECT_NE(db.run("COPY t FROM '" + csv + "'").find("PRIMARY KEY constraint violated"),
            std::string::npos);
  EXPECT_EQ(db.index_entries("f"), 6u);
}

TEST(CopyFrom, failure_late_in_the_input_leaves_nothing) {
  CopyRun db;
  db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  std::string text;
  for (int i = 1; i <= 2000; ++i) text += (i == 1500 ? "x" : std::to_string(i)) + ",v\n";
  spit(db.path("big.csv"), text);
  EXPECT_EQ(db.run("COPY t FROM '" + db.path("big.csv") + "'"),
            "error bulk load error: failed to parse value 'x' as Integer: invalid digit found in "
            "string");
  EXPECT_EQ(db.run("SELECT count(*) FROM t"), "BigInt(0)");
  text.clear();
  for (int i = 1; i <= 2500; ++i) text += std::to_string(i) + ",v" + std::to_string(i % 7) + "\n";
  spit(db.path("big.csv"), text);
  EXPECT_EQ(db.run("COPY t FROM '" + db.path("big.csv") + "'"), "rows 2500");
  EXPECT_EQ(db.run("SELECT count(*) FROM t WHERE v = 'v3'"), "BigInt(357)");
  EXPECT_EQ(db.run("COPY t FROM '" + db.path("big.csv") + "'"),
            "error constraint violation: PRIMARY KEY constraint violated on columns: [\"id\"], "
            "value: None");
  // Row ids continue after INSERT's.
  EXPECT_EQ(db.run("INSERT INTO t VALUES (9999, 'z')"), "rows 1");
}

// A row already stored under an id the counter hands out (the key space written around the
// counter) stops the import at the row given that id, after the rows before it and after that
// row's own NOT NULL check, as a read of each row's key would; the ids are read a batch at a
// time, so a row in a later batch is met there.
TEST(CopyFrom, a_row_under_a_handed_out_id_stops_the_row_given_it) {
  const std::string pk =
      "error constraint violation: PRIMARY KEY constraint violated on columns: []";
  const std::string not_null =
      "error constraint violation: NOT NULL constraint violated on column: a";
  struct Case {
    uint64_t planted;
    int rows;
    int null_row;  // 1-based row with NULL in a; 0: none
    std::string expected;
  } cases[] = {
      {2, 3, 0, pk},       {2, 3, 1, not_null},          {2, 3, 2, not_null},
      {2, 3, 3, pk},       {5, 3, 0, "rows 3"},          {1, 1, 0, pk},
      {1100, 1100, 0, pk}, {1100, 1099, 0, "rows 1099"}, {1025, 2000, 1500, pk},
  };
  for (const Case& c : cases) {
    CopyRun db;
    db.ok("CREATE TABLE t (a INTEGER NOT NULL, b TEXT)");
    const SqlValue planted_row[] = {SqlValue::integer(-1), SqlValue::text("planted")};
    ASSERT_TRUE(
        db.txn().put(encode_row_key(db.table_id("t"), c.planted), *encode_row(planted_row)));
    std::string text;
    for (int i = 1; i <= c.rows; ++i) {
      text += (i == c.null_row ? std::string("null") : std::to_string(i)) + ",r\n";
    }
    spit(db.path("t.csv"), text);
    const std::string got = db.run("COPY t FROM '" + db.path("t.csv") + "'");
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected)
        << "planted " << c.planted << ", rows " << c.rows << ", NULL in " << c.null_row;
    const std::string count = c.expected == pk || c.expected == not_null
                                  ? "BigInt(1)"
                                  : "BigInt(" + std::to_string(c.rows + 1) + ")";
    EXPECT_EQ(db.run("SELECT count(*) FROM t"), count);
  }
}

TEST(CopyStatement, formats_paths_and_texts) {
  CopyRun db;
  db.ok("CREATE TABLE t (a INTEGER, b TEXT)");
  spit(db.path("x.parq"), "1,a\n");
  EXPECT_EQ(db.run("COPY t FROM '" + db.path("x.parq") + "'"), "rows 1");
  spit(db.path("x.PARQUET"), "1,a\n");
  EXPECT_EQ(db.run("COPY t FROM '" + db.path("x.PARQUET") + "'")
                .rfind("error bulk load error: failed to read parquet metadata: ", 0),
            0u);
  EXPECT_EQ(db.run("COPY t FROM '" + db.path("x.PARQUET") + "' WITH (FORMAT 'CSV')"), "rows 1");
  EXPECT_EQ(db.run("COPY t FROM '" + db.path("x.parq") + "' WITH (FORMAT 'xml')"),
            "error unsupported format: COPY FORMAT XML; supported formats are CSV and PARQUET");
  EXPECT_EQ(db.run("COPY t FROM STDIN WITH (FORMAT 'parquet')"),
            "error unsupported format: COPY FROM STDIN currently supports CSV only");
  EXPECT_EQ(db.run("COPY t TO STDOUT WITH (FORMAT 'parquet')"),
            "error unsupported format: COPY TO STDOUT currently supports CSV only");
  EXPECT_EQ(db.run("COPY t FROM '" + db.path("missing.csv") + "'"),
            "error file not found: " + db.path("missing.csv"));
  spit(db.path("empty.csv"), "");
  EXPECT_EQ(db.run("COPY t FROM '" + db.path("empty.csv") + "'"), "rows 0");
  db.ok("CREATE TABLE ts (created TIMESTAMP)");
  EXPECT_EQ(db.run("COPY ts TO '" + db.path("ts.parquet") + "'"),
            "error unsupported format: COPY TO Parquet does not support created columns");
  EXPECT_FALSE(fs::exists(db.path("ts.parquet")));
  EXPECT_EQ(db.run("COPY (SELECT 1) TO '" + db.path("q.csv") + "' WITH (header 'true')"), "rows 1");
}

TEST(CopyTo, csv_text_and_round_trip) {
  CopyRun db;
  db.ok(
      "CREATE TABLE t (id INTEGER, d DOUBLE, f FLOAT, s TEXT, b BOOLEAN, n DECIMAL(10,2), "
      "\"a,b\" TEXT)");
  ASSERT_EQ(db.run("INSERT INTO t VALUES (1, 1e20, 0.1, 'null', true, 123.45, 'x\"y'), "
                   "(2, -0.0, 1.5, 'a,b', false, 0, 'line\nnext'), "
                   "(3, 0.5, -2, '', true, -0.05, NULL)"),
            "rows 3");
  const std::string out = db.path("t.csv");
  EXPECT_EQ(db.run("COPY t TO '" + out + "' WITH (HEADER 'true')"), "rows 3");
  EXPECT_EQ(slurp(out),
            "id,d,f,s,b,n,\"a,b\"\n"
            "1,100000000000000000000,0.1,\"null\",true,123.45,\"x\"\"y\"\n"
            "2,-0,1.5,\"a,b\",false,0.00,\"line\nnext\"\n"
            "3,0.5,-2,,true,-0.05,\n");
  // COPY TO then COPY FROM gives the rows back; the quoted 'null' stays a text. (A NULL is
  // written as an empty field, which reads back as the empty TEXT and fails other types.)
  db.ok(
      "CREATE TABLE u (id INTEGER, d DOUBLE, f FLOAT, s TEXT, b BOOLEAN, n DECIMAL(10,2), "
      "\"a,b\" TEXT)");
  EXPECT_EQ(db.run("COPY u FROM '" + out + "' WITH (header 'true')"), "rows 3");
  EXPECT_EQ(
      db.run("SELECT s, \"a,b\" FROM u ORDER BY id"),
      "Text(\"null\") | Text(\"x\\\"y\"); Text(\"a,b\") | Text(\"line\\nnext\"); Text(\"\") | "
      "Text(\"\")");
  EXPECT_EQ(db.run("SELECT count(*) FROM u WHERE d = 1e20 AND n = 123.45"), "BigInt(1)");
  // An empty table with a header writes only the header.
  db.ok("CREATE TABLE e (x INTEGER)");
  EXPECT_EQ(db.run("COPY e TO '" + out + "' WITH (header 'true')"), "rows 0");
  EXPECT_EQ(slurp(out), "x\n");
}

TEST(CopyTo, parquet_round_trip_and_empty_file) {
  CopyRun db;
  db.ok("CREATE TABLE t (i INTEGER, g BIGINT, f FLOAT, d DOUBLE, s TEXT, b BLOB, o BOOLEAN)");
  ASSERT_EQ(db.run("INSERT INTO t VALUES (1, 2, 1.5, 2.5, 'x', CAST('ab' AS BLOB), true), "
                   "(NULL, NULL, NULL, NULL, NULL, NULL, NULL)"),
            "rows 2");
  const std::string out = db.path("t.parquet");
  EXPECT_EQ(db.run("COPY t TO '" + out + "'"), "rows 2");
  db.ok("CREATE TABLE u (i INTEGER, g BIGINT, f FLOAT, d DOUBLE, s TEXT, b BLOB, o BOOLEAN)");
  EXPECT_EQ(db.run("COPY u FROM '" + out + "'"), "rows 2");
  EXPECT_EQ(db.run("SELECT * FROM u"), db.run("SELECT * FROM t"));
  // A table of other column names refuses the file by name.
  db.ok("CREATE TABLE w (j INTEGER, g BIGINT, f FLOAT, d DOUBLE, s TEXT, b BLOB, o BOOLEAN)");
  EXPECT_EQ(db.run("COPY w FROM '" + out + "'"),
            "error schema mismatch: expected 7 columns, got 7 - column name mismatch at position "
            "0: expected 'j', got 'i'");
  // INTEGER fits BIGINT; a BIGINT column does not fit INTEGER.
  db.ok("CREATE TABLE x (i BIGINT, g INTEGER, f FLOAT, d DOUBLE, s TEXT, b BLOB, o BOOLEAN)");
  EXPECT_EQ(db.run("COPY x FROM '" + out + "'"),
            "error schema mismatch: expected 7 columns, got 7 - type mismatch for column 'g': "
            "expected Integer, got BigInt");
  EXPECT_EQ(db.run("DELETE FROM t"), "rows 2");
  EXPECT_EQ(db.run("COPY t TO '" + out + "'"), "rows 0");
  EXPECT_EQ(db.run("COPY u FROM '" + out + "'"), "rows 0");
  spit(db.path("three.parquet"), "abc");
  EXPECT_EQ(db.run("COPY u FROM '" + db.path("three.parquet") + "'")
                .rfind("error bulk load error: failed to read parquet metadata: ", 0),
            0u);
}

// COPY TO then COPY FROM gives the table back, over random rows of every exported kind: CSV
// (whose empty field cannot tell NULL from '', so its rows hold no NULL, and whose reader trims
// a field's outer white space, so line breaks stay inside texts) and Parquet (with NULLs in
// every column).
TEST(CopyTo, random_rows_round_trip_through_csv_and_parquet) {
  std::mt19937_64 rng(52);
  const auto pick = [&](uint64_t n) { return rng() % n; };
  const auto text = [&]() {
    static const char* const kPieces[] = {"a",    "b c", ",", "\"", "a\nb", "c\r\nd", "null",
                                          "NULL", "x,y", "é", "0",  "-1",   ""};
    std::string s;
    for (uint64_t n = pick(4); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
    return s;
  };
  const auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  };
  const auto real = [&]() -> std::string {
    switch (pick(5)) {
      case 0:
        return "0.1";
      case 1:
        return "-1e300";
      case 2:
        return std::to_string(static_cast<int64_t>(rng()) % 1000000) + ".25";
      case 3:
        return "1e-7";
      default:
        return std::to_string(static_cast<int64_t>(rng() >> 11)) + "e" + std::to_string(pick(40));
    }
  };
  // FLOAT values stay inside its range.
  const auto small_real = [&]() -> std::string {
    switch (pick(4)) {
      case 0:
        return "0.1";
      case 1:
        return "-3.4e38";
      case 2:
        return std::to_string(static_cast<int64_t>(rng()) % 100000) + ".75";
      default:
        return std::to_string(static_cast<int64_t>(rng() >> 40)) + "e-" + std::to_string(pick(30));
    }
  };
  const auto integer = [&](bool big) -> std::string {
    if (pick(6) == 0) return big ? "-9223372036854775807" : "-2147483647";
    if (pick(6) == 0) return big ? "9223372036854775807" : "2147483647";
    return std::to_string(static_cast<int64_t>(rng()) % (big ? 1000000000000LL : 100000));
  };
  for (int round = 0; round < 12; ++round) {
    CopyRun db;
    const std::string columns =
        "(id INTEGER PRIMARY KEY, i INTEGER, g BIGINT, d DOUBLE, f FLOAT, s TEXT, o BOOLEAN)";
    db.ok("CREATE TABLE t " + columns);
    db.ok(
        "CREATE TABLE n (id INTEGER PRIMARY KEY, i INTEGER, g BIGINT, d DOUBLE, f FLOAT, "
        "s TEXT, b BLOB, o BOOLEAN)");
    const int rows = static_cast<int>(pick(1500)) + (round == 0 ? 0 : 1);
    // The rows go in by INSERTs of up to 250 rows: one statement per row made the set-up, not
    // the COPY, nearly all of the test's time under the sanitizers.
    std::string t_rows, n_rows;
    int batched = 0;
    const auto insert_batch = [&]() {
      if (batched == 0) return;
      ASSERT_EQ(db.run("INSERT INTO t VALUES " + t_rows), "rows " + std::to_string(batched));
      ASSERT_EQ(db.run("INSERT INTO n VALUES " + n_rows), "rows " + std::to_string(batched));
      t_rows.clear();
      n_rows.clear();
      batched = 0;
    };
    for (int r = 0; r < rows; ++r) {
      const std::string id = std::to_string(r * 3 - 700);
      const std::string boolean = pick(2) ? "true" : "false";
      const char* sep = batched == 0 ? "" : ", ";
      t_rows += sep + ("(" + id + ", " + integer(false) + ", " + integer(true) + ", " + real() +
                       ", " + small_real() + ", " + quoted(text()) + ", " + boolean + ")");
      const auto maybe = [&](std::string v) { return pick(4) == 0 ? std::string("NULL") : v; };
      n_rows +=
          sep + ("(" + id + ", " + maybe(integer(false)) + ", " + maybe(integer(true)) + ", " +
                 maybe(real()) + ", " + maybe(small_real()) + ", " + maybe(quoted(text())) + ", " +
                 maybe("CAST(" + quoted(text()) + " AS BLOB)") + ", " + maybe(boolean) + ")");
      if (++batched == 250) {
        insert_batch();
        if (HasFatalFailure()) return;
      }
    }
    insert_batch();
    if (HasFatalFailure()) return;
    const std::string count = "rows " + std::to_string(rows);
    ASSERT_EQ(db.run("COPY t TO '" + db.path("t.csv") + "'"), count);
    db.ok("CREATE TABLE t2 " + columns);
    ASSERT_EQ(db.run("COPY t2 FROM '" + db.path("t.csv") + "'"), count) << round;
    EXPECT_EQ(db.run("SELECT * FROM t2 ORDER BY id"), db.run("SELECT * FROM t ORDER BY id"))
        << round;
    ASSERT_EQ(db.run("COPY n TO '" + db.path("n.parquet") + "'"), count);
    db.ok(
        "CREATE TABLE n2 (id INTEGER PRIMARY KEY, i INTEGER, g BIGINT, d DOUBLE, f FLOAT, "
        "s TEXT, b BLOB, o BOOLEAN)");
    ASSERT_EQ(db.run("COPY n2 FROM '" + db.path("n.parquet") + "'"), count) << round;
    EXPECT_EQ(db.run("SELECT * FROM n2 ORDER BY id"), db.run("SELECT * FROM n ORDER BY id"))
        << round;
  }
}

// Parents found once are not looked up again within a batch; a missing parent is still the
// row reported, at any place in a batch, after many found ones, and in a self reference.
TEST(CopyFrom, repeated_parent_keys_and_the_first_missing_one) {
  CopyRun db;
  db.ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  db.ok("CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p(id))");
  db.ok("CREATE TABLE s (id INTEGER PRIMARY KEY, up INTEGER REFERENCES s(id))");
  ASSERT_EQ(db.run("INSERT INTO p VALUES (1), (2), (3)"), "rows 3");
  const std::string csv = db.path("c.csv");
  for (int missing_at : {-1, 0, 1023, 1024, 2999}) {
    std::string text;
    for (int i = 0; i < 3000; ++i) {
      text += std::to_string(i) + "," + (i == missing_at ? "4" : std::to_string(1 + i % 3)) + "\n";
    }
    spit(csv, text);
    const std::string got = db.run("COPY c FROM '" + csv + "'");
    if (missing_at < 0) {
      EXPECT_EQ(got, "rows 3000");
      EXPECT_EQ(db.run("DELETE FROM c"), "rows 3000");
    } else {
      EXPECT_EQ(got, "error constraint violation: FOREIGN KEY constraint violated: c(p)")
          << missing_at;
    }
  }
  EXPECT_EQ(db.run("SELECT count(*) FROM c"), "BigInt(0)");
  // Multi-row INSERT: the same parents again and again, then one that is missing.
  std::string values;
  for (int i = 0; i < 50; ++i)
    values += "(" + std::to_string(i) + ", " + std::to_string(1 + i % 3) + "), ";
  EXPECT_EQ(db.run("INSERT INTO c VALUES " + values + "(50, 9)"),
            "error constraint violation: FOREIGN KEY constraint violated: c(p)");
  EXPECT_EQ(db.run("INSERT INTO c VALUES " + values + "(50, 3)"), "rows 51");
  // A self reference: earlier rows of the batch and stored rows both count.
  spit(csv, "1,NULL\n2,1\n3,2\n4,1\n");
  EXPECT_EQ(db.run("COPY s FROM '" + csv + "'"), "rows 4");
  spit(csv, "5,4\n6,5\n7,4\n8,9\n");
  EXPECT_EQ(db.run("COPY s FROM '" + csv + "'"),
            "error constraint violation: FOREIGN KEY constraint violated: s(up)");
  EXPECT_EQ(db.run("SELECT count(*) FROM s"), "BigInt(4)");
}

TEST(CopyColumnar, one_segment_per_copy_and_export_reads_it) {
  CopyRun db;
  db.ok(
      "CREATE TABLE c (id INTEGER NOT NULL, name TEXT, price DECIMAL(10,2)) WITH (storage = "
      "'columnar', row_group_size = 1000)");
  std::string text;
  for (int i = 0; i < 2500; ++i) {
    text += std::to_string(i) + "," + (i % 3 ? "n" + std::to_string(i) : "null") + "," +
            std::to_string(i) + ".25\n";
  }
  spit(db.path("c.csv"), text);
  EXPECT_EQ(db.run("COPY c FROM '" + db.path("c.csv") + "'"), "rows 2500");
  const uint32_t id = db.table_id("c");
  auto stats_of = [&](uint64_t segment) {
    auto v = db.txn().get(columnar::columnar_key_14(id, segment));
    EXPECT_TRUE(v && *v);
    auto stats = decode_row_group_stats(**v);
    std::string out;
    for (const RowGroupStats& s : *stats) out += std::to_string(s.row_count) + " ";
    return out;
  };
  auto segments = [&] {
    auto v = db.txn().get(columnar::columnar_key_12(id));
    auto ids = columnar::decode_segment_id_list(**v);
    std::string out;
    for (uint64_t s : *ids) out += std::to_string(s) + " ";
    return out;
  };
  EXPECT_EQ(stats_of(0), "1000 1000 500 ");
  EXPECT_EQ(segments(), "0 ");
  EXPECT_EQ(db.run("COPY c FROM '" + db.path("c.csv") + "'"), "rows 2500");
  EXPECT_EQ(segments(), "0 1 ");
  // The export writes the segment rows (not 0 rows reported as success).
  const std::string out = db.path("c.out.csv");
  EXPECT_EQ(db.run("COPY c TO '" + out + "'"), "rows 5000");
  const std::string exported = slurp(out);
  EXPECT_EQ(exported.substr(0, 28), "0,,0.25\n1,n1,1.25\n2,n2,2.25\n");
  EXPECT_EQ(db.run("COPY c FROM '" + out + "'"), "rows 5000");
  // The columnar road refuses a NULL in a NOT NULL column.
  spit(db.path("bad.csv"), "null,x,1.00\n");
  EXPECT_EQ(db.run("COPY c FROM '" + db.path("bad.csv") + "'"),
            "error constraint violation: NOT NULL constraint violated on column: id");
  EXPECT_EQ(segments(), "0 1 2 ");
  // Parquet record batches (1024 rows) are gathered into row groups of the table's size.
  db.ok("CREATE TABLE r (id INTEGER, name TEXT)");
  db.ok(
      "CREATE TABLE q (id INTEGER, name TEXT) WITH (storage = 'columnar', row_group_size = "
      "1000)");
  std::string two;
  for (int i = 0; i < 2500; ++i) two += std::to_string(i) + ",x\n";
  spit(db.path("r.csv"), two);
  EXPECT_EQ(db.run("COPY r FROM '" + db.path("r.csv") + "'"), "rows 2500");
  EXPECT_EQ(db.run("COPY r TO '" + db.path("r.parquet") + "'"), "rows 2500");
  EXPECT_EQ(db.run("COPY q FROM '" + db.path("r.parquet") + "'"), "rows 2500");
  const uint32_t q_id = db.table_id("q");
  auto q_stats = db.txn().get(columnar::columnar_key_14(q_id, 0));
  ASSERT_TRUE(q_stats && *q_stats);
  std::string q_groups;
  const auto decoded = decode_row_group_stats(**q_stats);
  ASSERT_TRUE(decoded);
  for (const RowGroupStats& s : *decoded) q_groups += std::to_string(s.row_count) + " ";
  EXPECT_EQ(q_groups, "1000 1000 500 ");
  db.ok("CREATE TABLE wide (v VECTOR(20000)) WITH (storage = 'columnar')");
  spit(db.path("v.csv"), "");
  EXPECT_EQ(db.run("COPY wide FROM '" + db.path("v.csv") + "'"),
            "error columnar engine error: vector dimension overflow when computing fixed len");
}

// CSV and Parquet values reach the columnar road already at the column's scale and precision;
// the road still checks every decimal it is given.
TEST(CopyColumnar, decimals_of_another_scale_or_too_many_digits_are_refused) {
  ColumnMetadata price;
  price.name = "price";
  price.data_type = ResolvedType::decimal(10, 2);
  const std::vector<ColumnMetadata> columns = {price};
  auto layout = columnar_columns_for_table(columns);
  ASSERT_TRUE(layout);
  const std::string refused =
      "bulk load error: type mismatch for column 'price': expected Decimal(10,2), got Decimal";
  struct Case {
    SqlValue value;
    std::string expected;
  } cases[] = {
      {SqlValue::decimal(1234, 2), "ok"},
      {SqlValue::decimal(9999999999, 2), "ok"},
      {SqlValue::decimal(1234, 3), refused},
      {SqlValue::decimal(12345678901, 2), refused},
      {SqlValue::integer(12),
       "bulk load error: type mismatch for column 'price': expected "
       "Decimal(10,2), got Integer"},
  };
  for (const Case& c : cases) {
    const std::vector<ImportRow> rows = {ImportRow{c.value}};
    auto batch = rows_to_columnar_batch(*layout, columns, rows);
    EXPECT_EQ(batch ? "ok" : batch.error().message(), c.expected) << debug_text(c.value);
  }
}

}  // namespace
}  // namespace morvel::sql
