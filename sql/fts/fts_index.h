// Full-text indexes: the checks CREATE INDEX runs, the index's configuration, and the postings
// that follow the table's rows. A posting is an ordinary entry of a one-column TEXT index whose
// value is the term: 0x02, index id, 0x05, term, 0x00, row id; empty value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/values/resolved_type.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// Adds ("fts_format_version", "1") when absent; another version is refused.
Result<void, ExecutorError> validate_fts_index_options(IndexMetadata& index);
// One non-unique TEXT column and a known configuration.
Result<void, ExecutorError> validate_fts_index_definition(const IndexMetadata& index,
                                                          const ResolvedType& column_type);
// The first "config" option (key compared ASCII case-insensitively), else "simple".
std::string_view fts_index_config(const IndexOptionList& options);
// The row's distinct terms in ascending byte order; empty for NULL.
Result<std::vector<std::string>, ExecutorError> update_fts_postings(
    const IndexMetadata& index, std::span<const SqlValue> values);

}  // namespace morvel::sql
