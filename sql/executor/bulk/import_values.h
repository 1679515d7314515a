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

#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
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

// Whether the text is exactly the NULL marker ("null" in any letter case).
bool is_csv_null_marker(std::string_view text);

// ARRAY, MAP and STRUCT values from JSON text; errors are NESTED argument errors.
Result<SqlValue, ExecutorError> parse_nested_text(std::string_view text, const ResolvedType& type);

// The ResolvedType debugging text the messages quote ("Integer", "Decimal { precision: 10, ...").
std::string import_type_text(const ResolvedType& type);

}  // namespace morvel::sql
