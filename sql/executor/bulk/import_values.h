// What every bulk import reads through (BulkRowSource and the columns it declares), the checks of
// a source against its table, and the text conversions of CSV fields and nested JSON texts into
// SQL values of the table's column types.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/errors/storage_error.h"
#include "sql/values/resolved_type.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

using ImportRow = std::vector<SqlValue>;

// What a source says about one of its columns; an absent part is not checked.
struct ImportColumn {
  std::optional<std::string> name;
  std::optional<ResolvedType> data_type;
};

// Rows of a bulk import, pulled batch by batch so memory stays bounded by the batch.
class BulkRowSource {
 public:
  virtual ~BulkRowSource() = default;
  virtual const std::vector<ImportColumn>& columns() const = 0;
  // 1 to max_rows rows (fewer only at the end of the input); none at the end.
  virtual Result<std::optional<std::vector<ImportRow>>, ExecutorError> next_batch(
      size_t max_rows) = 0;
};

// A batch of rows in the stored row layout (sql/values/row_codec.h), converted straight from a
// source's input: row i's bytes are bytes[at[i], at[i + 1]); values[i] holds the values of the
// columns the caller asked for (the others NULL), or is empty when it asked for none. A row
// whose bytes could not be made (a value past the codec's limits) is listed in `unencodable`
// with the codec's error, which storing it meets; its other values and NULL flags are right.
struct EncodedRows {
  Bytes bytes;
  std::vector<size_t> at;
  std::vector<ImportRow> values;
  std::vector<std::pair<size_t, StorageError>> unencodable;  // ascending by row

  size_t size() const { return at.empty() ? 0 : at.size() - 1; }
  ByteView row(size_t i) const { return ByteView(bytes.data() + at[i], at[i + 1] - at[i]); }
  void clear() {
    bytes.clear();
    at.assign(1, 0);
    unencodable.clear();
  }
};

// A source that can also hand its rows over already encoded, with no SqlValue per field but for
// the columns asked for. The rows, their order and the errors (texts and the record they stop
// at) are those of next_batch; what next_batch would give as a value the row codec refuses
// comes out in EncodedRows::unencodable instead.
class EncodingRowSource : public BulkRowSource {
 public:
  // 1 to max_rows rows into `out` (cleared first); false at the end. `keep` marks the columns
  // whose values come out beside the bytes (fewer entries than columns: the rest unmarked).
  virtual Result<bool, ExecutorError> next_encoded_batch(size_t max_rows,
                                                         std::span<const uint8_t> keep,
                                                         EncodedRows& out) = 0;
  // Whether next_encoded_batch may run on another thread than the caller's (one call at a time)
  // and ahead of need: reading past the batches the caller takes can neither block nor change
  // anything outside the source (a regular file; not standard input nor a caller's reader).
  virtual bool reads_ahead() const { return false; }
};

// Count, then per position type (equal or assignable; vectors by dimension and metric) and
// name: SchemaMismatch "schema mismatch: expected {} columns, got {} - {}".
Result<void, ExecutorError> check_import_columns(std::span<const ImportColumn> source,
                                                 std::span<const ColumnMetadata> columns);

// One CSV field for a column type: trimmed (Unicode White_Space), "null" in any case is NULL.
// `quoted` marks a field written in double quotes: a quoted "null" in a TEXT or BLOB column is
// that text, so an exported TEXT 'null' (which COPY TO quotes) reads back unchanged.
Result<SqlValue, ExecutorError> parse_csv_field(std::string_view text, const ResolvedType& type,
                                                bool quoted = false);

// Fields of one record for the target types: the vector tail rule re-joins an unquoted vector
// split by the separator when the last column is a VECTOR; then the count must match ("column
// count mismatch in row: expected {}, got {}") and each field converts.
// `quoted` holds one flag per field (or fewer: the rest not quoted).
Result<ImportRow, ExecutorError> csv_record_to_row(std::span<const std::string_view> fields,
                                                   std::span<const uint8_t> quoted,
                                                   std::span<const ResolvedType> types);

// csv_record_to_row followed by encode_row_into of its row, without a SqlValue per field: the
// row's bytes appended to out.bytes as a new row of `out`, and the values of the columns `keep`
// marks into that row's out.values entry (out.values grows only when some column is marked).
// Same outcome and error texts as the two steps; a value the codec refuses lists the row in
// out.unencodable. `types` holds at most 65535 columns (the codec's count).
Result<void, ExecutorError> csv_record_to_row_bytes(std::span<const std::string_view> fields,
                                                    std::span<const uint8_t> quoted,
                                                    std::span<const ResolvedType> types,
                                                    std::span<const uint8_t> keep,
                                                    EncodedRows& out);

// Whether the text is exactly the NULL marker ("null" in any letter case).
bool is_csv_null_marker(std::string_view text);

// ARRAY, MAP and STRUCT values from JSON text; errors are NESTED argument errors.
Result<SqlValue, ExecutorError> parse_nested_text(std::string_view text, const ResolvedType& type);

// The ResolvedType debugging text the messages quote ("Integer", "Decimal { precision: 10, ...").
std::string import_type_text(const ResolvedType& type);

}  // namespace morvel::sql
