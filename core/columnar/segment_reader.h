// SegmentReaderV2: opens a columnar segment (checks trailer, footer checksum, header and
// schema) and decodes chosen columns of one row group at a time. The segment's bytes come
// from a SegmentSource; InMemorySegmentSource holds them in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/columnar/segment_format.h"

namespace morvel::columnar {

// A byte source of a segment. Implementations must be safe to read from one thread at a time.
class SegmentSource {
 public:
  virtual ~SegmentSource() = default;
  virtual std::string debug_string() const = 0;
  // A copy of bytes [offset, offset + length); InvalidFormat "range out of bounds" beyond len.
  virtual ColumnarResult<Bytes> read_range(uint64_t offset, uint64_t length) const = 0;
  virtual uint64_t len() const = 0;
  // The same range without a copy where the source allows it; otherwise read into `scratch`.
  virtual ColumnarResult<ByteView> view_range(uint64_t offset, uint64_t length,
                                              Bytes& scratch) const {
    scratch = MORVEL_TRY(read_range(offset, length));
    return ByteView(scratch);
  }
};

class InMemorySegmentSource final : public SegmentSource {
 public:
  explicit InMemorySegmentSource(Bytes data) : data_(std::move(data)) {}
  std::string debug_string() const override;
  ColumnarResult<Bytes> read_range(uint64_t offset, uint64_t length) const override;
  uint64_t len() const override { return data_.size(); }
  ColumnarResult<ByteView> view_range(uint64_t offset, uint64_t length,
                                      Bytes& scratch) const override;
  const Bytes& data() const { return data_; }

 private:
  Bytes data_;
};

class SegmentReaderV2 {
 public:
  // Validates and parses the segment; the reader owns the source (released on failure).
  // Failures: "segment too small", "invalid footer size", ChecksumMismatch (footer), the
  // footer's and schema's decoding texts, "header too short", "invalid segment magic",
  // "unknown checksum scope: N", "unknown compression id: N", UnsupportedFormatVersion.
  static ColumnarResult<SegmentReaderV2> open(std::unique_ptr<SegmentSource> source);
  static ColumnarResult<SegmentReaderV2> open(Bytes segment) {
    return open(std::make_unique<InMemorySegmentSource>(std::move(segment)));
  }

  // Decodes `columns` (indices, in that order, repeats allowed) of row group `row_group`.
  // Every decoded chunk must hold exactly the row group's rows, and its bitmap (if any) as
  // many bits. The reader is not modified and stays usable after a failure.
  ColumnarResult<ColumnarBatch> read_row_group(const std::vector<uint64_t>& columns,
                                               uint64_t row_group) const;

  const std::vector<SegmentField>& schema() const { return schema_; }
  const SegmentHeader& header() const { return header_; }
  const SegmentFooter& footer() const { return footer_; }
  size_t row_group_count() const { return footer_.row_groups.size(); }

 private:
  SegmentReaderV2() = default;

  std::vector<SegmentField> schema_;
  SegmentFooter footer_;
  SegmentHeader header_;
  std::unique_ptr<SegmentSource> source_;
};

}  // namespace morvel::columnar
