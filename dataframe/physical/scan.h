// The file scans of the eager executor: CSV (types inferred by our own rules, then decoded by
// the columnar library's CSV reader with those types) and Parquet (the library's reader). A
// scan reads the whole file, then applies its predicate and projection through a small plan.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "dataframe/frame.h"
#include "dataframe/lazy/expr.h"

namespace morvel::dataframe {

struct FrameScanSource;

struct CsvReadOptions {
  std::vector<std::string> null_values;  // field texts that read as null; empty: empty fields
  std::optional<std::vector<std::string>> projection;
  std::optional<FrameExpr> predicate;
  uint64_t infer_schema_length = 100;
  std::optional<uint8_t> quote_char = uint8_t{'"'};
  bool has_header = true;
  uint8_t delimiter = ',';
};

struct ParquetReadOptions {
  std::optional<std::vector<std::string>> projection;
  std::optional<std::vector<uint64_t>> row_groups;
  std::optional<FrameExpr> predicate;
  uint64_t batch_size = 65536;
};

// The batches of a scan node. An in-memory source gives its frame's batches.
DfResult<Batches> execute_scan(const FrameScanSource& source);

// A whole CSV or Parquet read under explicit options.
DfResult<DataFrame> read_csv(const std::string& path, const CsvReadOptions& options);
DfResult<DataFrame> read_parquet(const std::string& path, const ParquetReadOptions& options);

// The schema our inference gives the start of a CSV file (up to infer_schema_length records).
// A file without data records gives no fields.
DfResult<SchemaRef> infer_csv_schema(const std::string& path, const CsvReadOptions& options);

// The same over `text`, whole records of the start of a file; a header without data records
// gives its names with the Null type.
DfResult<SchemaRef> infer_csv_schema_text(std::string_view text, const CsvReadOptions& options);

// `batch` reduced to `indices` in that order; none returns it unchanged.
DfResult<BatchRef> project_record_batch(BatchRef batch,
                                        const std::optional<std::vector<size_t>>& indices);

// Positions of `names` (first field of each exact name); none for no names.
DfResult<std::optional<std::vector<size_t>>> resolve_projection_indices(
    const arrow::Schema& schema, const std::optional<std::vector<std::string>>& names);

DataFrameError scan_io_error(const std::string& path, IoError error);

// The frame filtered by `predicate` / reduced to `names`, through LazyFrame::collect.
DfResult<DataFrame> apply_scan_predicate(DataFrame frame, const FrameExpr& predicate);
DfResult<DataFrame> apply_scan_projection(DataFrame frame, const std::vector<std::string>& names);

}  // namespace morvel::dataframe
