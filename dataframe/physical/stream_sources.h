// The leaf sources of a bounded stream: CSV (framed here into runs of whole records, each frame
// decoded by the columnar library's reader into one batch), Parquet (one row group's reader at a
// time) and a stored columnar segment's cursor. Each holds a source reservation while open and
// hands out every batch with a decode reservation of one in-flight batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataframe/physical/physical_plan.h"
#include "dataframe/physical/scan.h"
#include "dataframe/physical/streaming.h"

namespace morvel::dataframe {

// Byte limit / 32, between 1 and 65536.
uint64_t csv_frame_capacity(uint64_t byte_limit);

DfResult<std::unique_ptr<BatchSource>> open_csv_batch_source(const std::string& path,
                                                             const CsvReadOptions& options,
                                                             const PipelineContext& ctx);

DfResult<std::unique_ptr<BatchSource>> open_parquet_batch_source(
    const std::string& path, const std::optional<std::vector<std::string>>& projection,
    const PipelineContext& ctx);

// The source of a scan leaf (its predicate already moved into a Filter step).
DfResult<std::unique_ptr<BatchSource>> open_batch_source(const FrameScanSource& scan,
                                                         const PipelineContext& ctx);

// Positions of `names` in `schema`; none for no names.
DfResult<std::optional<std::vector<size_t>>> resolve_projection_positions(
    const arrow::Schema& schema, const std::optional<std::vector<std::string>>& names);

// The cursor over one stored segment that V08CursorSource drives.
class V08Cursor {
 public:
  struct Plan {
    uint64_t decoded_bytes = 0;
    uint64_t allocation_bound = 0;
  };
  virtual ~V08Cursor() = default;
  virtual SchemaRef schema() const = 0;
  virtual uint64_t resident_size() const = 0;
  virtual DfResult<std::optional<Plan>> next_batch_plan() = 0;
  virtual DfResult<std::optional<BatchRef>> next_batch() = 0;
  virtual DfResult<void> finish() = 0;
};

// The source over `cursor`, taking over the source reservation its builder took.
std::unique_ptr<BatchSource> make_v08_cursor_source(PipelineContext ctx,
                                                    std::unique_ptr<V08Cursor> cursor,
                                                    SchemaRef schema,
                                                    BudgetReservation reservation);

}  // namespace morvel::dataframe
