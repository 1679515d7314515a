// The CSV copies over caller-made byte readers and writers: a table round-trips through its CSV
// bytes, and a copy that fails stores nothing.
#include "embedded/sql_api/csv_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "embedded/database.h"
#include "embedded/tests/embedded_test_support.h"

namespace morvel::embedded {
namespace {

using testing::first_column_text;
using testing::outcome;

// Hands out `text` a few bytes per read, as a file object's short reads do.
class TextReader final : public CsvByteReader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  Result<size_t, sql::ExecutorError> read(std::span<uint8_t> out) override {
    const size_t n = std::min({out.size(), text_.size() - at_, size_t{3}});
    std::memcpy(out.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

class TextWriter final : public CsvByteWriter {
 public:
  Result<void, sql::ExecutorError> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  Result<void, sql::ExecutorError> flush() override { return {}; }
  std::string text;
};

TEST(CsvCopy, a_table_round_trips_through_its_csv_bytes_and_a_failed_copy_stores_nothing) {
  auto db = *EmbeddedDatabase::open_in_memory();
  for (const char* sql : {"CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)",
                          "INSERT INTO t VALUES (1, 'a,b'), (2, NULL), (3, 'say \"hi\"')",
                          "CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT)"}) {
    ASSERT_EQ(outcome(db->execute_sql(sql)), "ok") << sql;
  }
  TextWriter out;
  auto written = db->copy_to_csv("t", out, true);
  ASSERT_EQ(outcome(written), "ok");
  EXPECT_EQ(*written, 3u);
  auto read = db->copy_from_csv("u", std::make_unique<TextReader>(out.text), true);
  ASSERT_EQ(outcome(read), "ok") << out.text;
  EXPECT_EQ(*read, 3u);
  // (An empty field reads back as the empty text, as COPY FROM reads it.)
  const char* compare =
      "SELECT count(*) FROM t JOIN u ON t.id = u.id AND coalesce(t.s, '') = coalesce(u.s, '')";
  EXPECT_EQ(first_column_text(db->execute_sql(compare)), "3");

  // A bad value on the last line: none of the lines before it is stored either.
  auto failed = db->copy_from_csv("u", std::make_unique<TextReader>("4,x\n5,y\nsix,z\n"), false);
  EXPECT_NE(outcome(failed), "ok");
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT count(*) FROM u")), "3");
  EXPECT_NE(outcome(db->copy_to_csv("missing", out, false)), "ok");
}

}  // namespace
}  // namespace morvel::embedded
