// What ties an HNSW index of the SQL layer to its table: the indexed VECTOR column and a row's
// vector (hnsw_vector_column and hnsw_vector_of_row, beside the upkeep that uses them in
// sql/storage/index_upkeep.h), and the graph's configuration from the index definition.
#pragma once

#include "core/vector/hnsw_config.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/storage/index_upkeep.h"

namespace morvel::sql {

// Dimension and metric from the VECTOR column, m 16 and ef_construction 200 unless the options
// say otherwise. Keys compare ASCII case-insensitively and must be "m" or "ef_construction"
// (else UnknownOption with the lower-cased key); a value must be an unsigned decimal with an
// optional '+' (else InvalidParameter "整数値に変換できません: <value>"); a later key wins.
// Ranges are checked afterwards by HnswConfig::validate. Errors are ExecutorError::Hnsw.
Result<HnswConfig, ExecutorError> hnsw_config_from_index(const IndexOptionList& options,
                                                         const ColumnMetadata& column);

}  // namespace morvel::sql
