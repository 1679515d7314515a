// The project's Arrow target end to end: Arrow started once from many threads, arrays built and
// computed on, a Parquet file written and read back (directly and as a dataset scanned through
// Acero), and CSV text read, all under a scratch directory.
#include "common/arrow/arrow_runtime.h"

#include <arrow/acero/exec_plan.h>
#include <arrow/acero/options.h>
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/csv/api.h>
#include <arrow/dataset/api.h>
#include <arrow/filesystem/localfs.h>
#include <arrow/io/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/testing/test_support.h"

namespace morvel {
namespace {

namespace cp = arrow::compute;

// ASSERT_TRUE returns from the enclosing function, so this fits only functions returning void.
// Inside a helper it ends the helper, not the test that called it.
#define ASSERT_ARROW_OK(expr)                \
  do {                                       \
    ::arrow::Status st_ = (expr);            \
    ASSERT_TRUE(st_.ok()) << st_.ToString(); \
  } while (0)

template <class T>
T value_or_fail(arrow::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  // Without a value there is nothing to return, so the whole test program stops here, after the
  // line above has recorded the status text.
  if (!r.ok()) std::abort();
  return std::move(r).ValueUnsafe();
}

// Flattens the chunks so that a comparison does not depend on how the column was split. The cast
// is unchecked and nulls are not looked at, so the column must be int64 and free of nulls.
std::vector<int64_t> int64_values(const arrow::ChunkedArray& column) {
  std::vector<int64_t> out;
  for (const auto& chunk : column.chunks()) {
    const auto& ints = static_cast<const arrow::Int64Array&>(*chunk);
    for (int64_t i = 0; i < ints.length(); ++i) out.push_back(ints.Value(i));
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own scratch
// directory, removed when the test ends.
class ArrowRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no body uses Arrow after a
    // failed start.
    auto started = start_arrow();
    ASSERT_TRUE(started.has_value()) << started.error().message;
  }

  // id int64 not null, name utf8 (one null), items list<int64> (one empty list).
  static std::shared_ptr<arrow::Table> sample_table() {
    arrow::Int64Builder ids;
    // Deliberately not in order: the sorting and filtering tests rely on these values and their
    // positions.
    EXPECT_TRUE(ids.AppendValues({30, 10, 20, -5}).ok());
    arrow::StringBuilder names;
    EXPECT_TRUE(names.Append("thirty").ok());
    EXPECT_TRUE(names.Append("ten").ok());
    EXPECT_TRUE(names.AppendNull().ok());
    EXPECT_TRUE(names.Append("minus five, with a longer text").ok());
    auto values = std::make_shared<arrow::Int64Builder>();
    arrow::ListBuilder lists(arrow::default_memory_pool(), values);
    for (const std::vector<int64_t>& row :
         std::vector<std::vector<int64_t>>{{1, 2, 3}, {}, {4}, {5, 6}}) {
      // Append opens the next list, and whatever then goes into the shared `values` builder
      // belongs to it, so this call must come first. The four rows end up with offsets 0, 3, 3, 4,
      // 6, the repeated 3 being the empty list.
      EXPECT_TRUE(lists.Append().ok());
      EXPECT_TRUE(values->AppendValues(row).ok());
    }
    auto schema = arrow::schema({arrow::field("id", arrow::int64(), false),
                                 arrow::field("name", arrow::utf8()),
                                 arrow::field("items", arrow::list(arrow::int64()))});
    // Finishing the list builder also finishes its child, so `values` is not finished separately.
    return arrow::Table::Make(schema, {value_or_fail(ids.Finish()), value_or_fail(names.Finish()),
                                       value_or_fail(lists.Finish())});
  }

  static void write_parquet(const arrow::Table& table, const std::string& path) {
    // Parquet's default is no compression, so the codec check in the round-trip test depends on
    // this setting.
    auto props =
        parquet::WriterProperties::Builder().compression(parquet::Compression::ZSTD)->build();
    auto out = value_or_fail(arrow::io::FileOutputStream::Open(path));
    // Four rows fit in one row group of up to 1024, which is why that test looks only at
    // RowGroup(0).
    ASSERT_ARROW_OK(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), out,
                                               /*chunk_size=*/1024, props));
    // Closed explicitly so that a failing close is reported, and before a reader opens the path.
    ASSERT_ARROW_OK(out->Close());
  }

  testutil::TempDir dir_{"arrow"};
};

TEST_F(ArrowRuntime, concurrent_first_starts_all_succeed_and_register_the_kernels) {
  std::vector<std::thread> threads;
  // One char per thread, not vector<bool>: its packed bits would make threads writing neighbouring
  // elements race. The results are read only after every join.
  std::vector<char> ok(8, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&ok, i] { ok[i] = start_arrow().has_value(); });
  }
  for (auto& t : threads) t.join();
  for (char o : ok) EXPECT_TRUE(o);
  // Kernels that live in libarrow_compute, not in libarrow: present only after the start.
  for (const char* name : {"sort_indices", "sum", "greater", "utf8_upper"}) {
    EXPECT_TRUE(cp::GetFunctionRegistry()->GetFunction(name).ok()) << name;
  }
}

TEST_F(ArrowRuntime, kernels_compute_over_built_arrays) {
  auto table = sample_table();
  auto ids = table->column(0);
  auto order = value_or_fail(cp::SortIndices(*ids->chunk(0)));
  arrow::UInt64Builder want;
  // Positions, not values: -5 is at 3, 10 at 1, 20 at 2 and 30 at 0. The builder is UInt64 because
  // sort indices have that type and Equals compares types too.
  ASSERT_ARROW_OK(want.AppendValues({3, 1, 2, 0}));
  EXPECT_TRUE(order->Equals(*value_or_fail(want.Finish()))) << order->ToString();

  auto sum = value_or_fail(cp::Sum(ids));
  EXPECT_EQ(sum.scalar_as<arrow::Int64Scalar>().value, 55);

  auto upper = value_or_fail(cp::CallFunction("utf8_upper", {table->column(1)}));
  auto upper_chunk = upper.chunked_array()->chunk(0);
  auto& texts = static_cast<const arrow::StringArray&>(*upper_chunk);
  EXPECT_EQ(texts.GetString(0), "THIRTY");
  // The missing name must stay null through the kernel, not turn into an empty string.
  EXPECT_TRUE(texts.IsNull(2));
}

TEST_F(ArrowRuntime, parquet_round_trip_keeps_values_nulls_lists_and_compression) {
  auto table = sample_table();
  std::string path = (dir_ / "sample.parquet").string();
  write_parquet(*table, path);

  auto in = value_or_fail(arrow::io::ReadableFile::Open(path));
  auto reader = value_or_fail(parquet::arrow::OpenFile(in, arrow::default_memory_pool()));
  auto meta = reader->parquet_reader()->metadata();
  // Parquet counts leaf columns; the list contributes one, its int64 items, so the total is still
  // three.
  ASSERT_EQ(meta->num_columns(), 3);
  for (int i = 0; i < meta->num_columns(); ++i) {
    EXPECT_EQ(meta->RowGroup(0)->ColumnChunk(i)->compression(), parquet::Compression::ZSTD) << i;
  }
  auto back = value_or_fail(reader->ReadTable());
  back = value_or_fail(back->CombineChunks());
  EXPECT_TRUE(back->Equals(*table)) << back->ToString();
}

TEST_F(ArrowRuntime, acero_plan_scans_and_filters_a_parquet_dataset) {
  // The file has to exist before the factory is made, because Make lists the directory to find the
  // dataset's files.
  write_parquet(*sample_table(), (dir_ / "part-0.parquet").string());
  auto fs = std::make_shared<arrow::fs::LocalFileSystem>();
  arrow::fs::FileSelector selector;
  selector.base_dir = dir_.path.string();
  auto factory = value_or_fail(arrow::dataset::FileSystemDatasetFactory::Make(
      fs, selector, std::make_shared<arrow::dataset::ParquetFileFormat>(),
      arrow::dataset::FileSystemFactoryOptions{}));
  auto dataset = value_or_fail(factory->Finish());
  // A plan of named nodes: "scan" is registered by the dataset library's start-up.
  auto options = std::make_shared<arrow::dataset::ScanOptions>();
  // Limits the columns the scan reads to id. It filters no rows; the filter node does that.
  options->projection = cp::project({cp::field_ref("id")}, {"id"});
  arrow::acero::Declaration plan = arrow::acero::Declaration::Sequence({
      {"scan", arrow::dataset::ScanNodeOptions{dataset, options}},
      {"filter",
       arrow::acero::FilterNodeOptions{cp::greater(cp::field_ref("id"), cp::literal(15))}},
      {"project", arrow::acero::ProjectNodeOptions{{cp::field_ref("id")}, {"id"}}},
  });
  auto result = value_or_fail(arrow::acero::DeclarationToTable(std::move(plan)));
  result = value_or_fail(result->CombineChunks());
  ASSERT_EQ(result->num_columns(), 1);
  // A plan run on several threads promises no row order, so the ids are sorted before the
  // comparison. Of 30, 10, 20 and -5, only 30 and 20 exceed 15.
  auto sorted = value_or_fail(cp::SortIndices(*result->column(0)));
  auto ids = value_or_fail(cp::Take(result->column(0), sorted));
  EXPECT_EQ(int64_values(*ids.chunked_array()), (std::vector<int64_t>{20, 30}));
}

TEST_F(ArrowRuntime, csv_reader_types_columns_and_nulls) {
  // Column types are inferred from the text: whole numbers give int64, decimals float64. The last
  // row's empty score reads as null and does not stop the column from being float64.
  auto input = std::make_shared<arrow::io::BufferReader>(
      arrow::Buffer::FromString("id,name,score\n1,a,0.5\n2,,1.25\n3,c,\n"));
  auto reader = value_or_fail(arrow::csv::TableReader::Make(
      arrow::io::default_io_context(), input, arrow::csv::ReadOptions::Defaults(),
      arrow::csv::ParseOptions::Defaults(), arrow::csv::ConvertOptions::Defaults()));
  auto table = value_or_fail(reader->Read());
  ASSERT_EQ(table->num_rows(), 3);
  EXPECT_TRUE(table->schema()->field(0)->type()->Equals(arrow::int64()));
  EXPECT_TRUE(table->schema()->field(2)->type()->Equals(arrow::float64()));
  EXPECT_EQ(table->column(2)->null_count(), 1);
  // Sum skips the null, leaving 0.5 + 1.25 = 1.75.
  auto total = value_or_fail(cp::Sum(table->column(2)));
  EXPECT_DOUBLE_EQ(total.scalar_as<arrow::DoubleScalar>().value, 1.75);
}

}  // namespace
}  // namespace morvel
