// DataFrame: the engine's materialised frame, a schema and an ordered list of record batches
// that share it, and the helpers every operator uses on frames and schemas. Batches, schemas and
// arrays are immutable and shared by reference count; nothing here copies column data except a
// concatenation. Only forward declarations of the columnar library's types are needed here.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataframe/error.h"

namespace morvel::dataframe {

using SchemaRef = std::shared_ptr<arrow::Schema>;
using BatchRef = std::shared_ptr<arrow::RecordBatch>;
using ArrayRef = std::shared_ptr<arrow::Array>;
using Batches = std::vector<BatchRef>;

struct FrameExpr;

// One column of the column form: a name and its chunks (one array per batch), of one type.
struct FrameColumn {
  std::string name;
  std::vector<ArrayRef> chunks;
};

struct DataFrame {
  SchemaRef schema;  // the first batch's own handle; no fields when there are no batches
  Batches batches;

  // Checks that every batch's schema equals the first's. No batches: an empty frame.
  // Fails with SchemaMismatch "schema mismatch between batches: batch 0 != batch {i}".
  static DfResult<DataFrame> from_batches(Batches batches);

  // The vertical concatenation of `frames` (through a lazy concat and collect); the errors of
  // LazyFrame::concat and LazyFrame::collect are returned unchanged.
  static DfResult<DataFrame> concat(std::vector<DataFrame> frames);

  // One batch from named columns (each concatenated from its chunks). Fails on a repeated name
  // ("duplicate column name '{}'"), differing lengths or chunks of differing types.
  static DfResult<DataFrame> from_columns(std::vector<FrameColumn> columns);

  // The column form: per field, its arrays in batch order (shared, never concatenated).
  std::vector<FrameColumn> column_arrays() const;

  // with_columns over this frame's batches, run through LazyFrame::collect.
  DfResult<DataFrame> with_columns(std::vector<FrameExpr> exprs) const;

  int64_t num_rows() const;
};

// Equal field count, and per position equal name, type, nullability and field metadata, and
// equal schema metadata; two handles of one schema are equal at once.
bool schemas_equal(const arrow::Schema& a, const arrow::Schema& b);
bool schemas_equal(const SchemaRef& a, const SchemaRef& b);

// A schema with no fields and no metadata.
SchemaRef empty_schema();

// One batch from a frame's batches: none gives a batch of no columns and no rows, one is
// returned itself, several are concatenated under the first batch's schema (a library failure
// is DataFrameError::Arrow).
DfResult<BatchRef> concat_frame_batches(const Batches& batches);

// A failed record-batch construction: SchemaMismatch "failed to build RecordBatch: {}".
DataFrameError record_batch_error(const std::string& library_message);

// For each name in order, the position of the first field with exactly that name; the first
// name without one fails with ColumnNotFound.
DfResult<std::vector<size_t>> resolve_column_indices(const arrow::Schema& schema,
                                                     const std::vector<std::string>& names);

// The schema itself without positions; otherwise the fields at `positions` in that order, no
// metadata. A position past the schema's fields is SchemaMismatch (never read).
DfResult<SchemaRef> project_schema(const SchemaRef& schema,
                                   const std::optional<std::vector<size_t>>& positions);

}  // namespace morvel::dataframe
