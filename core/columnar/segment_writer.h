// SegmentWriterV2: turns columnar batches into one columnar segment (format in
// segment_writer.cpp) and its SegmentMetaV2. Batches are cut into row groups of at most
// row_group_size rows; each column gets one encoding for all its chunks; chunks are
// optionally zstd-compressed and checksummed; row groups over max_row_group_bytes are halved.
#pragma once

#include <cstdint>
#include <vector>

#include "core/columnar/stored_segment.h"

namespace morvel::columnar {

struct SegmentWriterOptions {
  ColumnCompression compression = ColumnCompression::none();
  uint64_t row_group_size = 65536;   // rows per row group; 0 is taken as 1
  uint64_t max_row_group_bytes = 0;  // stored bytes of one row group; 0 = no limit
  ChecksumScope checksum_scope = ChecksumScope::Footer;
};

class SegmentWriterV2 {
 public:
  explicit SegmentWriterV2(SegmentWriterOptions options) : options_(options) {}

  // Queues a batch: one column per schema field, all of one length; a bitmap may be absent
  // or shorter than its column (rows beyond it are NULL).
  void push_batch(ColumnarBatch batch) { batches_.push_back(std::move(batch)); }

  // Writes the segment; the writer is consumed either way. Failures: InvalidFormat "no
  // batches", "schema mismatch" (also for a column count or value type unlike the first
  // batch's schema), "column length mismatch", "fixed value length mismatch", "too many
  // columns", an encoder's text, the compression failures; RowGroupTooLarge for a single row
  // over max_row_group_bytes. The row ids of the result are left empty.
  ColumnarResult<StoredSegment> write() &&;

 private:
  SegmentWriterOptions options_;
  std::vector<ColumnarBatch> batches_;
};

}  // namespace morvel::columnar
