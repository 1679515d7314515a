// The one way the data-changing statements remove stored rows: each row goes together with its
// B-tree entries, full-text postings and HNSW vectors, so every index stays in step with the
// table. New rows go through insert_row_batch instead.
#pragma once

#include <span>

#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/dml/dml_context.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/planner/planner_catalog.h"

namespace morvel::sql {

// Removes `rows` (stored rows of `table`: row id and the values as stored) with their index
// entries: index by index (B-tree, then full-text, then HNSW, the last refused in a read-only
// context), then the rows. The first error is returned; what was removed stays removed in the
// transaction.
// `stored`, when not empty, holds each row's stored bytes as the transaction read them (in
// `rows`' order; handed over): the range-change record then takes the rows' former values from
// them instead of reading each row again.
Result<void, ExecutorError> delete_row_and_indexes(DmlContext& dml, const PlannerCatalog& catalog,
                                                   const TableMetadata& table,
                                                   std::span<const Row> rows,
                                                   std::span<Bytes> stored = {});

}  // namespace morvel::sql
