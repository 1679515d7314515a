/*
 * Pins the exact text produced when index options and a column become an HNSW configuration, when
 * a column or row value is refused, and when a CSV field is written out. The configuration checks
 * go through one helper that renders either the resulting settings or the error message as a
 * string, so accepted and rejected options are compared the same way.
 */
#include "sql/executor/hnsw_bridge/hnsw_bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/executor/copy/csv_field.h"

namespace morvel::sql {
namespace {

ColumnMetadata bridge_vector_column(uint32_t dimension, VectorMetric metric) {
  ColumnMetadata c;
  c.name = "emb";
  c.data_type = ResolvedType::vector(dimension, metric);
  return c;
}

std::string bridge_config_text(
    const IndexOptionList& options,
    const ColumnMetadata& column = bridge_vector_column(128, VectorMetric::L2)) {
  auto config = hnsw_config_from_index(options, column);
  if (!config) return config.error().message();
  // The metric is printed as its enum number (L2 gives 1, Inner gives 2), so renumbering
  // VectorMetric changes the expected strings below.
  return fmt::format("dim {} metric {} m {} ef {}", config->dimension, int(config->metric),
                     config->m, config->ef_construction);
}

TEST(HnswBridge, configuration_from_column_and_options) {
  EXPECT_EQ(bridge_config_text({}), "dim 128 metric 1 m 16 ef 200");
  EXPECT_EQ(bridge_config_text({}, bridge_vector_column(4, VectorMetric::Inner)),
            "dim 4 metric 2 m 16 ef 200");
  // Option names match in any letter case, and a leading plus is accepted: "+64" reads as 64.
  EXPECT_EQ(bridge_config_text({{"M", "32"}, {"EF_CONSTRUCTION", "+64"}}),
            "dim 128 metric 1 m 32 ef 64");
  // A repeated option takes its last value, here 12 rather than 8.
  EXPECT_EQ(bridge_config_text({{"m", "8"}, {"m", "12"}}), "dim 128 metric 1 m 12 ef 200");
  EXPECT_EQ(bridge_config_text({{"m", "1"}}),
            "dim 128 metric 1 m 1 ef 200");  // validate() refuses it
  EXPECT_EQ(bridge_config_text({{"ef", "64"}}), "hnsw error: unknown option: ef");
  EXPECT_EQ(bridge_config_text({{"", "64"}}), "hnsw error: unknown option: ");
  EXPECT_EQ(bridge_config_text({{"Ef", "64"}}), "hnsw error: unknown option: ef");
  // The whole string must be an unsigned integer, so blanks, a bare sign and an exponent are
  // refused; 18446744073709551616 is 2^64, one past the largest 64-bit value.
  for (const char* bad : {"1e2", "-4", "", " 8", "+", "-", "18446744073709551616", "8 "}) {
    EXPECT_EQ(bridge_config_text({{"m", bad}}),
              std::string("hnsw error: invalid parameter m: 整数値に変換できません: ") + bad);
  }
  EXPECT_EQ(bridge_config_text({{"EF_CONSTRUCTION", "x"}}),
            "hnsw error: invalid parameter ef_construction: 整数値に変換できません: x");
  ColumnMetadata text;
  text.name = "body";
  text.data_type = ResolvedType::text();
  EXPECT_EQ(bridge_config_text({}, text),
            "hnsw error: invalid column type for body, expected VECTOR");
}

TEST(HnswBridge, column_and_row_vector_messages) {
  std::vector<ColumnMetadata> columns{bridge_vector_column(4, VectorMetric::Cosine)};
  IndexMetadata two = IndexMetadata::make(1, "i", "docs", {"emb", "x"});
  // Position 1 has no entry in columns, so the column count must be refused before that position
  // is looked up.
  two.column_indices = {0, 1};
  EXPECT_EQ(
      hnsw_vector_column(columns, two).error().message(),
      "invalid operation: HNSW index - HNSW インデックスは単一の VECTOR カラムのみサポートします");
  const SqlValue null;
  EXPECT_EQ(
      hnsw_vector_of_row(12, "docs", columns[0], null).error().message(),
      "invalid operation: HNSW index - テーブル docs の HNSW インデックス対象カラム emb に NULL "
      "が含まれています (RowID=12)");
  EXPECT_EQ(
      hnsw_vector_of_row(1, "docs", columns[0], SqlValue::vector({1, 2, 3})).error().message(),
      "hnsw error: dimension mismatch: expected 4, got 3");
  EXPECT_EQ(hnsw_vector_of_row(1, "docs", columns[0], SqlValue::text("x")).error().message(),
            "hnsw error: invalid column type for emb, expected VECTOR (got Text)");
}

TEST(CsvField, quotes_only_where_needed) {
  // A comma, quote, CR or LF forces quoting, and inner quotes are doubled, so a lone quote becomes
  // four; empty, blank and non-ASCII fields pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},       {"a,b", "\"a,b\""},           {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""}, {"a\rb", "\"a\rb\""},         {"", ""},
      {"   ", "   "},       {"\t\xC3\xA9", "\t\xC3\xA9"}, {"\"", "\"\"\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_csv_field(in), out) << in;
}

}  // namespace
}  // namespace morvel::sql
