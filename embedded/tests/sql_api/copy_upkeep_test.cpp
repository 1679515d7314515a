// COPY FROM through execute_sql, checked on the committed store: every index of a row table
// (primary key, UNIQUE, secondary B-tree, full-text, HNSW) equals its rebuild after a load, a
// second load and a failed one; NULLs in a UNIQUE column; the columnar road's Direct row ids;
// the position an invalid UTF-8 field is reported at.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/test_support.h"
#include "core/columnar/stored_segment.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "embedded/tests/sql_api/committed_indexes.h"
#include "sql/storage/columnar_segment_store.h"

namespace morvel::embedded {
namespace {

using testing::committed_indexes_differ;
using testing::sql_rows;

class CopyUpkeep : public ::testing::Test {
 protected:
  // Writes `text` to a file of the test's directory and returns the COPY statement for it.
  std::string copy_from(const std::string& table, const std::string& text,
                        const std::string& options = "") {
    const std::string path = (dir_ / ("in" + std::to_string(files_++) + ".csv")).string();
    std::ofstream(path, std::ios::binary) << text;
    return "COPY " + table + " FROM '" + path + "'" + options;
  }

  testutil::TempDir dir_{"copy-upkeep"};
  int files_ = 0;
  std::shared_ptr<EmbeddedDatabase> db = EmbeddedDatabase::create(KvStore::in_memory(), true);
};

TEST_F(CopyUpkeep, every_index_of_a_row_table_follows_the_loaded_rows) {
  for (const char* ddl :
       {"CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER UNIQUE, tag INTEGER, body TEXT, "
        "v VECTOR(3, l2))",
        "CREATE INDEX t_tag ON t (tag)", "CREATE INDEX t_body ON t (body) USING FTS",
        "CREATE INDEX t_v ON t (v) USING HNSW"}) {
    ASSERT_EQ(sql_rows(*db, ddl), "ok") << ddl;
  }
  // 2500 rows: three batches of the row road.
  std::string csv;
  for (int i = 1; i <= 2500; ++i) {
    csv += std::to_string(i) + "," + std::to_string(i * 2) + "," + std::to_string(i % 10) + ",w" +
           std::to_string(i % 7) + " common,\"[" + std::to_string(i) + ".0,0.0,0.0]\"\n";
  }
  EXPECT_EQ(sql_rows(*db, copy_from("t", csv)), "rows 2500");
  EXPECT_EQ(committed_indexes_differ(*db, "t"), "");
  // The loaded rows are found through each index.
  EXPECT_EQ(sql_rows(*db, "SELECT count(*) FROM t WHERE tag = 3"), "BigInt(250)");
  EXPECT_EQ(sql_rows(*db, "SELECT id FROM t WHERE k = 4000"), "2000");
  EXPECT_EQ(sql_rows(*db, "SELECT count(*) FROM fts_search('t', 'body', 'w3')"), "BigInt(357)");
  EXPECT_EQ(sql_rows(*db,
                     "SELECT id FROM t ORDER BY vector_distance(v, [1234.2, 0.0, 0.0], "
                     "'l2') LIMIT 2"),
            "1234; 1235");

  // A second load appends; a load failing in its second batch (a taken key) stores nothing,
  // index entries and graph nodes included.
  EXPECT_EQ(sql_rows(*db, copy_from("t", "3001,6002,3,w3 late,\"[-5.0,0.0,0.0]\"\n")), "rows 1");
  std::string failing;
  for (int i = 4001; i <= 5200; ++i) {
    failing += std::to_string(i) + "," + std::to_string(i == 5100 ? 4000 : i * 2) + ",1,x,\"[" +
               std::to_string(-i) + ".0,1.0,0.0]\"\n";
  }
  EXPECT_EQ(sql_rows(*db, copy_from("t", failing)),
            "error error[MORVEL-E999]: constraint violation: UNIQUE constraint violated on index: "
            "__uq_t_k, columns: [\"k\"], value: None");
  EXPECT_EQ(sql_rows(*db, "SELECT count(*) FROM t"), "BigInt(2501)");
  EXPECT_EQ(committed_indexes_differ(*db, "t"), "");
  EXPECT_EQ(sql_rows(*db,
                     "SELECT id FROM t ORDER BY vector_distance(v, [-5000.0, 1.0, 0.0], "
                     "'l2') LIMIT 1"),
            "3001");
}

TEST_F(CopyUpkeep, unique_columns_take_any_number_of_nulls_and_refuse_a_repeated_value) {
  ASSERT_EQ(sql_rows(*db, "CREATE TABLE u (id INTEGER PRIMARY KEY, email TEXT UNIQUE)"), "ok");
  EXPECT_EQ(sql_rows(*db, copy_from("u", "1,null\n2,null\n3,a@x\n")), "rows 3");
  const std::string repeated =
      "error error[MORVEL-E999]: constraint violation: UNIQUE constraint violated on index: "
      "__uq_u_email, columns: [\"email\"], value: None";
  struct Case {
    std::string csv, expected;
  } cases[] = {
      {"4,a@x\n", repeated},           // a stored value
      {"5,b@x\n6,b@x\n", repeated},    // two rows of one load
      {"7,NULL\n8,Null\n", "rows 2"},  // NULL markers in any case
  };
  for (const Case& c : cases) EXPECT_EQ(sql_rows(*db, copy_from("u", c.csv)), c.expected) << c.csv;
  EXPECT_EQ(sql_rows(*db, "SELECT id FROM u WHERE email IS NULL"), "1; 2; 7; 8");
  EXPECT_EQ(sql_rows(*db, "SELECT count(*) FROM u"), "BigInt(5)");
  EXPECT_EQ(committed_indexes_differ(*db, "u"), "");
}

TEST_F(CopyUpkeep, columnar_loads_give_direct_row_ids) {
  ASSERT_EQ(sql_rows(*db,
                     "CREATE TABLE c (id INTEGER, price DECIMAL(10,2)) WITH (storage = "
                     "'columnar', row_group_size = 1000, rowid_mode = 'direct')"),
            "ok");
  std::string csv;
  for (int i = 0; i < 2500; ++i) csv += std::to_string(i) + "," + std::to_string(i) + ".25\n";
  ASSERT_EQ(sql_rows(*db, copy_from("c", csv)), "rows 2500");
  ASSERT_EQ(sql_rows(*db, copy_from("c", csv)), "rows 2500");
  uint32_t table_id = 0;
  {
    auto guard = read_catalog(*db);
    table_id = (*guard)->find_table("c")->table_id;
  }
  KvTransaction read = db->state().store.begin(TxnMode::ReadOnly);
  // Row i of segment s is s * 2^44 + i; each row group's statistics hold its first and last.
  auto segment = read.get(columnar::columnar_key_11(table_id, 1));
  ASSERT_TRUE(segment && *segment);
  auto decoded = columnar::decode_stored_segment(**segment);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->row_ids.size(), 2500u);
  EXPECT_EQ(decoded->row_ids[0], 17592186044416u);
  EXPECT_EQ(decoded->row_ids[1], 17592186044417u);
  EXPECT_EQ(decoded->row_ids[2499], 17592186044416u + 2499);
  auto stats = read.get(columnar::columnar_key_14(table_id, 1));
  ASSERT_TRUE(stats && *stats);
  auto groups = sql::decode_row_group_stats(**stats);
  ASSERT_TRUE(groups);
  std::string ranges;
  for (const sql::RowGroupStats& g : *groups) {
    ranges += std::to_string(g.row_count) + ":" + std::to_string(g.row_id_min.value_or(0)) + "-" +
              std::to_string(g.row_id_max.value_or(0)) + " ";
  }
  EXPECT_EQ(ranges,
            "1000:17592186044416-17592186045415 1000:17592186045416-17592186046415 "
            "500:17592186046416-17592186046915 ");

  // A value with more digits than the column holds is refused as the field is read, and
  // nothing of the load is stored.
  EXPECT_EQ(sql_rows(*db, copy_from("c", "1,1.25\n2,123456789.5\n")),
            "error error[MORVEL-E004]: cannot cast Text to DECIMAL(10,2): decimal precision "
            "overflow");
  EXPECT_EQ(sql_rows(*db, "SELECT count(*) FROM c"), "BigInt(5000)");
}

TEST_F(CopyUpkeep, an_invalid_utf8_field_is_reported_with_its_record_and_line) {
  ASSERT_EQ(sql_rows(*db, "CREATE TABLE t (id INTEGER, s TEXT)"), "ok");
  const std::string bad = "\xff";
  // Records are counted from 1, the header included; the byte is the offset in the field.
  struct Case {
    std::string csv, options, position;
  } cases[] = {
      {"1,a\n2," + bad + "\n", "", "record 2 (line 2, field: 1, byte: 0)"},
      // A quoted field over two lines and an empty line move the line, not the record.
      {"1,\"a\nb\"\n\n2,x" + bad + "\n", "", "record 2 (line 4, field: 1, byte: 1)"},
      {"1,\"a\r\nb\"\r\n2,b\r3,c" + bad + "\r\n", "", "record 3 (line 4, field: 1, byte: 1)"},
      {"\xEF\xBB\xBF\"1\",\"a\"\"\nb\"\n\n\n2,b" + bad + "\n", "",
       "record 2 (line 5, field: 1, byte: 1)"},
      {"id,s\n1,a\n" + bad + "2,b\n", " WITH (HEADER 'true')",
       "record 3 (line 3, field: 0, byte: 0)"},
      {"id," + bad + "\n", " WITH (HEADER 'true')", "record 1 (line 1, field: 1, byte: 0)"},
      // A record of the wrong field count is reported in its place as well.
      {"1,a\n\"x\ny\",b,c" + bad + "\n", "", "record 2 (line 2, field: 2, byte: 1)"},
  };
  for (const Case& c : cases) {
    const std::string byte = c.position.substr(c.position.size() - 2, 1);
    EXPECT_EQ(sql_rows(*db, copy_from("t", c.csv, c.options)),
              "error error[MORVEL-E999]: bulk load error: CSV parse error: " + c.position +
                  ": invalid utf-8 sequence of 1 bytes from index " + byte)
        << c.csv;
  }
  EXPECT_EQ(sql_rows(*db, "SELECT count(*) FROM t"), "BigInt(0)");
}

}  // namespace
}  // namespace morvel::embedded
