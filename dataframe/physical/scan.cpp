// CSV and Parquet scans. Files are opened here (so an open failure keeps its errno) and handed
// to the library's readers; both are closed when the scan ends, on every path.
#include "dataframe/physical/scan.h"

#include <arrow/api.h>
#include <arrow/csv/api.h>
#include <arrow/io/file.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/overload.h"
#include "common/utf8.h"
#include "dataframe/arrow_bridge.h"
#include "dataframe/lazy/plan.h"
#include "dataframe/physical/csv_infer.h"
#include "dataframe/physical/physical_plan.h"

namespace morvel::dataframe {
namespace {

constexpr int64_t kCsvBatchRows = 1024;

// errno is read straight after open, before another call can change it. On success the
// ReadableFile owns the descriptor; when Open fails it has not taken it, so the descriptor is
// closed by hand.
DfResult<std::shared_ptr<arrow::io::ReadableFile>> open_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(scan_io_error(path, IoError::from_errno(errno)));
  auto file = arrow::io::ReadableFile::Open(fd);
  if (!file.ok()) {
    ::close(fd);
    return unexpected(scan_io_error(path, IoError::other(file.status().message())));
  }
  return std::move(file).ValueUnsafe();
}

// Closes the file on every way out of a scan.
struct FileCloser {
  std::shared_ptr<arrow::io::ReadableFile> file;
  ~FileCloser() {
    if (file) (void)file->Close();
  }
};

// Every letter-case spelling of `word`.
std::vector<std::string> all_cases(std::string_view word) {
  // Each letter doubles the list, so true gives 16 spellings and false 32. The word must be
  // lowercase ASCII letters, since the uppercase form is found by shifting from 'a' to 'A'.
  std::vector<std::string> out{""};
  for (char c : word) {
    std::vector<std::string> next;
    for (const std::string& s : out) {
      next.push_back(s + c);
      next.push_back(s + static_cast<char>(c - 'a' + 'A'));
    }
    out = std::move(next);
  }
  return out;
}

// Picks one type that holds every shape seen in a column; shapes has one bit per CsvFieldShape
// value. Int64 with Float64 gives float64, Boolean with Int64 gives utf8, and a date with a
// TimestampMs gives millisecond timestamps. The tests run in order, and each relies on the earlier
// ones having ruled their cases out.
std::shared_ptr<arrow::DataType> column_type(uint32_t shapes) {
  auto has = [&](CsvFieldShape s) { return (shapes & (1u << static_cast<int>(s))) != 0; };
  if (shapes == 0) return arrow::null();
  if (has(CsvFieldShape::Text)) return arrow::utf8();
  const uint32_t numeric = (1u << static_cast<int>(CsvFieldShape::Int64)) |
                           (1u << static_cast<int>(CsvFieldShape::Float64));
  const uint32_t boolean = 1u << static_cast<int>(CsvFieldShape::Boolean);
  if (shapes == boolean) return arrow::boolean();
  if ((shapes & ~numeric) == 0)
    return has(CsvFieldShape::Float64) ? arrow::float64() : arrow::int64();
  // A numeric or boolean bit still present here is mixed with some other shape, and only text can
  // hold both.
  if (shapes & (numeric | boolean)) return arrow::utf8();
  // Dates and timestamps only: the finest of them.
  if (has(CsvFieldShape::TimestampNs)) return arrow::timestamp(arrow::TimeUnit::NANO);
  if (has(CsvFieldShape::TimestampUs)) return arrow::timestamp(arrow::TimeUnit::MICRO);
  if (has(CsvFieldShape::TimestampMs)) return arrow::timestamp(arrow::TimeUnit::MILLI);
  if (has(CsvFieldShape::TimestampS)) return arrow::timestamp(arrow::TimeUnit::SECOND);
  return arrow::date32();
}

struct NullRule {
  std::vector<std::string> values;  // empty: the empty field is null
  bool is_null(const std::string& field) const {
    // Once a list is given it replaces the default: with NA listed, an empty field is a value
    // unless the empty text is listed too.
    if (values.empty()) return field.empty();
    return std::find(values.begin(), values.end(), field) != values.end();
  }
};

DfResult<NullRule> null_rule(const CsvReadOptions& options) {
  NullRule rule;
  if (options.null_values.empty()) return rule;
  // The values are matched as exact texts (the library's reader compares them byte for byte).
  // As a pattern they would be escaped literals joined by '|', which only fails to compile
  // where a value is not UTF-8; that is reported as the pattern's error.
  for (const std::string& v : options.null_values) {
    if (auto bad = validate_utf8(as_bytes(v)))
      return unexpected(DataFrameErrorKinds::InvalidConfiguration{
          "null_values", fmt::format("invalid regex: {}", bad->message())});
  }
  rule.values = options.null_values;
  return rule;
}

DfResult<void> check_csv_options(const CsvReadOptions& options) {
  if (options.delimiter == 0)
    return unexpected(
        DataFrameErrorKinds::InvalidConfiguration{"delimiter", "delimiter must not be NUL (0x00)"});
  if (options.quote_char && *options.quote_char == 0)
    return unexpected(DataFrameErrorKinds::InvalidConfiguration{
        "quote_char", "quote_char must not be NUL (0x00)"});
  return {};
}

// Header names (or generated ones) and inferred types from the start of the open file.
DfResult<SchemaRef> infer_schema(arrow::io::ReadableFile& file, const std::string& path,
                                 const CsvReadOptions& options, const NullRule& nulls) {
  auto size_r = file.GetSize();
  if (!size_r.ok())
    return unexpected(scan_io_error(path, IoError::other(size_r.status().message())));
  const int64_t size = *size_r;
  // The cap keeps the addition for the header from wrapping when the option is very large. A
  // length of 100 with a header asks for 101 records.
  const size_t wanted =
      static_cast<size_t>(std::min<uint64_t>(options.infer_schema_length, 1u << 30)) +
      (options.has_header ? 1 : 0);
  const char delimiter = static_cast<char>(options.delimiter);
  const std::optional<char> quote =
      options.quote_char ? std::optional<char>(static_cast<char>(*options.quote_char)) : '"';
  // Reads from the start until enough records are split or the file ends. The whole prefix is
  // split again on each round, because a prefix may end in the middle of a record; doubling the
  // chunk (64 KiB, then 128, for 192 in total) keeps the number of rounds small.
  std::string data;
  CsvRecords split;
  int64_t chunk = 64 * 1024;
  while (true) {
    const int64_t n = std::min<int64_t>(chunk, size - static_cast<int64_t>(data.size()));
    if (n > 0) {
      auto buf = file.ReadAt(static_cast<int64_t>(data.size()), n);
      if (!buf.ok()) return unexpected(scan_io_error(path, IoError::other(buf.status().message())));
      data.append(reinterpret_cast<const char*>((*buf)->data()),
                  static_cast<size_t>((*buf)->size()));
    }
    const bool at_eof = static_cast<int64_t>(data.size()) >= size;
    split = split_csv_records(data, delimiter, quote, wanted, at_eof);
    if (split.records.size() >= wanted || at_eof) break;
    chunk *= 2;
  }
  auto& records = split.records;
  const size_t first_data = options.has_header ? 1 : 0;
  if (records.size() <= first_data) return empty_schema();
  const size_t width = records[0].size();
  std::vector<uint32_t> shapes(width, 0);
  for (size_t r = first_data; r < records.size(); ++r) {
    for (size_t c = 0; c < width && c < records[r].size(); ++c) {
      const std::string& f = records[r][c];
      // A null says nothing about the type, so 1, NA, 2 with NA listed as a null value still
      // infers int64.
      if (nulls.is_null(f)) continue;
      shapes[c] |= 1u << static_cast<int>(csv_field_shape(f));
    }
  }
  arrow::FieldVector fields;
  for (size_t c = 0; c < width; ++c) {
    std::string name = options.has_header ? records[0][c] : fmt::format("column_{}", c + 1);
    fields.push_back(arrow::field(std::move(name), column_type(shapes[c]), true));
  }
  return arrow::schema(std::move(fields));
}

// Finishes a scan whose predicate did not run inside the reader. Without a predicate the readers
// have already narrowed the columns, so the frame passes through. With one, the filter goes first
// because it may need columns that the projection removes.
DfResult<DataFrame> apply_predicate_and_projection(
    DataFrame frame, const std::optional<FrameExpr>& predicate,
    const std::optional<std::vector<std::string>>& projection) {
  if (!predicate) return frame;
  frame = MORVEL_TRY(apply_scan_predicate(std::move(frame), *predicate));
  if (projection) frame = MORVEL_TRY(apply_scan_projection(std::move(frame), *projection));
  return frame;
}

DataFrameError parquet_error(std::string message) {
  return DataFrameErrorKinds::Parquet{ParquetError{std::move(message)}};
}

// Walks depth first, so a struct of x and a list of y adds two indices, x before y. A childless
// field with a negative index has no stored column and is skipped.
void collect_leaves(const parquet::arrow::SchemaField& f, std::vector<int>& out) {
  if (f.children.empty()) {
    if (f.column_index >= 0) out.push_back(f.column_index);
    return;
  }
  for (const auto& child : f.children) collect_leaves(child, out);
}

}  // namespace

DataFrameError scan_io_error(const std::string& path, IoError error) {
  return DataFrameErrorKinds::Io{path, std::move(error)};
}

// Absent indices mean all columns, while an empty list means a batch with no columns that keeps
// its row count.
DfResult<BatchRef> project_record_batch(BatchRef batch,
                                        const std::optional<std::vector<size_t>>& indices) {
  if (!indices) return batch;
  std::vector<int> cols(indices->begin(), indices->end());
  auto r = batch->SelectColumns(cols);
  if (!r.ok())
    return unexpected(
        schema_mismatch(fmt::format("failed to project record batch: {}", r.status().message())));
  return std::move(r).ValueUnsafe();
}

DfResult<std::optional<std::vector<size_t>>> resolve_projection_indices(
    const arrow::Schema& schema, const std::optional<std::vector<std::string>>& names) {
  if (!names) return std::optional<std::vector<size_t>>();
  std::vector<size_t> idx = MORVEL_TRY(resolve_column_indices(schema, *names));
  return std::optional<std::vector<size_t>>(std::move(idx));
}

// Collects a small lazy plan over the frame already in memory, so a predicate pushed into a scan
// is evaluated by the same lazy engine as an ordinary filter, after the file has been read.
DfResult<DataFrame> apply_scan_predicate(DataFrame frame, const FrameExpr& predicate) {
  return LazyFrame::collect(LazyFrame{LazyPlan::filter(scan_frame(std::move(frame)), predicate)});
}

DfResult<DataFrame> apply_scan_projection(DataFrame frame, const std::vector<std::string>& names) {
  std::vector<FrameExpr> exprs;
  exprs.reserve(names.size());
  for (const std::string& n : names) exprs.push_back(col(n));
  return LazyFrame::collect(LazyFrame{select(scan_frame(std::move(frame)), std::move(exprs))});
}

// Infers from text already in memory, so it is split once and its end counts as the end of the
// input. A header with no data rows still gives its columns, each with the null type because no
// shape bit was set.
DfResult<SchemaRef> infer_csv_schema_text(std::string_view text, const CsvReadOptions& options) {
  MORVEL_TRY_VOID(check_csv_options(options));
  NullRule nulls = MORVEL_TRY(null_rule(options));
  const size_t wanted =
      static_cast<size_t>(std::min<uint64_t>(options.infer_schema_length, 1u << 30)) +
      (options.has_header ? 1 : 0);
  const std::optional<char> quote =
      options.quote_char ? std::optional<char>(static_cast<char>(*options.quote_char))
                         : std::nullopt;
  CsvRecords split =
      split_csv_records(text, static_cast<char>(options.delimiter), quote, wanted, true);
  auto& records = split.records;
  if (records.empty()) return empty_schema();
  const size_t first_data = options.has_header ? 1 : 0;
  const size_t width = records[0].size();
  std::vector<uint32_t> shapes(width, 0);
  for (size_t r = first_data; r < records.size(); ++r) {
    for (size_t c = 0; c < width && c < records[r].size(); ++c) {
      const std::string& f = records[r][c];
      if (nulls.is_null(f)) continue;
      shapes[c] |= 1u << static_cast<int>(csv_field_shape(f));
    }
  }
  arrow::FieldVector fields;
  for (size_t c = 0; c < width; ++c) {
    std::string name = options.has_header ? records[0][c] : fmt::format("column_{}", c + 1);
    fields.push_back(arrow::field(std::move(name), column_type(shapes[c]), true));
  }
  return arrow::schema(std::move(fields));
}

// Options are checked before the file is touched, so a NUL delimiter is reported even when the
// path does not exist; a bad null value is reported only once the file has opened.
DfResult<SchemaRef> infer_csv_schema(const std::string& path, const CsvReadOptions& options) {
  MORVEL_TRY_VOID(check_csv_options(options));
  auto file = MORVEL_TRY(open_file(path));
  FileCloser closer{file};
  NullRule nulls = MORVEL_TRY(null_rule(options));
  return infer_schema(*file, path, options, nulls);
}

// Makes two passes over one open file: the first samples the start to fix names and types, the
// second streams the rows with those types imposed. Types come from the sample only, so a later
// value that does not fit, such as abc in a column sampled as int64, fails the read instead of
// widening the column.
DfResult<DataFrame> read_csv(const std::string& path, const CsvReadOptions& options) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  MORVEL_TRY_VOID(check_csv_options(options));
  auto file = MORVEL_TRY(open_file(path));
  FileCloser closer{file};
  NullRule nulls = MORVEL_TRY(null_rule(options));
  SchemaRef schema = MORVEL_TRY(infer_schema(*file, path, options, nulls));
  if (schema->num_fields() == 0) return DataFrame{empty_schema(), {}};
  // Inference used positioned reads, which may or may not move the file position; the streaming
  // reader reads on from the current one, so it must be set back to 0.
  if (arrow::Status st = file->Seek(0); !st.ok())
    return unexpected(scan_io_error(path, IoError::other(st.message())));
  // Resolved before the rows are parsed, so a projection that cannot be resolved fails early, even
  // when a predicate delays its use.
  auto indices = MORVEL_TRY(resolve_projection_indices(*schema, options.projection));

  // The reader gets placeholder names (a header may repeat a name) and the inferred types; the
  // header's own names are put back on each batch.
  auto read = arrow::csv::ReadOptions::Defaults();
  read.use_threads = false;
  // Column names are supplied below, so the reader would take the header line as data if it were
  // not skipped.
  read.skip_rows = options.has_header ? 1 : 0;
  read.autogenerate_column_names = false;
  auto parse = arrow::csv::ParseOptions::Defaults();
  parse.delimiter = static_cast<char>(options.delimiter);
  parse.quoting = true;
  parse.quote_char = options.quote_char ? static_cast<char>(*options.quote_char) : '"';
  parse.double_quote = true;
  parse.escaping = false;
  // A quoted field may hold line breaks; without this the reader could cut a block inside one.
  parse.newlines_in_values = true;
  auto convert = arrow::csv::ConvertOptions::Defaults();
  convert.null_values = nulls.values.empty() ? std::vector<std::string>{""} : nulls.values;
  // Arrow leaves string columns out of null matching by default. These two switches bring it in
  // line with NullRule, which compares the field's text without knowing whether it was quoted.
  convert.strings_can_be_null = true;
  convert.quoted_strings_can_be_null = true;
  convert.true_values = all_cases("true");
  convert.false_values = all_cases("false");
  for (int i = 0; i < schema->num_fields(); ++i) {
    std::string name = fmt::format("c{}", i);
    read.column_names.push_back(name);
    // Fixing every type turns off the reader's own inference, so its columns agree with schema by
    // position and type, as the rename below requires.
    convert.column_types[name] = schema->field(i)->type();
  }
  auto reader_r = arrow::csv::StreamingReader::Make(arrow::io::default_io_context(), file, read,
                                                    parse, convert);
  if (!reader_r.ok())
    return unexpected(arrow_error(ArrowError::Kind::Csv, reader_r.status().message()));
  auto reader = std::move(reader_r).ValueUnsafe();
  Batches batches;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> block;
    arrow::Status st = reader->ReadNext(&block);
    if (!st.ok()) return unexpected(arrow_error(ArrowError::Kind::Csv, st.message()));
    if (!block) break;
    auto renamed = arrow::RecordBatch::Make(schema, block->num_rows(), block->columns());
    // Slices share the block's buffers. A block of 2500 rows gives pieces of 1024, 1024 and 452,
    // and a block of no rows gives none.
    for (int64_t at = 0; at < renamed->num_rows(); at += kCsvBatchRows) {
      BatchRef piece = renamed->Slice(at, kCsvBatchRows);
      if (!options.predicate) piece = MORVEL_TRY(project_record_batch(std::move(piece), indices));
      batches.push_back(std::move(piece));
    }
  }
  // Emptying the closer leaves the close to the next line, so the file is shut before the
  // predicate runs instead of at return.
  closer.file.reset();
  (void)file->Close();
  DataFrame frame = MORVEL_TRY(DataFrame::from_batches(std::move(batches)));
  return apply_predicate_and_projection(std::move(frame), options.predicate, options.projection);
}

DfResult<DataFrame> read_parquet(const std::string& path, const ParquetReadOptions& options) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  auto file = MORVEL_TRY(open_file(path));
  // Declared before reader, so on return the reader is destroyed first and the file is closed
  // after it.
  FileCloser closer{file};
  std::unique_ptr<parquet::arrow::FileReader> reader;
  // The Parquet library reports some failures by throwing; they are turned into error values here
  // so that the caller has one kind of failure to handle.
  try {
    auto props = parquet::default_arrow_reader_properties();
    parquet::arrow::FileReaderBuilder builder;
    arrow::Status st = builder.Open(file);
    if (!st.ok()) return unexpected(parquet_error(st.message()));
    const int64_t rows = builder.raw_reader()->metadata()->num_rows();
    // Keeps the batch size between 1 and the file's row count: 1024 asked of a 500-row file
    // becomes 500, and an empty file or a size of 0 gives 1. The inner max stops a negative count
    // from turning into a huge unsigned value.
    const uint64_t batch = std::max<uint64_t>(
        1,
        std::min<uint64_t>(options.batch_size, static_cast<uint64_t>(std::max<int64_t>(rows, 0))));
    props.set_batch_size(static_cast<int64_t>(batch));
    st = builder.properties(props)->Build(&reader);
    if (!st.ok()) return unexpected(parquet_error(st.message()));
  } catch (const std::exception& e) {
    return unexpected(parquet_error(e.what()));
  }

  std::shared_ptr<arrow::Schema> file_schema;
  arrow::Status st = reader->GetSchema(&file_schema);
  if (!st.ok()) return unexpected(parquet_error(st.message()));

  std::optional<std::vector<int>> leaves;
  if (options.projection) {
    std::vector<std::string> names = *options.projection;
    // The predicate's columns must be read too. With projection a and predicate b > 1, both a and
    // b are read, and b is removed by the final projection.
    if (options.predicate) {
      std::unordered_set<std::string> referenced;
      options.predicate->collect_columns(referenced);
      std::vector<std::string> extra(referenced.begin(), referenced.end());
      // Set order is arbitrary; sorting makes the order in which names are resolved repeatable.
      std::sort(extra.begin(), extra.end());
      for (std::string& n : extra) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
      }
    }
    std::vector<size_t> top = MORVEL_TRY(resolve_column_indices(*file_schema, names));
    // Two names for one column would otherwise list its leaves twice.
    std::sort(top.begin(), top.end());
    top.erase(std::unique(top.begin(), top.end()), top.end());
    // A top-level column may be nested: the reader wants its leaf columns.
    leaves.emplace();
    const auto& fields = reader->manifest().schema_fields;
    for (size_t t : top) collect_leaves(fields[t], *leaves);
  }
  std::vector<int> groups;
  // An absent list means every row group, while an empty one means none.
  if (options.row_groups) {
    for (uint64_t g : *options.row_groups) {
      // Compared as unsigned 64-bit before the cast, as a huge value could wrap into a valid int.
      if (g >= static_cast<uint64_t>(reader->num_row_groups()))
        return unexpected(parquet_error(fmt::format("row group {} out of range", g)));
      groups.push_back(static_cast<int>(g));
    }
  } else {
    for (int g = 0; g < reader->num_row_groups(); ++g) groups.push_back(g);
  }

  Batches batches;
  try {
    auto rb = leaves ? reader->GetRecordBatchReader(groups, *leaves)
                     : reader->GetRecordBatchReader(groups);
    if (!rb.ok()) return unexpected(parquet_error(rb.status().message()));
    auto batch_reader = std::move(rb).ValueUnsafe();
    while (true) {
      std::shared_ptr<arrow::RecordBatch> b;
      arrow::Status rs = batch_reader->ReadNext(&b);
      if (!rs.ok()) return unexpected(from_arrow_status(rs));
      if (!b) break;
      batches.push_back(std::move(b));
    }
  } catch (const std::exception& e) {
    return unexpected(arrow_error(ArrowError::Kind::External, e.what()));
  }
  DataFrame frame = MORVEL_TRY(DataFrame::from_batches(std::move(batches)));
  return apply_predicate_and_projection(std::move(frame), options.predicate, options.projection);
}

// Only path, projection and predicate travel in the plan, so the remaining reader options keep
// their defaults. The plan is borrowed, so an in-memory source hands out a copy of its batch list
// and keeps its own.
DfResult<Batches> execute_scan(const FrameScanSource& source) {
  using S = FrameScanSource;
  return std::visit(Overload{
                        [](const S::InMemory& m) -> DfResult<Batches> { return m.frame.batches; },
                        [](const S::Csv& c) -> DfResult<Batches> {
                          CsvReadOptions options;
                          options.projection = c.projection;
                          options.predicate = c.predicate;
                          DataFrame frame = MORVEL_TRY(read_csv(c.path, options));
                          return std::move(frame.batches);
                        },
                        [](const S::Parquet& p) -> DfResult<Batches> {
                          ParquetReadOptions options;
                          options.projection = p.projection;
                          options.predicate = p.predicate;
                          DataFrame frame = MORVEL_TRY(read_parquet(p.path, options));
                          return std::move(frame.batches);
                        },
                    },
                    source.source);
}

}  // namespace morvel::dataframe
