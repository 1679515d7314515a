// The one way the data-changing statements remove stored rows: each row goes together with its
// B-tree entries, full-text postings and HNSW vectors, so every index stays in step with the
// table. New rows go through insert_row_batch instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "core/kv/memory_charge.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/dml/dml_context.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/planner/planner_catalog.h"

namespace morvel::sql {

// B-tree entries of deleted rows held back to be removed together, in key order. Removed row by
// row they land all over the write set and the change notes, one search each, and the cost per
// entry grows with the table; in key order nearly every one is an append. Only for a statement
// in which nothing reads the table's B-tree indexes while entries wait (see execute_delete).
// Holds at most about `bound_bytes` of keys: full() then asks for a flush.
class PendingIndexRemovals {
 public:
  static constexpr size_t kDefaultBound = size_t{8} << 20;
  // The bound where the entries wait in an in-memory store without a memory limit. Entries
  // flushed before the last rows are deleted fall among those rows in the write set, each placed
  // by a search rather than appended, and the commit walks the two interleaved; held until the
  // rows are done, they follow them.
  static constexpr size_t kUnlimitedBound = size_t{256} << 20;
  // `account`, when set, is charged with what the entries hold as they grow.
  explicit PendingIndexRemovals(size_t bound_bytes = kDefaultBound,
                                std::shared_ptr<MemoryKv> account = nullptr)
      : bound_(bound_bytes) {
    charge_.bind(std::move(account));
  }

  // The entry keys of `rows` in `index` (a catalog entry that outlives this), made now so that
  // a value that cannot be indexed fails where removing the entry would have failed.
  Result<void, ExecutorError> add(const IndexMetadata& index, std::span<const Row> rows);
  bool full() const { return arena_.size() >= bound_; }
  bool empty() const { return arena_.empty(); }
  // Removes every held entry in key order, each noted in dml.changes (when set) with the empty
  // value entries hold, as remove_entry_of_read_row notes it. Errors as that removal maps them.
  Result<void, ExecutorError> flush(DmlContext& dml);

 private:
  struct Entry {
    size_t offset;
    uint32_t size;
    uint64_t high = 0, low = 0;  // the key's words past its first five bytes, for the sort
  };
  // One index's entries, in the order the rows came (often already in key order: the primary
  // key's, an index over an ascending column).
  struct Held {
    const IndexMetadata* index;
    std::vector<Entry> entries;
  };
  size_t bound_;
  // Before the entries: destroyed after them, so its release comes once their memory is freed.
  MemoryCharge charge_;
  std::vector<Held> held_;  // one per index
  Bytes arena_;
};

// Removes `rows` (stored rows of `table`: row id and the values as stored) with their index
// entries: index by index (B-tree, then full-text, then HNSW, the last refused in a read-only
// context), then the rows. The first error is returned; what was removed stays removed in the
// transaction.
// `stored`, when not empty, holds each row's stored bytes as the transaction read them (in
// `rows`' order): the range-change record then takes the rows' former values from them instead
// of reading each row again.
// `pending`, when given, takes the B-tree entries instead; they go when it is flushed.
Result<void, ExecutorError> delete_row_and_indexes(DmlContext& dml, const PlannerCatalog& catalog,
                                                   const TableMetadata& table,
                                                   std::span<const Row> rows,
                                                   std::span<const ByteView> stored = {},
                                                   PendingIndexRemovals* pending = nullptr);

}  // namespace morvel::sql
