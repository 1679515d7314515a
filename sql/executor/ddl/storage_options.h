// The WITH (...) options of CREATE TABLE: storage kind, compression, row-group size and row-id
// mode, read into the StorageOptions of the table record.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"

namespace morvel::sql {

using TableWithOptions = std::vector<std::pair<std::string, std::string>>;

// The defaults (Row, Lz4, 100000, Direct) changed by each (key, value) pair in order. Keys
// compare Unicode lower-cased ("storage", "rowid_mode", "compression", "row_group_size"),
// values trimmed of Unicode white space and lower-cased. The first bad pair fails:
// DuplicateOption (the same key twice in any case), UnknownTableOption, InvalidStorageType,
// InvalidRowIdMode, InvalidCompression or InvalidRowGroupSize (an unsigned decimal with an
// optional '+', 1000 to 1000000), each carrying the key or value as written.
Result<StorageOptions, ExecutorError> parse_storage_options(const TableWithOptions& options);

}  // namespace morvel::sql
