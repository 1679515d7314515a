/*
 * Turns the stored segments of a columnar table into SQL rows, or into decoded row groups with a
 * list of the rows that pass the predicate. GroupWalk takes segments and their row groups in
 * stored order, passes over those whose statistics rule out a match and decodes the rest.
 * ColumnarScan sends each group through decode_row_group_rows and hands out single rows;
 * ColumnarGroupScan gives out the group itself, for select_group_rows and then
 * check_selected_rows. Both roads pick rows by exact integer terms where the predicate allows it,
 * otherwise by a coarse prefilter and the predicate itself. A group's row ids and the filter point
 * into the walk, so they must not outlive it.
 */
#include "sql/executor/query/columnar_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "common/calendar.h"
#include "common/endian.h"
#include "common/overload.h"
#include "common/utf8.h"
#include "core/columnar/segment_reader.h"
#include "core/columnar/stored_segment.h"
#include "sql/executor/evaluator/evaluator.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/values/json/json_value.h"
#include "sql/values/row_codec.h"
#include "sql/values/value_conformance.h"

namespace morvel::sql {
namespace columnar_scan_detail {

using columnar::ColumnData;
using columnar::NullBitmap;
using RK = ResolvedType::Kind;

ExecutorError engine_error(std::string message) {
  return ExecutorError::ColumnarEngine{std::move(message)};
}

// Converts one value of a Binary chunk according to the column's SQL type. The stored bytes are
// checked before a value is made of them, and a failed check comes back as an engine error.
Result<SqlValue, ExecutorError> binary_value(ByteView bytes, const ResolvedType& type) {
  switch (type.kind()) {
    case RK::Text: {
      if (auto bad = validate_utf8(bytes)) return unexpected(engine_error(bad->message()));
      return SqlValue::text(std::string(bytes.begin(), bytes.end()));
    }
    case RK::Blob:
      return SqlValue::blob(Bytes(bytes.begin(), bytes.end()));
    case RK::Json: {
      if (auto bad = validate_utf8(bytes)) return unexpected(engine_error(bad->message()));
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      // The stored text is parsed and rewritten in canonical form, which from_canonical takes for
      // granted; text that is not JSON fails here.
      auto canonical = JsonValue::to_canonical_text(text);
      if (!canonical) return unexpected(engine_error(canonical.error().description()));
      return SqlValue::json(JsonValue::from_canonical(std::move(*canonical)));
    }
    case RK::Array:
    case RK::Map:
    case RK::Struct: {
      // A nested value is stored as an encoded row of exactly one column. The decoded value is
      // then fitted to the declared type of the column, and a value that does not fit is an error
      // too.
      auto values = decode_row(bytes);
      if (!values) return unexpected(engine_error(values.error().message()));
      if (values->size() != 1) {
        return unexpected(engine_error(
            StorageError::corrupted(
                fmt::format("column count mismatch: encoded={}, expected=1", values->size()))
                .message()));
      }
      auto conformed = conform_value_to_type(std::move(values->front()), type);
      if (!conformed) return unexpected(engine_error(conformed.error().message()));
      return std::move(*conformed);
    }
    default:
      // A Binary chunk holds no other SQL type: reading it as a Blob would hand out a value of
      // the wrong type.
      return unexpected(engine_error("unsupported column type for columnar read"));
  }
}

// Converts one value of a fixed-width chunk. The width is checked against the type first, because
// the loads below read at fixed offsets.
Result<SqlValue, ExecutorError> fixed_value(ByteView bytes, const ResolvedType& type) {
  switch (type.kind()) {
    case RK::Interval: {
      if (bytes.size() != 16) return unexpected(engine_error("invalid interval byte length"));
      IntervalValue v;
      // The 16 bytes are months in bytes 0 to 3, days in 4 to 7 and microseconds in 8 to 15,
      // little-endian.
      v.months = load_le<int32_t>(bytes.data());
      v.days = load_le<int32_t>(bytes.data() + 4);
      v.micros = load_le<int64_t>(bytes.data() + 8);
      return SqlValue::interval(v);
    }
    case RK::Decimal: {
      if (bytes.size() != 16) return unexpected(engine_error("invalid decimal byte length"));
      const uint64_t low = load_le<uint64_t>(bytes.data());
      const uint64_t high = load_le<uint64_t>(bytes.data() + 8);
      // The halves are joined as unsigned, where the shift is well defined for any high half, and
      // only then read as signed: two halves with all bits set give -1.
      const auto coefficient =
          static_cast<__int128>((static_cast<unsigned __int128>(high) << 64) | low);
      const ResolvedType::Decimal* d = type.decimal_payload();
      // The scale is not stored with the value but comes from the column type: coefficient 12345
      // with scale 2 is 123.45. A type without a decimal payload counts as scale 0.
      return SqlValue::decimal(coefficient, d ? d->scale : 0);
    }
    case RK::Vector: {
      if (bytes.size() % 4 != 0) {
        return unexpected(engine_error("invalid vector byte length in columnar segment"));
      }
      // The dimension follows from the byte length: 12 bytes make three floats. An empty value
      // makes an empty vector and skips the copy, since data() may be null then.
      std::vector<float> v(bytes.size() / 4);
      if (!v.empty()) std::memcpy(v.data(), bytes.data(), bytes.size());
      return SqlValue::vector(std::move(v));
    }
    default:
      return unexpected(engine_error("unsupported column type for columnar read"));
  }
}

// Converts one raw value of an Int64 chunk, the storage shared by five SQL types. INTEGER and DATE
// hold 32 bits and are range-checked; the others take the value as it is.
Result<SqlValue, ExecutorError> int64_value(int64_t v, const ResolvedType& type) {
  switch (type.kind()) {
    case RK::Integer:
      // Keeping the low 32 bits would turn 4294967301 into 5.
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return unexpected(engine_error("integer is out of range"));
      }
      return SqlValue::integer(static_cast<int32_t>(v));
    case RK::BigInt:
      return SqlValue::big_int(v);
    case RK::Timestamp:
      return SqlValue::timestamp(v);
    case RK::Date:
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return unexpected(engine_error("date is out of range"));
      }
      return SqlValue::date(static_cast<int32_t>(v));
    case RK::Time:
      return SqlValue::time(v);
    default:
      return unexpected(engine_error("unsupported column type for columnar read"));
  }
}

ExecutorError unsupported() { return engine_error("unsupported column type for columnar read"); }

// Statistics of integer chunks are BIGINT and of FLOAT chunks FLOAT, whatever the column's
// INTEGER or DOUBLE literal: compare_values orders only values of one variant, so both sides
// are widened (exactly) before the test.
SqlValue widened(SqlValue v) {
  if (const int32_t* i = v.get_if<SqlValueKind::Integer>()) return SqlValue::big_int(*i);
  if (const float* f = v.get_if<SqlValueKind::Float>()) return SqlValue::float64(double(*f));
  // Any other kind, NULL included, passes unchanged.
  return v;
}

// Rebuilds the predicate tree with the same shape and columns but widened literals, so that it can
// be tested against statistics that went through the overload below.
RowGroupPredicate widened(const RowGroupPredicate& p) {
  using R = RowGroupPredicate;
  return std::visit(Overload{
                        [](const R::Equals& e) {
                          return R{R::Equals{e.column, widened(e.value)}};
                        },
                        [](const R::Range& r) {
                          R::Range out{r.column, std::nullopt, std::nullopt};
                          if (r.lower) out.lower = widened(*r.lower);
                          if (r.upper) out.upper = widened(*r.upper);
                          return R{std::move(out)};
                        },
                        [](const R::NullCheck& n) { return R{n}; },
                        [](const R::And& a) {
                          R::And out;
                          for (const R& m : a.members) out.members.push_back(widened(m));
                          return R{std::move(out)};
                        },
                        [](const R::Or& o) {
                          R::Or out;
                          for (const R& m : o.members) out.members.push_back(widened(m));
                          return R{std::move(out)};
                        },
                    },
                    p.value);
}

// Turns stored statistics into the form row_group_may_skip takes. The column order is kept,
// because predicates name their columns by position.
std::vector<ColumnStatistics> widened(const RowGroupStats& stats) {
  std::vector<ColumnStatistics> columns;
  columns.reserve(stats.columns.size());
  for (const ColumnStats& c : stats.columns) {
    columns.push_back(
        ColumnStatistics{widened(c.min), widened(c.max), c.null_count, c.value_count});
  }
  return columns;
}

// The segment bytes inside the stored record they came in: the reader views them there
// instead of a second copy of the whole segment.
class RecordSegmentSource final : public columnar::SegmentSource {
 public:
  // Takes over the whole record. The segment is located by an offset and not by a view, so that
  // the place stays right when the record's bytes change owner.
  RecordSegmentSource(Bytes record, size_t offset, size_t length)
      : record_(std::move(record)), offset_(offset), length_(length) {}
  std::string debug_string() const override { return "RecordSegmentSource"; }
  uint64_t len() const override { return length_; }
  columnar::ColumnarResult<Bytes> read_range(uint64_t offset, uint64_t length) const override {
    Bytes scratch;
    // The scratch buffer stays empty, as view_range never needs it for bytes that are in memory
    // already; the copy is made from the view.
    ByteView v = MORVEL_TRY(view_range(offset, length, scratch));
    return Bytes(v.begin(), v.end());
  }
  columnar::ColumnarResult<ByteView> view_range(uint64_t offset, uint64_t length,
                                                Bytes&) const override {
    // Written as a subtraction because offset + length could wrap. With a length_ of 100, offset
    // 90 and length 20 fail since 20 > 10; the first test keeps the subtraction from going below
    // zero.
    if (offset > length_ || length > length_ - offset) {
      return unexpected(columnar::columnar_format_error("range out of bounds"));
    }
    return ByteView(record_.data() + offset_ + offset, static_cast<size_t>(length));
  }

 private:
  Bytes record_;
  size_t offset_;
  size_t length_;
};

// The segment bytes viewed where the store keeps them (a scan's view of the record), for a
// consumer that reads the table without writing to the transaction meanwhile.
class ViewSegmentSource final : public columnar::SegmentSource {
 public:
  // Owns nothing: the bytes must stay in place as long as the source is read. GroupWalk sees to
  // that by keeping record_scan_ open until the reader is gone.
  explicit ViewSegmentSource(ByteView bytes) : bytes_(bytes) {}
  std::string debug_string() const override { return "ViewSegmentSource"; }
  uint64_t len() const override { return bytes_.size(); }
  columnar::ColumnarResult<Bytes> read_range(uint64_t offset, uint64_t length) const override {
    Bytes scratch;
    ByteView v = MORVEL_TRY(view_range(offset, length, scratch));
    return Bytes(v.begin(), v.end());
  }
  columnar::ColumnarResult<ByteView> view_range(uint64_t offset, uint64_t length,
                                                Bytes&) const override {
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
      return unexpected(columnar::columnar_format_error("range out of bounds"));
    }
    return bytes_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
  }

 private:
  ByteView bytes_;
};

// Walks the row groups of a table. The segment list is read at the first next(); after that
// segment_ is the index of the current segment, group_ that of the next row group in it, and
// reader_ is set while a segment is open. Nothing is read from the transaction before the first
// next().
class GroupWalk {
 public:
  GroupWalk(KvTransaction& txn, const TableMetadata& table, ColumnarScanRequest request,
            ColumnarScanCounters* counters)
      : txn_(txn),
        table_(table),
        request_(std::make_unique<ColumnarScanRequest>(std::move(request))),
        counters_(counters) {
    // Prepared from the request inside the box, whose address stays the same for the life of the
    // walk; the parameter has been moved from by now.
    if (request_->predicate) predicate_.emplace(*request_->predicate);
    if (request_->row_group_predicate) skip_test_ = widened(*request_->row_group_predicate);
    const uint64_t width = table_.columns.size();
    // An empty column list asks for all columns of the table.
    if (request_->columns.empty()) {
      for (uint64_t p = 0; p < width; ++p) requested_.push_back(p);
    } else {
      requested_ = request_->columns;
    }
    row_id_column_ = columnar_row_id_column(table_);
    if (request_->predicate) {
      collect_column_refs(*request_->predicate, predicate_columns_);
      // Stays empty unless the whole predicate is a conjunction of integer comparisons: a = 5 AND
      // b < 10 has an exact form, a = 5 OR b < 10 has none.
      exact_ = columnar_integer_terms(*request_->predicate, table_.columns);
    }
  }

  // The next row group that is not skipped, decoded, or false at the end. After an error the
  // walk is finished.
  Result<bool, ExecutorError> next(ColumnarGroup& group) {
    // Makes the end stick: later calls return false without touching the transaction.
    if (finished_) return false;
    auto more = refill(group);
    if (!more) {
      finish();
      return unexpected(std::move(more).error());
    }
    return *more;
  }
  const TableMetadata& table() const { return table_; }
  // The record's bytes are read through a scan of its one key, which hands them out in place
  // (the scan stays open while the segment is read), instead of a copy of the whole segment.
  void view_records() { view_records_ = true; }
  // The pointers lead to members of the walk. A null pointer means that the step does not apply,
  // for example exact when the predicate has no exact integer form.
  ColumnarRowFilter filter() const {
    return ColumnarRowFilter{predicate_ ? &*predicate_ : nullptr, &predicate_columns_,
                             skip_test_ ? &*skip_test_ : nullptr, exact_ ? &*exact_ : nullptr};
  }

 private:
  // Runs until a row group is decoded or the segments are used up. Without a reader it moves to a
  // segment, with group_ at the end it closes the segment, and otherwise group_ is the next
  // candidate. Each turn opens a segment or advances segment_ or group_, so the loop ends.
  Result<bool, ExecutorError> refill(ColumnarGroup& group) {
    if (!listed_) {
      listed_ = true;
      std::optional<Bytes> list =
          MORVEL_TRY(read_key(columnar::columnar_key_12(request_->table_id)));
      // A table without a segment list has no rows, which is not an error.
      if (!list) {
        finish();
        return false;
      }
      auto ids = columnar::decode_segment_id_list(*list);
      if (!ids) return unexpected(columnar_engine_error_from_decoding(ids.error()));
      segment_ids_ = std::move(*ids);
    }
    while (true) {
      if (!reader_) {
        if (segment_ == segment_ids_.size()) {
          finish();
          return false;
        }
        // Asked before the segment is opened, since opening reads the whole record. A skipped
        // segment leaves reader_ empty, and the next turn looks at the following id.
        if (skip_whole_segment(segment_ids_[segment_])) {
          ++segment_;
          continue;
        }
        MORVEL_TRY_VOID(open_segment(segment_ids_[segment_]));
      }
      if (group_ == record_meta_groups_.size()) {
        close_segment();
        ++segment_;
        continue;
      }
      // Advanced before the skip test, so that a skipped group and a decoded one both leave group_
      // at the next candidate.
      const uint64_t k = group_++;
      if (can_skip(k)) {
        if (counters_) ++counters_->row_groups_skipped;
        continue;
      }
      if (counters_) ++counters_->row_groups_read;
      MORVEL_TRY_VOID(decode_group(k, group));
      return true;
    }
  }

  // Keeps a missing key (an empty optional) apart from a failed read (an error). The caller
  // decides what missing means: an absent segment list is an empty table, an absent segment record
  // is an error.
  Result<std::optional<Bytes>, ExecutorError> read_key(const Bytes& key) {
    auto got = txn_.get(key);
    if (!got) return unexpected(ExecutorError(StorageError(std::move(got).error())));
    return std::move(*got);
  }

  // Statistics (key 0x14) with their segment's metadata (key 0x13), both small: when they
  // exclude every row group the segment record, which holds all the segment's bytes, is not
  // read at all. Otherwise the decoded statistics wait for open_segment.
  bool skip_whole_segment(uint64_t id) {
    // Whatever an earlier segment left is dropped first, so that its statistics cannot be matched
    // with this segment's row groups.
    pending_stats_.reset();
    if (!skip_test_) return false;
    auto got = txn_.get(columnar::columnar_key_14(request_->table_id, id));
    // A failed read counts as having no statistics, here and below: returning false only means
    // that the segment gets opened.
    if (!got || !*got) return false;
    auto stats = decode_row_group_stats(**got);
    if (!stats) return false;
    std::vector<std::vector<ColumnStatistics>> widened_stats;
    widened_stats.reserve(stats->size());
    for (const RowGroupStats& g : *stats) widened_stats.push_back(widened(g));
    auto meta_bytes = txn_.get(columnar::columnar_key_13(request_->table_id, id));
    if (meta_bytes && *meta_bytes) {
      auto meta = columnar::decode_segment_meta(**meta_bytes);
      // Statistics belong to row groups by index, so the counts must agree, or a group without
      // statistics would be skipped untested. The test for an empty list is needed because all_of
      // is true for one.
      if (meta && meta->row_groups.size() == widened_stats.size() && !widened_stats.empty() &&
          std::all_of(widened_stats.begin(), widened_stats.end(),
                      [&](const auto& g) { return row_group_may_skip(*skip_test_, g); })) {
        // Counted here because these groups never reach can_skip.
        if (counters_) counters_->row_groups_skipped += widened_stats.size();
        return true;
      }
    }
    pending_stats_ = std::move(widened_stats);
    return false;
  }

  // Makes one segment current: fetches its record in place or as an owned copy, opens a reader on
  // the bytes inside it and resets the state kept per segment.
  Result<void, ExecutorError> open_segment(uint64_t id) {
    const Bytes key = columnar::columnar_key_11(request_->table_id, id);
    std::optional<columnar::StoredSegmentView> decoded;
    std::unique_ptr<columnar::SegmentSource> source;
    if (view_records_) {
      // The key with a zero byte appended is its immediate successor in byte order, so no other
      // key lies between the two.
      Bytes end = key;
      end.push_back(0);
      auto scan = txn_.scan_range(key, end);
      if (!scan) return unexpected(ExecutorError(StorageError(std::move(scan).error())));
      // The iterator moves into the member before it is read, because the view it hands out must
      // last until close_segment.
      record_scan_.emplace(std::move(*scan));
      const auto pair = record_scan_->next_view();
      // The segment list names this id, so finding nothing, or some other key, is an error and not
      // an empty segment.
      if (!pair || !std::equal(pair->first.begin(), pair->first.end(), key.begin(), key.end())) {
        record_scan_.reset();
        return unexpected(engine_error(fmt::format("segment {} missing", id)));
      }
      auto view = columnar::decode_stored_segment_view(pair->second);
      if (!view) return unexpected(columnar_engine_error_from_decoding(view.error()));
      decoded.emplace(std::move(*view));
      source = std::make_unique<ViewSegmentSource>(decoded->data);
    } else {
      std::optional<Bytes> record = MORVEL_TRY(read_key(key));
      if (!record) return unexpected(engine_error(fmt::format("segment {} missing", id)));
      auto view = columnar::decode_stored_segment_view(*record);
      if (!view) return unexpected(columnar_engine_error_from_decoding(view.error()));
      decoded.emplace(std::move(*view));
      // Worked out while decoded->data still points into the record, before the record is moved
      // into the source. A segment that begins 40 bytes into its record gets offset 40.
      const size_t offset = static_cast<size_t>(decoded->data.data() - record->data());
      const size_t length = decoded->data.size();
      source = std::make_unique<RecordSegmentSource>(std::move(*record), offset, length);
    }
    auto reader = columnar::SegmentReaderV2::open(std::move(source));
    if (!reader) return unexpected(engine_error(reader.error().message()));
    reader_.emplace(std::move(*reader));
    // The decoded view ends with this call, so the row ids and the row-group metadata move into
    // members; the segment bytes stay with the source that the reader now owns.
    row_ids_ = std::move(decoded->row_ids);
    record_meta_groups_ = std::move(decoded->meta.row_groups);
    group_ = 0;
    // Statistics are optional: unreadable or damaged ones only cost the skipping.
    stats_.clear();
    has_stats_ = false;
    // The sizes must agree because can_skip indexes stats_ with the row group's number.
    if (pending_stats_ && pending_stats_->size() == record_meta_groups_.size()) {
      stats_ = std::move(*pending_stats_);
      has_stats_ = true;
    }
    pending_stats_.reset();
    return {};
  }

  // The reader goes before the scan whose bytes it may be viewing. segment_ is left alone; refill
  // advances it.
  void close_segment() {
    reader_.reset();
    record_scan_.reset();
    row_ids_.clear();
    record_meta_groups_.clear();
    stats_.clear();
    has_stats_ = false;
  }

  // has_stats_ is tested first: it is set only when stats_ has one entry for each row group, which
  // keeps the index k in range.
  bool can_skip(uint64_t k) const {
    return has_stats_ && skip_test_ && row_group_may_skip(*skip_test_, stats_[k]);
  }

  // Fills the group with decoded columns, their table positions and the source of their row ids.
  // The ids view row_ids_, which is cleared when the segment closes, so they are good only until
  // the next call of next().
  Result<void, ExecutorError> decode_group(uint64_t k, ColumnarGroup& group) {
    const columnar::RowGroupMetaV2& meta = record_meta_groups_[k];
    std::span<const uint64_t> ids;
    const uint64_t end = meta.first_row + meta.row_count;
    // The sum may wrap, which end >= first_row catches. A group with first_row 100 and 50 rows
    // needs at least 150 stored ids; with fewer, the group counts as having none.
    if (!row_ids_.empty() && end >= meta.first_row && row_ids_.size() >= end) {
      ids = std::span<const uint64_t>(row_ids_).subspan(meta.first_row, meta.row_count);
    }
    const bool direct = table_.storage_options.row_id_mode == RowIdMode::Direct;
    // Without stored ids a Direct table numbers its rows from the row_id column, which must
    // then be decoded even when the request leaves it out.
    std::vector<uint64_t> positions = requested_;
    if (direct && ids.empty() && row_id_column_ &&
        std::find(positions.begin(), positions.end(), *row_id_column_) == positions.end()) {
      positions.push_back(*row_id_column_);
    }
    auto batch = reader_->read_row_group(positions, k);
    if (!batch) return unexpected(engine_error(batch.error().message()));
    group.batch = std::move(*batch);
    // The list goes along with the batch because it may have the row_id column appended: consumers
    // pair batch column j with positions[j], not with the requested columns.
    group.positions = std::move(positions);
    group.ids = ColumnarRowIds{direct, ids, row_id_column_, &counter_};
    return {};
  }

  void finish() {
    finished_ = true;
    close_segment();
    segment_ids_.clear();
  }

  KvTransaction& txn_;
  // A copy, so the caller's metadata need not stay alive; the transaction above is only borrowed
  // and must outlive the walk.
  TableMetadata table_;
  // Boxed: the prepared predicate borrows the request's expression.
  std::unique_ptr<ColumnarScanRequest> request_;
  std::optional<PreparedExpr> predicate_;
  // Table positions, not positions within a batch.
  std::set<uint64_t> predicate_columns_;
  std::optional<std::vector<ColumnarIntegerTerm>> exact_;
  ColumnarScanCounters* counters_;
  std::vector<uint64_t> requested_;
  std::optional<uint64_t> row_id_column_;

  bool listed_ = false;
  bool finished_ = false;
  std::vector<uint64_t> segment_ids_;
  size_t segment_ = 0;
  bool view_records_ = false;
  // Declared before the reader, which views its bytes, so that the reader goes first.
  std::optional<KvScanIterator> record_scan_;
  std::optional<columnar::SegmentReaderV2> reader_;
  // One id per row of the open segment, indexed by the row's number within the segment; empty when
  // the segment stores none.
  std::vector<uint64_t> row_ids_;
  std::vector<columnar::RowGroupMetaV2> record_meta_groups_;
  std::optional<RowGroupPredicate> skip_test_;
  std::vector<std::vector<ColumnStatistics>> stats_;
  std::optional<std::vector<std::vector<ColumnStatistics>>> pending_stats_;
  bool has_stats_ = false;
  size_t group_ = 0;
  // The next id for rows that have none of their own. It lives in the walk and not in the group,
  // so that numbering runs on across row groups and segments.
  uint64_t counter_ = 0;
};

// Hands out rows one by one from a buffer that holds the rows of a single row group, so memory is
// bounded by the group and not by the table.
class ColumnarScan final : public RowIterator {
 public:
  ColumnarScan(KvTransaction& txn, const TableMetadata& table, ColumnarScanRequest request,
               ColumnarScanCounters* counters)
      : walk_(txn, table, std::move(request), counters) {}

  Result<std::optional<Row>, ExecutorError> next_row() override {
    // A loop and not a single refill, because a predicate may drop every row of a group.
    while (next_ == buffer_.size()) {
      buffer_.clear();
      next_ = 0;
      if (failed_) return std::optional<Row>();
      auto more = walk_.next(group_);
      if (!more || !*more) {
        // Marks the plain end as well as an error, so that later calls return no row.
        failed_ = true;
        if (!more) return unexpected(std::move(more).error());
        return std::optional<Row>();
      }
      // The group may yield no rows.
      auto decoded = decode_row_group_rows(buffer_, group_.batch, walk_.table().columns,
                                           group_.positions, walk_.filter(), group_.ids);
      if (!decoded) {
        failed_ = true;
        // Rows converted before the error are still in the buffer. They are dropped, so the error
        // comes in place of the group's rows.
        buffer_.clear();
        return unexpected(std::move(decoded).error());
      }
    }
    return std::optional<Row>(std::move(buffer_[next_++]));
  }
  const std::vector<ColumnMetadata>& schema() const override { return walk_.table().columns; }

 private:
  GroupWalk walk_;
  ColumnarGroup group_;
  std::vector<Row> buffer_;
  size_t next_ = 0;
  bool failed_ = false;
};

// Finds the id of row r of a group, trying three sources in order: stored ids, the row_id column,
// the counter. The first two count in Direct mode only. values is indexed by table column, so the
// row must be converted before this call.
Result<uint64_t, ExecutorError> row_id_of(const std::vector<SqlValue>& values, size_t r,
                                          const ColumnarRowIds& ids) {
  if (ids.direct && !ids.stored.empty()) {
    if (r >= ids.stored.size()) {
      return unexpected(engine_error("row_id missing for row in row_id_mode=direct"));
    }
    return ids.stored[r];
  }
  if (ids.direct && ids.row_id_column) {
    const uint64_t q = *ids.row_id_column;
    if (q >= values.size()) {
      return unexpected(engine_error("row_id column missing in projected values"));
    }
    const SqlValue& v = values[q];
    // A negative number, a NULL or a value of another type falls through to the error, since ids
    // are unsigned.
    if (const int32_t* i = v.get_if<SqlValueKind::Integer>(); i && *i >= 0) return uint64_t(*i);
    if (const int64_t* i = v.get_if<SqlValueKind::BigInt>(); i && *i >= 0) return uint64_t(*i);
    return unexpected(engine_error(
        fmt::format("row_id column must be non-negative integer, got {}", v.type_name())));
  }
  const uint64_t id = *ids.counter;
  // At the largest value the counter stays where it is and does not wrap round to 0.
  if (id != std::numeric_limits<uint64_t>::max()) ++*ids.counter;
  return id;
}

// An integer value of a row-group predicate, or none for any other value.
std::optional<int64_t> integer_of(const SqlValue& v) {
  if (const int32_t* i = v.get_if<SqlValueKind::Integer>()) return *i;
  if (const int64_t* i = v.get_if<SqlValueKind::BigInt>()) return *i;
  return std::nullopt;
}

// The rows of a decoded row group that may satisfy `p`: a necessary condition only, so whatever
// it cannot judge (other chunk kinds, other value kinds) keeps every row. Integer columns are
// compared on their raw values; the bounds of a range are inclusive (a strict comparison keeps
// its equal rows for the predicate to drop).
void prefilter_rows(const RowGroupPredicate& p, const columnar::ColumnarBatch& batch,
                    std::span<const uint64_t> positions, const std::vector<ColumnMetadata>& columns,
                    std::vector<uint8_t>& keep) {
  using R = RowGroupPredicate;
  // One flag per row of the group. Flags are only ever cleared here, which makes an And a plain
  // run of its members over the same list.
  const size_t n = keep.size();
  auto slot = [&](uint64_t column) -> std::optional<size_t> {
    for (size_t j = 0; j < positions.size(); ++j) {
      if (positions[j] == column) return j;
    }
    return std::nullopt;
  };
  // The raw values of an INTEGER or BIGINT column held as Int64 (an INTEGER chunk only when
  // every value fits, so no conversion error is passed over).
  auto integers = [&](uint64_t column, size_t& j) -> const columnar::Int64Values* {
    const std::optional<size_t> at = slot(column);
    if (!at || column >= columns.size()) return nullptr;
    const auto* values = std::get_if<columnar::Int64Values>(&batch.columns[*at]);
    // The rows are indexed by the flags' count n, so a column of any other length is not judged at
    // all.
    if (!values || values->size() != n) return nullptr;
    const ResolvedType::Kind kind = columns[column].data_type.kind();
    if (kind != ResolvedType::Kind::BigInt && kind != ResolvedType::Kind::Integer) return nullptr;
    if (kind == ResolvedType::Kind::Integer) {
      for (int64_t v : *values) {
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
          return nullptr;
        }
      }
    }
    j = *at;
    return values;
  };
  // A column without a bitmap holds no NULLs.
  auto present = [&](size_t j, size_t r) {
    return j >= batch.null_bitmaps.size() || !batch.null_bitmaps[j] ||
           batch.null_bitmaps[j]->is_valid(r);
  };
  std::visit(Overload{
                 [&](const R::Equals& e) {
                   size_t j = 0;
                   const std::optional<int64_t> v = integer_of(e.value);
                   const columnar::Int64Values* values = v ? integers(e.column, j) : nullptr;
                   if (!values) return;
                   for (size_t r = 0; r < n; ++r) {
                     // The raw value stored under a NULL row may equal the literal by chance, so
                     // the bitmap has to agree as well.
                     keep[r] &= static_cast<uint8_t>((*values)[r] == *v && present(j, r));
                   }
                 },
                 [&](const R::Range& g) {
                   size_t j = 0;
                   std::optional<int64_t> lo, hi;
                   // A bound that is not an integer cannot be judged on raw values, and the whole
                   // range then keeps its rows. An absent bound leaves its side open and becomes
                   // the smallest or largest int64.
                   if (g.lower && !(lo = integer_of(*g.lower))) return;
                   if (g.upper && !(hi = integer_of(*g.upper))) return;
                   const columnar::Int64Values* values = integers(g.column, j);
                   if (!values) return;
                   const int64_t low = lo.value_or(std::numeric_limits<int64_t>::min());
                   const int64_t high = hi.value_or(std::numeric_limits<int64_t>::max());
                   const int64_t* data = values->data();
                   // The bounds are tested in a plain pass over the raw array; the bitmap is then
                   // asked only about the rows still kept.
                   for (size_t r = 0; r < n; ++r) {
                     keep[r] &= static_cast<uint8_t>(data[r] >= low && data[r] <= high);
                   }
                   for (size_t r = 0; r < n; ++r) {
                     if (keep[r] && !present(j, r)) keep[r] = 0;
                   }
                 },
                 [&](const R::NullCheck&) {},
                 [&](const R::And& a) {
                   for (const R& m : a.members) prefilter_rows(m, batch, positions, columns, keep);
                 },
                 [&](const R::Or& o) {
                   // Each member starts from a full list, and the lists are united: with four
                   // rows, 1000 and 0010 give 1010. A member that cannot be judged leaves its list
                   // full, so the whole Or then keeps every row.
                   std::vector<uint8_t> any(n, 0);
                   for (const R& m : o.members) {
                     std::vector<uint8_t> one(n, 1);
                     prefilter_rows(m, batch, positions, columns, one);
                     for (size_t r = 0; r < n; ++r) any[r] |= one[r];
                   }
                   for (size_t r = 0; r < n; ++r) keep[r] &= any[r];
                 },
             },
             p.value);
}

// The rows of a decoded row group that satisfy the exact integer form of the predicate, or none
// when one of its columns is not held as Int64 here or (INTEGER) holds a value outside the
// INTEGER range, whose conversion the row-by-row road would report.
bool exact_rows(const std::vector<ColumnarIntegerTerm>& terms, const columnar::ColumnarBatch& batch,
                std::span<const uint64_t> positions, const std::vector<ColumnMetadata>& columns,
                size_t n, std::vector<uint32_t>& out) {
  // One term tied to the raw column it tests. The pointers lead into the batch, and nulls is null
  // when the column has no bitmap.
  struct Input {
    const int64_t* values;
    const columnar::NullBitmap* nulls;
    int64_t low, high;
  };
  std::vector<Input> inputs;
  for (const ColumnarIntegerTerm& t : terms) {
    std::optional<size_t> at;
    for (size_t j = 0; j < positions.size() && !at; ++j) {
      if (positions[j] == t.column) at = j;
    }
    // A false return sends the caller to the slower road. All such checks come before out is
    // touched, so it is unchanged then.
    if (!at || t.column >= columns.size()) return false;
    const auto* values = std::get_if<columnar::Int64Values>(&batch.columns[*at]);
    if (!values || values->size() != n) return false;
    if (columns[t.column].data_type.kind() == RK::Integer) {
      for (int64_t v : *values) {
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
          return false;
        }
      }
    }
    const columnar::NullBitmap* nulls = *at < batch.null_bitmaps.size() && batch.null_bitmaps[*at]
                                            ? &*batch.null_bitmaps[*at]
                                            : nullptr;
    inputs.push_back(Input{values->data(), nulls, t.low, t.high});
  }
  // Full size from the start, because the loops below write a row number before they know whether
  // it stays.
  out.resize(n);
  size_t kept = 0;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const Input& in = inputs[k];
    const int64_t* d = in.values;
    // Unsigned distance from the lower bound: one comparison per row, no branch.
    const uint64_t span = static_cast<uint64_t>(in.high) - static_cast<uint64_t>(in.low);
    // For low 10 and high 20 the span is 10: the value 15 is at distance 5 and passes, 25 is at 15
    // and fails, 9 wraps to the largest uint64 and fails. With low > high the span itself would
    // wrap and let values pass, so that case skips the loops and keeps nothing.
    const bool empty = in.low > in.high;
    size_t w = 0;
    if (k == 0) {
      if (!empty) {
        for (size_t r = 0; r < n; ++r) {
          // The number is written first and w moves on only if the row passes, so the next row
          // overwrites a failed one. The values 12, 30, 15 against 10 to 20 leave rows 0 and 2.
          out[w] = static_cast<uint32_t>(r);
          w += (static_cast<uint64_t>(d[r]) - static_cast<uint64_t>(in.low)) <= span;
        }
      }
    } else if (!empty) {
      // Later terms look only at the rows kept so far and compact the list in place; w never gets
      // ahead of i, so no unread entry is overwritten.
      for (size_t i = 0; i < kept; ++i) {
        const uint32_t r = out[i];
        out[w] = r;
        w += (static_cast<uint64_t>(d[r]) - static_cast<uint64_t>(in.low)) <= span;
      }
    }
    kept = w;
    // The raw value under a NULL row may lie within the bounds. Such rows go now, because a
    // comparison with NULL is not true.
    if (in.nulls) {
      w = 0;
      for (size_t i = 0; i < kept; ++i) {
        const uint32_t r = out[i];
        out[w] = r;
        w += in.nulls->is_valid(r) ? 1 : 0;
      }
      kept = w;
    }
  }
  // What remains is in ascending order, as each pass keeps the order of the rows.
  out.resize(kept);
  return true;
}

}  // namespace columnar_scan_detail

// Converts a single value of a decoded chunk into the SQL value of the column's type. Float,
// double and boolean chunks must match the type exactly; the other chunks serve several types and
// leave the choice to their helpers.
Result<SqlValue, ExecutorError> columnar_value(const columnar::ColumnData& data,
                                               const std::optional<columnar::NullBitmap>& nulls,
                                               size_t row, const ResolvedType& type) {
  using namespace columnar_scan_detail;
  // NULL is settled before the raw value is looked at: what lies under a NULL row may be out of
  // range for the type and must not raise an error.
  if (nulls && !nulls->is_valid(row)) return SqlValue::null();
  if (row >= columnar::column_size(data)) {
    return unexpected(engine_error("row index out of bounds"));
  }
  // The cases follow the order of the alternatives in ColumnData. The default stands for
  // FixedValues alone, so a new alternative needs a case of its own: std::get would throw for it.
  switch (data.index()) {
    case 0:
      return int64_value(std::get<columnar::Int64Values>(data)[row], type);
    case 1:
      if (type.kind() != RK::Float) return unexpected(unsupported());
      return SqlValue::float32(std::get<columnar::Float32Values>(data)[row]);
    case 2:
      if (type.kind() != RK::Double) return unexpected(unsupported());
      return SqlValue::float64(std::get<columnar::Float64Values>(data)[row]);
    case 3:
      if (type.kind() != RK::Boolean) return unexpected(unsupported());
      return SqlValue::boolean(std::get<columnar::BoolValues>(data)[row] != 0);
    case 4:
      return binary_value(std::get<columnar::BinaryValues>(data)[row], type);
    default:
      return fixed_value(std::get<columnar::FixedValues>(data)[row], type);
  }
}

// Appends the rows of a group that pass the filter, each as wide as the table, with columns that
// were not decoded left at the default value. It takes one of three roads: no predicate, a row
// list known from the exact terms, or row by row. After an error, rows finished earlier stay in
// the output.
Result<void, ExecutorError> decode_row_group_rows(std::vector<Row>& rows,
                                                  const columnar::ColumnarBatch& batch,
                                                  const std::vector<ColumnMetadata>& columns,
                                                  std::span<const uint64_t> positions,
                                                  const ColumnarRowFilter& filter,
                                                  const ColumnarRowIds& ids) {
  using namespace columnar_scan_detail;
  // Columns and positions are paired by index from here on, so their counts must agree.
  if (batch.columns.size() != positions.size()) {
    return unexpected(
        engine_error(fmt::format("projected column count mismatch: requested {}, got {}",
                                 positions.size(), batch.columns.size())));
  }
  const size_t width = columns.size();
  for (uint64_t p : positions) {
    if (p >= width) return unexpected(engine_error("column index out of bounds"));
  }
  // Columns the predicate reads are converted first; the others only for rows that pass.
  std::vector<size_t> first, rest;
  for (size_t j = 0; j < positions.size(); ++j) {
    const bool read_by_predicate =
        filter.predicate && filter.columns && filter.columns->count(positions[j]) > 0;
    (read_by_predicate ? first : rest).push_back(j);
  }
  static const std::optional<columnar::NullBitmap> kNoBitmap;
  auto bitmap = [&](size_t j) -> const std::optional<columnar::NullBitmap>& {
    return j < batch.null_bitmaps.size() ? batch.null_bitmaps[j] : kNoBitmap;
  };
  // The first column gives the number of rows; without any column the group yields none.
  const size_t n = positions.empty() ? 0 : columnar::column_size(batch.columns[0]);
  std::vector<SqlValue> values(width);
  RowContext rc{{}, current_statement_time()};
  if (!filter.predicate) rows.reserve(rows.size() + n);
  if (!filter.predicate) {
    // Every row is kept: values are written straight into the row.
    for (size_t r = 0; r < n; ++r) {
      Row& row = rows.emplace_back();
      row.values.resize(width);
      for (size_t j : rest) {
        auto v = columnar_value(batch.columns[j], bitmap(j), r, columns[positions[j]].data_type);
        if (!v) {
          // The unfinished row is already in the output, so it is taken back before the error is
          // returned.
          rows.pop_back();
          return unexpected(std::move(v).error());
        }
        row.values[positions[j]] = std::move(*v);
      }
      // Comes after the conversions because the id may be read from the row's own row_id column,
      // and so that a row that fails to convert uses up no number of the counter.
      auto id = row_id_of(row.values, r, ids);
      if (!id) {
        rows.pop_back();
        return unexpected(std::move(id).error());
      }
      row.row_id = *id;
    }
    return {};
  }
  std::vector<uint32_t> exact;
  if (filter.exact && exact_rows(*filter.exact, batch, positions, columns, n, exact)) {
    // The kept rows are known: every decoded column converts for them alone.
    rows.reserve(rows.size() + exact.size());
    // The predicate is not evaluated on this road, since the terms say exactly the same. Its
    // columns are converted all the same, as they are part of the row.
    for (const uint32_t r : exact) {
      for (size_t j = 0; j < positions.size(); ++j) {
        SqlValue v = MORVEL_TRY(
            columnar_value(batch.columns[j], bitmap(j), r, columns[positions[j]].data_type));
        values[positions[j]] = std::move(v);
      }
      const uint64_t id = MORVEL_TRY(row_id_of(values, r, ids));
      rows.push_back(Row{std::move(values), id});
      // The old vector has been moved into the row; a fresh one brings every column back to its
      // default.
      values = std::vector<SqlValue>(width);
    }
    return {};
  }
  std::vector<uint8_t> keep;
  if (filter.prefilter) {
    keep.assign(n, 1);
    prefilter_rows(*filter.prefilter, batch, positions, columns, keep);
  }
  for (size_t r = 0; r < n; ++r) {
    // An empty list means that there was no prefilter, not that every row was dropped.
    if (!keep.empty() && !keep[r]) continue;
    for (size_t j : first) {
      SqlValue v = MORVEL_TRY(
          columnar_value(batch.columns[j], bitmap(j), r, columns[positions[j]].data_type));
      values[positions[j]] = std::move(v);
    }
    if (filter.predicate) {
      // Set again for each row, because values changes with each one and is replaced after a kept
      // row.
      rc.values = values;
      const SqlValue v = MORVEL_TRY(filter.predicate->evaluate(rc));
      // A NULL result drops the row just as false does.
      const bool* b = v.get_if<SqlValueKind::Boolean>();
      if (!b || !*b) continue;  // a dropped row takes no row id
    }
    // Only rows that passed get here, so a value in these columns that does not convert raises no
    // error when its row was dropped.
    for (size_t j : rest) {
      SqlValue v = MORVEL_TRY(
          columnar_value(batch.columns[j], bitmap(j), r, columns[positions[j]].data_type));
      values[positions[j]] = std::move(v);
    }
    const uint64_t id = MORVEL_TRY(row_id_of(values, r, ids));
    rows.push_back(Row{std::move(values), id});
    values = std::vector<SqlValue>(width);
  }
  return {};
}

// Adds nothing to GroupWalk but the nested name under which walk_ holds it.
struct ColumnarGroupScan::Walk : columnar_scan_detail::GroupWalk {
  using GroupWalk::GroupWalk;
};

ColumnarGroupScan::ColumnarGroupScan(KvTransaction& txn, const TableMetadata& table,
                                     ColumnarScanRequest request, ColumnarScanCounters* counters)
    : walk_(std::make_unique<Walk>(txn, table, std::move(request), counters)) {
  // Segments are viewed in place here, so the caller must not write to the transaction while it
  // works through the groups. ColumnarScan leaves this off and reads from its own copy of each
  // record.
  walk_->view_records();
}
// Defined here, where Walk is a complete type, as the unique_ptr needs for deleting it.
ColumnarGroupScan::~ColumnarGroupScan() = default;
Result<bool, ExecutorError> ColumnarGroupScan::next(ColumnarGroup& group) {
  return walk_->next(group);
}
const TableMetadata& ColumnarGroupScan::table() const { return walk_->table(); }
ColumnarRowFilter ColumnarGroupScan::filter() const { return walk_->filter(); }

// Fills selection.rows with the ascending numbers of the rows that pass, converting only the
// columns the predicate reads. Errors are left in selection.error; the remaining columns are the
// business of check_selected_rows.
void select_group_rows(const ColumnarGroup& group, const std::vector<ColumnMetadata>& columns,
                       const ColumnarRowFilter& filter, ColumnarSelection& selection) {
  using namespace columnar_scan_detail;
  selection.error.reset();
  // Tells that rows still holds 0 to n - 1 from the last group, provided that the caller passes
  // the same selection and has not changed its rows. The flag is cleared at once, so that no early
  // return leaves a stale claim.
  const bool was_all = selection.all;
  selection.all = false;
  const columnar::ColumnarBatch& batch = group.batch;
  const std::vector<uint64_t>& positions = group.positions;
  if (batch.columns.size() != positions.size()) {
    selection.rows.clear();
    selection.error =
        engine_error(fmt::format("projected column count mismatch: requested {}, got {}",
                                 positions.size(), batch.columns.size()));
    return;
  }
  for (uint64_t p : positions) {
    if (p >= columns.size()) {
      selection.rows.clear();
      selection.error = engine_error("column index out of bounds");
      return;
    }
  }
  const size_t n = positions.empty() ? 0 : columnar::column_size(batch.columns[0]);
  if (!filter.predicate) {
    // Row groups mostly have one size, so the list of all rows is kept from the last one.
    if (!was_all || selection.rows.size() != n) {
      selection.rows.resize(n);
      for (size_t r = 0; r < n; ++r) selection.rows[r] = static_cast<uint32_t>(r);
    }
    selection.all = true;
    return;
  }
  if (filter.exact && exact_rows(*filter.exact, batch, positions, columns, n, selection.rows)) {
    return;
  }
  // When exact_rows declines, the list still holds the rows of the group before.
  selection.rows.clear();
  std::vector<size_t> first;
  for (size_t j = 0; j < positions.size(); ++j) {
    if (filter.columns && filter.columns->count(positions[j]) > 0) first.push_back(j);
  }
  static const std::optional<columnar::NullBitmap> kNoBitmap;
  auto bitmap = [&](size_t j) -> const std::optional<columnar::NullBitmap>& {
    return j < batch.null_bitmaps.size() ? batch.null_bitmaps[j] : kNoBitmap;
  };
  std::vector<uint8_t> keep;
  if (filter.prefilter) {
    keep.assign(n, 1);
    prefilter_rows(*filter.prefilter, batch, positions, columns, keep);
  }
  std::vector<SqlValue> values(columns.size());
  RowContext rc{{}, current_statement_time()};
  for (size_t r = 0; r < n; ++r) {
    if (!keep.empty() && !keep[r]) continue;
    for (size_t j : first) {
      auto v = columnar_value(batch.columns[j], bitmap(j), r, columns[positions[j]].data_type);
      if (!v) {
        // The rows chosen before the failing one stay in the list beside the error, so a consumer
        // can tell how far the group was good.
        selection.error = std::move(v).error();
        return;
      }
      values[positions[j]] = std::move(*v);
    }
    rc.values = values;
    auto v = filter.predicate->evaluate(rc);
    if (!v) {
      selection.error = std::move(v).error();
      return;
    }
    const bool* b = v->get_if<SqlValueKind::Boolean>();
    // Rows are added in ascending order, which first_conversion_failure relies on.
    if (b && *b) selection.rows.push_back(static_cast<uint32_t>(r));
  }
}

namespace columnar_scan_detail {

// The position in `rows` of the first row whose value does not convert to `type`, before
// `limit`, with its error. The plain numeric pairs are checked on the raw values.
std::optional<std::pair<size_t, ExecutorError>> first_conversion_failure(
    const ColumnData& data, const std::optional<NullBitmap>& nulls, const ResolvedType& type,
    std::span<const uint32_t> rows, size_t limit) {
  limit = std::min(limit, rows.size());
  if (limit == 0) return std::nullopt;
  const RK kind = type.kind();
  // Rows ascend, so the last one bounds them all.
  const bool in_range = rows[limit - 1] < columnar::column_size(data);
  if (const auto* ints = std::get_if<columnar::Int64Values>(&data); ints && in_range) {
    // These types take any int64 as it is, so nothing can fail.
    if (kind == RK::BigInt || kind == RK::Timestamp || kind == RK::Time) return std::nullopt;
    if (kind == RK::Integer || kind == RK::Date) {
      const int64_t* d = ints->data();
      // Shared by the two loops. With the values 5, 4294967301 under a NULL, and 7, the quick loop
      // stops at index 1; the second one goes on from there, finds the NULL valid and 7 in range,
      // and reports no failure.
      size_t i = 0;
      for (; i < limit; ++i) {
        const int64_t v = d[rows[i]];
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
          break;
        }
      }
      // From the first value out of range (perhaps a NULL row's) the general conversion decides.
      for (; i < limit; ++i) {
        auto v = columnar_value(data, nulls, rows[i], type);
        if (!v) return std::pair<size_t, ExecutorError>(i, std::move(v).error());
      }
      return std::nullopt;
    }
  } else if (in_range &&
             ((std::holds_alternative<columnar::Float64Values>(data) && kind == RK::Double) ||
              (std::holds_alternative<columnar::Float32Values>(data) && kind == RK::Float) ||
              (std::holds_alternative<columnar::BoolValues>(data) && kind == RK::Boolean))) {
    // These pairs are copied without a check, so with all rows in range no conversion can fail.
    return std::nullopt;
  }
  // All other pairs, such as text, JSON or a chunk that does not match its type, are converted for
  // the test alone and the values thrown away.
  for (size_t i = 0; i < limit; ++i) {
    auto v = columnar_value(data, nulls, rows[i], type);
    if (!v) return std::pair<size_t, ExecutorError>(i, std::move(v).error());
  }
  return std::nullopt;
}

}  // namespace columnar_scan_detail

// Runs after select_group_rows and cuts the selection at the first row that would fail to convert
// or to get an id. With rows 2, 5 and 9 selected, a failure of one column at row 9 sets cut to 2
// and a later column's failure at row 5 sets it to 1: row 2 remains, with the error of row 5.
void check_selected_rows(const ColumnarGroup& group, const std::vector<ColumnMetadata>& columns,
                         const ColumnarRowFilter& filter, ColumnarSelection& selection) {
  using namespace columnar_scan_detail;
  const columnar::ColumnarBatch& batch = group.batch;
  const std::vector<uint64_t>& positions = group.positions;
  if (batch.columns.size() != positions.size()) return;  // select_group_rows reported it
  static const std::optional<columnar::NullBitmap> kNoBitmap;
  size_t cut = selection.rows.size();
  std::optional<ExecutorError> failure;
  for (size_t j = 0; j < positions.size(); ++j) {
    // These columns were converted during selection, or had their range checked by exact_rows.
    if (filter.predicate && filter.columns && filter.columns->count(positions[j]) > 0) continue;
    if (positions[j] >= columns.size()) return;
    const auto& nulls = j < batch.null_bitmaps.size() ? batch.null_bitmaps[j] : kNoBitmap;
    // A failure at the same row in an earlier column wins, so only earlier rows are searched.
    auto bad = first_conversion_failure(batch.columns[j], nulls, columns[positions[j]].data_type,
                                        selection.rows, cut);
    if (bad) {
      cut = bad->first;
      failure = std::move(bad->second);
    }
  }
  const ColumnarRowIds& ids = group.ids;
  // Outside Direct mode ids come from the counter, which cannot fail.
  if (ids.direct) {
    std::vector<SqlValue> values;
    std::optional<size_t> slot;
    // The row_id column is needed only when no ids are stored; slot is its place in the batch,
    // which differs from its place in the table.
    if (ids.stored.empty() && ids.row_id_column) {
      for (size_t j = 0; j < positions.size(); ++j) {
        if (positions[j] == *ids.row_id_column) slot = j;
      }
      // row_id_of looks up values by table position, so the list is made wide enough for that even
      // though only the row_id entry is filled.
      values.resize(std::max<uint64_t>(columns.size(), *ids.row_id_column + 1));
    }
    // The probe counts on a variable of its own, so that checking uses up none of the walk's row
    // ids.
    uint64_t unused = 0;
    const ColumnarRowIds probe{ids.direct, ids.stored, ids.row_id_column, &unused};
    // Stops at cut: at the same row a failed conversion comes before a failed id, as it does when
    // rows are built one by one.
    for (size_t i = 0; i < cut; ++i) {
      const uint32_t r = selection.rows[i];
      if (slot) {
        const auto& nulls =
            *slot < batch.null_bitmaps.size() ? batch.null_bitmaps[*slot] : kNoBitmap;
        auto v =
            columnar_value(batch.columns[*slot], nulls, r, columns[positions[*slot]].data_type);
        if (!v) break;  // counted above
        values[*ids.row_id_column] = std::move(*v);
      }
      auto id = row_id_of(values, r, probe);
      if (!id) {
        cut = i;
        failure = std::move(id).error();
        break;
      }
    }
  }
  if (failure) {
    // An error left by select_group_rows belongs to a row after all those in the list, so a
    // failure found here comes earlier and takes its place.
    selection.all = false;
    selection.rows.resize(cut);
    selection.error = std::move(failure);
  }
}

namespace columnar_scan_detail {

// Reads a literal through the ordinary evaluator with an empty row, which a literal does not look
// at. NULL and values other than INTEGER or BIGINT give none.
std::optional<int64_t> integer_literal(const TypedExpr& e) {
  if (!e.as<TypedExprKind::Literal>()) return std::nullopt;
  auto v = evaluate_expr(e, RowContext{{}, current_statement_time()});
  if (!v) return std::nullopt;
  return integer_of(*v);
}

// Appends inclusive ranges that together mean the same as the expression, or returns false when it
// has no such form; out may then hold terms of a part that did. For example a >= 3 AND a < 10
// gives one term from 3 to the largest int64 and one from the smallest to 9.
bool add_integer_terms(const TypedExpr& e, const std::vector<ColumnMetadata>& columns,
                       std::vector<ColumnarIntegerTerm>& out) {
  using Op = ast::BinaryOperator;
  auto integer_column = [&](const TypedExpr& c) -> std::optional<uint64_t> {
    const auto* ref = c.as<TypedExprKind::ColumnRef>();
    if (!ref || ref->column_index >= columns.size()) return std::nullopt;
    const RK kind = columns[ref->column_index].data_type.kind();
    if (kind != RK::Integer && kind != RK::BigInt) return std::nullopt;
    // The reference must have the same type as the stored column, so that comparing raw values is
    // the comparison the expression asks for.
    if (c.resolved_type.kind() != kind) return std::nullopt;
    return ref->column_index;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (const auto* between = e.as<TypedExprKind::Between>()) {
    // NOT BETWEEN is two separate ranges, and terms are joined by AND only.
    if (between->negated) return false;
    const std::optional<uint64_t> c = integer_column(*between->expr);
    const std::optional<int64_t> low = integer_literal(*between->low);
    const std::optional<int64_t> high = integer_literal(*between->high);
    if (!c || !low || !high) return false;
    // BETWEEN includes both ends, as a term does. BETWEEN 10 AND 5 becomes a term with low > high,
    // which selects nothing.
    out.push_back(ColumnarIntegerTerm{*c, *low, *high});
    return true;
  }
  const auto* bin = e.as<TypedExprKind::BinaryOp>();
  if (!bin) return false;
  if (bin->op == Op::And) {
    return add_integer_terms(*bin->left, columns, out) &&
           add_integer_terms(*bin->right, columns, out);
  }
  Op op = bin->op;
  std::optional<uint64_t> c = integer_column(*bin->left);
  std::optional<int64_t> v = integer_literal(*bin->right);
  if (!c || !v) {
    c = integer_column(*bin->right);
    v = integer_literal(*bin->left);
    if (!c || !v) return false;
    // lit < col is col > lit.
    switch (op) {
      case Op::Lt:
        op = Op::Gt;
        break;
      case Op::Gt:
        op = Op::Lt;
        break;
      case Op::LtEq:
        op = Op::GtEq;
        break;
      case Op::GtEq:
        op = Op::LtEq;
        break;
      default:
        break;
    }
  }
  // An empty range is low > high.
  switch (op) {
    case Op::Eq:
      out.push_back(ColumnarIntegerTerm{*c, *v, *v});
      return true;
    case Op::Lt:
      // A strict bound becomes an inclusive one by a step of 1: a < 10 ends at 9. Nothing is below
      // the smallest int64, and taking 1 from it would overflow, so an empty range is written for
      // it.
      out.push_back(*v == kMin ? ColumnarIntegerTerm{*c, kMax, kMin}
                               : ColumnarIntegerTerm{*c, kMin, *v - 1});
      return true;
    case Op::LtEq:
      out.push_back(ColumnarIntegerTerm{*c, kMin, *v});
      return true;
    case Op::Gt:
      // The mirror case: a > 10 starts at 11, and above the largest int64 there is nothing.
      out.push_back(*v == kMax ? ColumnarIntegerTerm{*c, kMax, kMin}
                               : ColumnarIntegerTerm{*c, *v + 1, kMax});
      return true;
    case Op::GtEq:
      out.push_back(ColumnarIntegerTerm{*c, *v, kMax});
      return true;
    default:
      // No other operator is a single range of integers.
      return false;
  }
}

}  // namespace columnar_scan_detail

std::optional<std::vector<ColumnarIntegerTerm>> columnar_integer_terms(
    const TypedExpr& predicate, const std::vector<ColumnMetadata>& columns) {
  std::vector<ColumnarIntegerTerm> terms;
  // Terms gathered before a part failed are thrown away with the list: some members of a
  // conjunction would let through rows that the whole predicate drops.
  if (!columnar_scan_detail::add_integer_terms(predicate, columns, terms)) return std::nullopt;
  return terms;
}

// Widens both sides on every call. GroupWalk widens its predicate once and calls
// row_group_may_skip directly.
bool row_group_can_skip(const RowGroupPredicate& predicate, const RowGroupStats& stats) {
  using namespace columnar_scan_detail;
  return row_group_may_skip(widened(predicate), widened(stats));
}

// Finds the first column whose name is row_id in any mix of ASCII upper and lower case, such as
// ROW_ID. Tables outside Direct mode have none, whatever their columns are called.
std::optional<uint64_t> columnar_row_id_column(const TableMetadata& table) {
  if (table.storage_options.row_id_mode != RowIdMode::Direct) return std::nullopt;
  for (uint64_t p = 0; p < table.columns.size(); ++p) {
    const std::string& name = table.columns[p].name;
    // The length test comes first, so that the loop can compare six characters without running
    // past either string.
    if (name.size() != 6) continue;
    bool same = true;
    for (size_t i = 0; i < 6 && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == "row_id"[i];
    }
    if (same) return p;
  }
  return std::nullopt;
}

// Reads nothing yet, so failures show up at the first next_row. The transaction must outlive the
// returned iterator.
std::unique_ptr<RowIterator> open_columnar_scan(KvTransaction& txn, const TableMetadata& table,
                                                ColumnarScanRequest request,
                                                ColumnarScanCounters* counters) {
  return std::make_unique<columnar_scan_detail::ColumnarScan>(txn, table, std::move(request),
                                                              counters);
}

// Runs the scan to its end and keeps all rows in memory. An error at any point discards the rows
// gathered so far.
Result<std::vector<Row>, ExecutorError> columnar_scan(KvTransaction& txn,
                                                      const TableMetadata& table,
                                                      const ColumnarScanRequest& request,
                                                      ColumnarScanCounters* counters) {
  // The request is copied here, because the scan takes over its own and the caller keeps this one.
  std::unique_ptr<RowIterator> scan = open_columnar_scan(txn, table, request, counters);
  std::vector<Row> rows;
  while (true) {
    std::optional<Row> row = MORVEL_TRY(scan->next_row());
    if (!row) break;
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace morvel::sql
