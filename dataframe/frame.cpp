// DataFrame construction and the frame and schema helpers the operators share.
#include "dataframe/frame.h"

#include <arrow/array/array_base.h>
#include <arrow/array/concatenate.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include "dataframe/arrow_bridge.h"

namespace morvel::dataframe {

namespace {

// A missing metadata map and an empty one are the same.
bool metadata_equal(const std::shared_ptr<const arrow::KeyValueMetadata>& a,
                    const std::shared_ptr<const arrow::KeyValueMetadata>& b) {
  // A null map counts as size zero, which makes it equal to an empty one.
  const int64_t na = a ? a->size() : 0;
  const int64_t nb = b ? b->size() : 0;
  if (na != nb) return false;
  // The zero test comes first because `a` may be null then. With equal counts above zero, both
  // pointers are set.
  return na == 0 || a->Equals(*b);
}

}  // namespace

// Position matters: fields (a, b) and (b, a) are not equal. Types are compared without asking for
// metadata, so metadata on nested child fields is ignored, while that of top-level fields counts.
bool schemas_equal(const arrow::Schema& a, const arrow::Schema& b) {
  if (&a == &b) return true;
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    const arrow::Field& fa = *a.field(i);
    const arrow::Field& fb = *b.field(i);
    if (fa.name() != fb.name() || fa.nullable() != fb.nullable() || !fa.type()->Equals(fb.type()) ||
        !metadata_equal(fa.metadata(), fb.metadata()))
      return false;
  }
  return metadata_equal(a.metadata(), b.metadata());
}

bool schemas_equal(const SchemaRef& a, const SchemaRef& b) {
  // Comparing the handles first also makes two null handles equal; a single null one would be
  // dereferenced, so callers must not pass it.
  return a == b || schemas_equal(*a, *b);
}

SchemaRef empty_schema() { return arrow::schema(arrow::FieldVector{}); }

DfResult<DataFrame> DataFrame::from_batches(Batches batches) {
  if (batches.empty()) return DataFrame{empty_schema(), {}};
  SchemaRef schema = batches[0]->schema();
  // Batch 0 is the reference for all others, and the first difference ends the check. If only the
  // third batch differs, the message names batch 2.
  for (size_t i = 1; i < batches.size(); ++i) {
    if (!schemas_equal(schema, batches[i]->schema()))
      return unexpected(
          schema_mismatch(fmt::format("schema mismatch between batches: batch 0 != batch {}", i)));
  }
  return DataFrame{std::move(schema), std::move(batches)};
}

int64_t DataFrame::num_rows() const {
  int64_t n = 0;
  for (const BatchRef& b : batches) n += b->num_rows();
  return n;
}

DfResult<BatchRef> concat_frame_batches(const Batches& batches) {
  if (batches.empty()) {
    auto b = arrow::RecordBatch::Make(empty_schema(), 0, arrow::ArrayVector{});
    return b;
  }
  // Shares the batch as it is, so the common single-batch frame costs no copy.
  if (batches.size() == 1) return batches[0];
  const SchemaRef& schema = batches[0]->schema();
  int64_t rows = 0;
  for (const BatchRef& b : batches) rows += b->num_rows();
  arrow::ArrayVector columns;
  columns.reserve(schema->num_fields());
  for (int c = 0; c < schema->num_fields(); ++c) {
    arrow::ArrayVector pieces;
    pieces.reserve(batches.size());
    for (const BatchRef& b : batches) {
      // Keeps column(c) from reading past the end of a batch that has fewer columns than the
      // first.
      if (c >= b->num_columns())
        return unexpected(arrow_error(ArrowError::Kind::InvalidArgument,
                                      "batches to concatenate differ in column count"));
      pieces.push_back(b->column(c));
    }
    // Allocates a new array and copies the pieces into it; pieces of different types make it fail.
    auto joined = arrow::Concatenate(pieces);
    if (!joined.ok()) return unexpected(from_arrow_status(joined.status()));
    columns.push_back(std::move(joined).ValueUnsafe());
  }
  // The row count is passed on its own, so batches without columns keep theirs: 3 and 2 rows give
  // a batch of 5.
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

// Being a SchemaMismatch and not an Arrow error, it is classified as Schema when a stream fails
// with it, not as Decode.
DataFrameError record_batch_error(const std::string& library_message) {
  return schema_mismatch(fmt::format("failed to build RecordBatch: {}", library_message));
}

DfResult<std::vector<size_t>> resolve_column_indices(const arrow::Schema& schema,
                                                     const std::vector<std::string>& names) {
  std::vector<size_t> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    // -1 marks a name not found yet. The scan stops at the first match, so fields (a, b, a) with
    // names (b, a) give 1, 0. A name asked for twice yields its position twice.
    int found = -1;
    for (int i = 0; i < schema.num_fields(); ++i) {
      if (schema.field(i)->name() == name) {
        found = i;
        break;
      }
    }
    if (found < 0) return unexpected(column_not_found(name));
    out.push_back(static_cast<size_t>(found));
  }
  return out;
}

DfResult<SchemaRef> project_schema(const SchemaRef& schema,
                                   const std::optional<std::vector<size_t>>& positions) {
  // Returns the same handle, so here the schema's metadata is kept.
  if (!positions) return schema;
  arrow::FieldVector fields;
  fields.reserve(positions->size());
  for (size_t p : *positions) {
    // Checked as size_t before the cast to int below, so a huge position cannot wrap into a valid
    // index.
    if (p >= static_cast<size_t>(schema->num_fields()))
      return unexpected(schema_mismatch(fmt::format(
          "column position {} out of range for schema with {} fields", p, schema->num_fields())));
    // Shares the field, with its own metadata. Positions (2, 0) of (a, b, c) give (c, a), and a
    // repeated position repeats the field.
    fields.push_back(schema->field(static_cast<int>(p)));
  }
  return arrow::schema(std::move(fields));
}

// Checks names and lengths before joining any chunks, so those errors are found before column data
// is copied.
DfResult<DataFrame> DataFrame::from_columns(std::vector<FrameColumn> columns) {
  if (columns.empty()) return DataFrame{empty_schema(), {}};
  for (size_t i = 0; i < columns.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (columns[j].name == columns[i].name)
        return unexpected(
            schema_mismatch(fmt::format("duplicate column name '{}'", columns[i].name)));
    }
  }
  // Sums the chunks; a column without chunks has length 0.
  auto length_of = [](const FrameColumn& c) {
    int64_t n = 0;
    for (const ArrayRef& a : c.chunks) n += a->length();
    return n;
  };
  // The first column sets the expected length. With chunks of 2 and 3 rows in `a` and one of 4 in
  // `b`, the error says 'b' has length 4, expected 5.
  const int64_t rows = length_of(columns[0]);
  for (size_t i = 1; i < columns.size(); ++i) {
    const int64_t n = length_of(columns[i]);
    if (n != rows)
      return unexpected(schema_mismatch(fmt::format(
          "column length mismatch: '{}' has length {}, expected {}", columns[i].name, n, rows)));
  }
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (FrameColumn& c : columns) {
    ArrayRef array;
    if (c.chunks.empty()) {
      // With no chunk to take a type from, the column gets the null type. The length check lets
      // this happen only when all columns have no rows.
      array = std::make_shared<arrow::NullArray>(0);
    } else if (c.chunks.size() == 1) {
      array = c.chunks[0];
    } else {
      array = MORVEL_TRY(from_arrow(arrow::Concatenate(c.chunks)));
    }
    // Every field is made nullable and carries no metadata, because FrameColumn records neither. A
    // frame taken apart with column_arrays and rebuilt here can therefore differ from its source
    // under schemas_equal.
    fields.push_back(arrow::field(c.name, array->type(), true));
    arrays.push_back(std::move(array));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
  // Make does not check its arguments, so the batch is validated before it is handed out.
  arrow::Status valid = batch->Validate();
  if (!valid.ok()) return unexpected(record_batch_error(valid.message()));
  return DataFrame{batch->schema(), {batch}};
}

// A frame without batches still gives one entry per field, with an empty chunk list; the field's
// type is then lost.
std::vector<FrameColumn> DataFrame::column_arrays() const {
  std::vector<FrameColumn> out;
  out.reserve(schema->num_fields());
  for (int i = 0; i < schema->num_fields(); ++i) {
    FrameColumn c{schema->field(i)->name(), {}};
    c.chunks.reserve(batches.size());
    // Indexes each batch by the frame's schema, so it relies on the match that from_batches
    // checks. Code that fills a DataFrame directly must keep to it as well.
    for (const BatchRef& b : batches) c.chunks.push_back(b->column(i));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace morvel::dataframe
