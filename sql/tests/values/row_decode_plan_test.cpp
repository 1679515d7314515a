#include "sql/values/row_decode_plan.h"

#include <gtest/gtest.h>

#include "sql/tests/values/value_test_util.h"

namespace morvel::sql {
namespace {

using VK = SqlValueKind;

// Rows of the planned shape, sometimes with a NULL, a value of another kind, a non-UTF-8 or
// overlong text, or damaged bytes, read under random modes through the plan and through
// decode_row_columns_into from the same stale values: the same error, or the same values in
// every column not merely checked. A text length a little off reads into the later columns.
// Shapes without a text (one row size: read by words of tags) include one wider than 64 bytes.
void expect_plan_reads_as_general_reader(const std::vector<VK>& kinds, uint64_t seed) {
  test::RandomValues gen(seed);
  const std::vector<VK> any = {VK::Integer, VK::Text, VK::Double, VK::BigInt};
  const auto value_of = [&gen](VK k) -> SqlValue {
    switch (k) {
      case VK::Integer:
        return SqlValue::integer(static_cast<int32_t>(gen.bits()));
      case VK::BigInt:
        return SqlValue::big_int(static_cast<int64_t>(gen.bits()));
      case VK::Double:
        return SqlValue::float64(gen.any_double());
      default:
        return SqlValue::text(gen.below(3) == 0 ? "caf\xc3\xa9" : gen.text());
    }
  };
  size_t failed = 0, clean = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::vector<SqlValue> row;
    for (VK k : kinds) row.push_back(value_of(k));
    switch (gen.below(8)) {
      case 0:
        row[gen.below(row.size())] = SqlValue::null();
        break;
      case 1:
        row[gen.below(row.size())] = value_of(any[gen.below(any.size())]);
        break;
      case 2:
        row.push_back(SqlValue::integer(1));
        break;
      case 3:
        row.pop_back();
        break;
      default:
        break;
    }
    Bytes bytes = *encode_row(row);
    const size_t at = gen.below(bytes.size());
    switch (gen.below(7)) {
      case 0:
        gen.damage(bytes, 2);
        break;
      case 1:
        bytes[at] = 0xff;  // a bad text byte, a bad tag, a long length or a NULL bit
        break;
      case 2:
        bytes.resize(at);
        break;
      case 3:
        bytes.push_back(0);
        break;
      case 4:
        bytes[at] = static_cast<uint8_t>(bytes[at] + 1 + gen.below(8));  // a length a little off
        break;
      default:
        ++clean;
        break;
    }
    const size_t width = gen.below(kinds.size() + 2);
    std::vector<uint8_t> modes(width);
    for (uint8_t& m : modes) m = static_cast<uint8_t>(gen.below(4));
    const RowDecodePlan plan(modes, kinds);
    std::vector<SqlValue> stale;
    for (size_t n = gen.below(7); n > 0; --n) stale.push_back(value_of(any[gen.below(any.size())]));
    std::vector<SqlValue> got = stale, want = stale;
    const auto a = plan.decode_into(bytes, got);
    const auto b = decode_row_columns_into(bytes, modes, want);
    ASSERT_EQ(a.has_value(), b.has_value()) << iter << " " << to_hex(bytes);
    if (!b) {
      ++failed;
      EXPECT_EQ(a.error().message(), b.error().message()) << iter;
      continue;
    }
    ASSERT_EQ(got.size(), want.size()) << iter;
    for (size_t i = 0; i < got.size(); ++i) {
      if (i < modes.size() && modes[i] == kColumnCheck) continue;
      EXPECT_EQ(to_hex(*encode_row(std::vector<SqlValue>{got[i]})),
                to_hex(*encode_row(std::vector<SqlValue>{want[i]})))
          << iter << " column " << i;
    }
  }
  EXPECT_GT(failed, 3000u);
  EXPECT_GT(clean, 4000u);
}

TEST(RowDecodePlan, reads_every_row_as_the_general_reader) {
  const std::vector<std::vector<VK>> shapes = {
      {VK::Integer, VK::Text, VK::Double, VK::BigInt, VK::Text},
      {VK::Integer, VK::Integer, VK::BigInt, VK::Double, VK::Integer, VK::Integer},
      {VK::Double},
      std::vector<VK>(9, VK::BigInt),
  };
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(i);
    expect_plan_reads_as_general_reader(shapes[i], 4141 + i);
  }
}

// A plan over a kind it does not read, or over no columns, leaves every row to the general
// reader.
TEST(RowDecodePlan, other_kinds_go_to_the_general_reader) {
  const std::vector<SqlValue> row = {SqlValue::integer(3), SqlValue::boolean(true)};
  const Bytes bytes = *encode_row(row);
  for (const std::vector<VK>& kinds :
       {std::vector<VK>{VK::Integer, VK::Boolean}, std::vector<VK>{}}) {
    std::vector<SqlValue> values;
    ASSERT_TRUE(RowDecodePlan({}, kinds).decode_into(bytes, values));
    EXPECT_EQ(to_hex(*encode_row(values)), to_hex(bytes));
  }
}

}  // namespace
}  // namespace morvel::sql
