#include "sql/executor/bulk/bulk_insert.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/columnar/segment_writer.h"
#include "sql/executor/dml/constraints.h"
#include "sql/executor/fts_bridge/fts_bridge.h"
#include "sql/functions/comparison.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/table_storage.h"
#include "sql/values/row_codec.h"

namespace morvel::sql {
namespace {

using Kind = ResolvedType::Kind;
using columnar::LogicalType;

ExecutorError bulk_row_error(std::string text) { return ExecutorError::BulkLoad{std::move(text)}; }

ExecutorError columnar_error(std::string text) {
  return ExecutorError::ColumnarEngine{std::move(text)};
}

// Index passes of one stored batch.
Result<void, ExecutorError> index_batch(DmlContext& dml, const TableMetadata& table,
                                        const TableIndexes& indexes,
                                        std::span<const RowBatchEntry> inserted) {
  std::vector<IndexedRow> rows;
  for (const IndexMetadata& index : indexes.btree) {
    IndexStorage entries(dml.txn, index, table.table_id);
    entries.track_changes(dml.changes);
    rows.clear();
    for (const RowBatchEntry& entry : inserted) {
      if (index.unique && index_key_has_null(index, entry.values)) continue;
      rows.push_back(IndexedRow{entry.values, entry.row_id});
    }
    if (auto put = entries.insert_rows(rows); !put) {
      return unexpected(map_unique_violation(index, std::move(put).error()));
    }
  }
  for (const IndexMetadata& index : indexes.fts) {
    for (const RowBatchEntry& entry : inserted) {
      MORVEL_TRY_VOID(
          fts_postings_on_insert(dml.txn, index, table.table_id, entry.row_id, entry.values));
    }
  }
  IndexUpkeepContext upkeep = dml.upkeep();
  return maintain_hnsw_indexes_on_insert(upkeep, table, indexes.hnsw, inserted);
}

std::string bulk_type_mismatch(const std::string& column, std::string_view expected,
                               const SqlValue& got) {
  return "type mismatch for column '" + column + "': expected " + std::string(expected) + ", got " +
         std::string(got.type_name());
}

template <class T>
void put_le(Bytes& out, T v) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));  // x86-64: already little-endian
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

size_t decimal_digits(__int128 c) {
  unsigned __int128 m = c < 0 ? -static_cast<unsigned __int128>(c) : c;
  size_t digits = 1;
  while (m >= 10) {
    m /= 10;
    ++digits;
  }
  return digits;
}

// One typed column of a batch; `valid` collects the NULL flags.
Result<columnar::ColumnData, ExecutorError> columnar_values(const ColumnarColumn& layout,
                                                            const ColumnMetadata& column, size_t j,
                                                            std::span<const ImportRow> rows,
                                                            std::vector<bool>& valid) {
  const ResolvedType& type = column.data_type;
  const Kind kind = type.kind();
  valid.assign(rows.size(), true);
  auto value_at = [&](size_t r) -> Result<const SqlValue*, ExecutorError> {
    if (rows[r].size() <= j) return unexpected(bulk_row_error("row too short"));
    const SqlValue& v = rows[r][j];
    if (v.is_null()) {
      valid[r] = false;
      return nullptr;
    }
    return &v;
  };
  switch (layout.logical_type.tag) {
    case columnar::LogicalTypeTag::Int64: {
      columnar::Int64Values out;
      out.reserve(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        const SqlValue* v = MORVEL_TRY(value_at(r));
        if (!v) {
          out.push_back(0);
          continue;
        }
        const SqlValueKind vk = v->kind();
        bool ok = false;
        int64_t x = 0;
        if (vk == SqlValueKind::Integer &&
            (kind == Kind::Integer || kind == Kind::BigInt || kind == Kind::Timestamp)) {
          x = v->get<SqlValueKind::Integer>(), ok = true;
        } else if (vk == SqlValueKind::BigInt && kind != Kind::Date && kind != Kind::Time) {
          x = v->get<SqlValueKind::BigInt>(), ok = true;
        } else if (vk == SqlValueKind::Timestamp &&
                   (kind == Kind::BigInt || kind == Kind::Timestamp)) {
          x = v->get<SqlValueKind::Timestamp>(), ok = true;
        } else if (vk == SqlValueKind::Date && kind == Kind::Date) {
          x = v->get<SqlValueKind::Date>(), ok = true;
        } else if (vk == SqlValueKind::Time && kind == Kind::Time) {
          x = v->get<SqlValueKind::Time>(), ok = true;
        }
        if (vk == SqlValueKind::BigInt && kind == Kind::Integer) ok = true;
        if (!ok) {
          return unexpected(
              bulk_row_error(bulk_type_mismatch(column.name, resolved_type_name(kind), *v)));
        }
        out.push_back(x);
      }
      return columnar::ColumnData(std::move(out));
    }
    case columnar::LogicalTypeTag::Float32: {
      columnar::Float32Values out;
      out.reserve(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        const SqlValue* v = MORVEL_TRY(value_at(r));
        if (v && v->kind() != SqlValueKind::Float) {
          return unexpected(bulk_row_error(bulk_type_mismatch(column.name, "Float", *v)));
        }
        out.push_back(v ? v->get<SqlValueKind::Float>() : 0.0f);
      }
      return columnar::ColumnData(std::move(out));
    }
    case columnar::LogicalTypeTag::Float64: {
      columnar::Float64Values out;
      out.reserve(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        const SqlValue* v = MORVEL_TRY(value_at(r));
        if (v && v->kind() != SqlValueKind::Double) {
          return unexpected(bulk_row_error(bulk_type_mismatch(column.name, "Double", *v)));
        }
        out.push_back(v ? v->get<SqlValueKind::Double>() : 0.0);
      }
      return columnar::ColumnData(std::move(out));
    }
    case columnar::LogicalTypeTag::Bool: {
      columnar::BoolValues out;
      out.reserve(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        const SqlValue* v = MORVEL_TRY(value_at(r));
        if (v && v->kind() != SqlValueKind::Boolean) {
          return unexpected(bulk_row_error(bulk_type_mismatch(column.name, "Boolean", *v)));
        }
        out.push_back(v && v->get<SqlValueKind::Boolean>() ? 1 : 0);
      }
      return columnar::ColumnData(std::move(out));
    }
    case columnar::LogicalTypeTag::Binary: {
      columnar::BinaryValues out;
      for (size_t r = 0; r < rows.size(); ++r) {
        const SqlValue* v = MORVEL_TRY(value_at(r));
        if (!v) {
          out.push_back({});
          continue;
        }
        const SqlValueKind vk = v->kind();
        if (kind == Kind::Text && vk == SqlValueKind::Text) {
          const std::string& s = v->get<SqlValueKind::Text>();
          out.push_back(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
        } else if (kind == Kind::Blob && vk == SqlValueKind::Blob) {
          out.push_back(v->get<SqlValueKind::Blob>());
        } else if (kind == Kind::Json && vk == SqlValueKind::Json) {
          const std::string& s = v->get<SqlValueKind::Json>().text();
          out.push_back(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
        } else if ((kind == Kind::Array || kind == Kind::Map || kind == Kind::Struct) &&
                   (vk == SqlValueKind::Array || vk == SqlValueKind::Map ||
                    vk == SqlValueKind::Struct)) {
          auto encoded = encode_row(std::span<const SqlValue>(v, 1));
          if (!encoded) return unexpected(ExecutorError(std::move(encoded).error()));
          out.push_back(*encoded);
        } else {
          return unexpected(
              bulk_row_error(bulk_type_mismatch(column.name, resolved_type_name(kind), *v)));
        }
      }
      return columnar::ColumnData(std::move(out));
    }
    case columnar::LogicalTypeTag::Fixed: {
      const uint16_t width = layout.logical_type.fixed_len;
      columnar::FixedValues out(width);
      out.reserve(rows.size());
      Bytes slot;
      for (size_t r = 0; r < rows.size(); ++r) {
        const SqlValue* v = MORVEL_TRY(value_at(r));
        slot.clear();
        if (!v) {
          slot.assign(width, 0);
        } else if (kind == Kind::Interval) {
          if (v->kind() != SqlValueKind::Interval) {
            return unexpected(bulk_row_error(bulk_type_mismatch(column.name, "Interval", *v)));
          }
          const IntervalValue& i = v->get<SqlValueKind::Interval>();
          put_le(slot, i.months);
          put_le(slot, i.days);
          put_le(slot, i.micros);
        } else if (kind == Kind::Decimal) {
          const auto& d = *type.decimal_payload();
          const DecimalValue* dv = v->get_if<SqlValueKind::Decimal>();
          if (!dv || dv->scale != d.scale || decimal_digits(dv->coefficient) > d.precision) {
            return unexpected(bulk_row_error(bulk_type_mismatch(
                column.name,
                "Decimal(" + std::to_string(d.precision) + "," + std::to_string(d.scale) + ")",
                *v)));
          }
          put_le(slot, dv->coefficient);
        } else {
          const auto* vec = v->get_if<SqlValueKind::Vector>();
          if (!vec)
            return unexpected(bulk_row_error(bulk_type_mismatch(column.name, "Vector", *v)));
          const uint32_t d = type.vector_payload()->dimension;
          if (vec->size() != d) {
            return unexpected(bulk_row_error("vector dimension mismatch for column '" +
                                             column.name + "': expected " + std::to_string(d) +
                                             ", got " + std::to_string(vec->size())));
          }
          for (float f : *vec) put_le(slot, f);
        }
        out.push_back(slot);
      }
      return columnar::ColumnData(std::move(out));
    }
  }
  return unexpected(columnar_error("unknown logical type"));
}

// The ids of a batch of rows (TableStorage::reserve_row_ids), with the first of them a stored
// row holds, found in one search rather than one read of each row key.
class BatchRowIds {
 public:
  static Result<BatchRowIds, ExecutorError> reserve(DmlContext& dml, TableStorage& storage,
                                                    const TableMetadata& table, size_t count) {
    auto first = TableStorage::reserve_row_ids(dml.txn, table.table_id, count);
    if (!first) return unexpected(map_not_null_violation(table, std::move(first).error()));
    BatchRowIds ids;
    ids.first_ = *first;
    auto taken = storage.first_taken_row_id(ids.first_, ids.at(count == 0 ? 0 : count - 1));
    if (!taken) return unexpected(map_not_null_violation(table, std::move(taken).error()));
    ids.taken_ = *taken;
    return ids;
  }
  uint64_t at(size_t i) const { return TableStorage::row_id_at(first_, i); }
  // Whether the i-th id is another row's: the stored row found, or the row before it in the
  // batch under the same id (ids stop at the largest), as the row's own read would meet them.
  bool taken(size_t i) const { return at(i) == taken_ || (i > 0 && at(i - 1) == at(i)); }

 private:
  uint64_t first_ = 0;
  std::optional<uint64_t> taken_;
};

// Stores a batch of `n` rows under fresh ids, then brings the B-tree indexes up to date:
// `check(i)` refuses row i before its id is looked at, a row id another row holds refuses it
// next, and `put(i, id, entry)` writes it and hands its indexed values to `entry`. The first
// refusal ends the batch with its error.
template <class Check, class Put>
Result<void, ExecutorError> store_batch(DmlContext& dml, TableStorage& storage,
                                        const TableMetadata& table, const TableIndexes& indexes,
                                        size_t n, std::vector<RowBatchEntry>& inserted,
                                        Check&& check, Put&& put) {
  const BatchRowIds ids = MORVEL_TRY(BatchRowIds::reserve(dml, storage, table, n));
  inserted.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = ids.at(i);
    StorageResult<void> done = check(i);
    if (done && ids.taken(i)) {
      done = unexpected(StorageError::PrimaryKeyViolation{table.table_id, id});
    }
    if (done) done = put(i, id, inserted[i]);
    if (!done) return unexpected(map_not_null_violation(table, std::move(done).error()));
    inserted[i].row_id = id;
  }
  return index_batch(dml, table, indexes, inserted);
}

// The encoded batches of a source that reads ahead, made on a thread of their own while the
// caller stores the batches before: the source is called as the caller would call it, in the
// same order, so the batches and the error that ends them are the same. The source turns out
// rows in bursts (a block of input parsed at once), so up to kSlots finished batches may wait,
// but none is begun once those waiting hold kWaitingBytes: beside the caller's batch, memory
// holds at most that and two batches more. The caller's batches go back for the thread to fill
// again. Without a thread (a source that cannot read ahead, or none to be had) each batch is
// read when asked for.
class ReadAheadBatches {
 public:
  ReadAheadBatches(EncodingRowSource& source, size_t max_rows, std::span<const uint8_t> keep)
      : source_(source), max_rows_(max_rows), keep_(keep.begin(), keep.end()) {
    if (!source.reads_ahead()) return;
    spares_.reserve(kSlots + 1);
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: read in turn.
    }
  }
  ReadAheadBatches(const ReadAheadBatches&) = delete;
  ReadAheadBatches& operator=(const ReadAheadBatches&) = delete;
  ~ReadAheadBatches() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard hold(mutex_);
      stop_ = true;
    }
    room_.notify_one();
    worker_.join();
  }

  // The next batch into `rows`, whose buffers are handed on to be filled again; false at the end.
  Result<bool, ExecutorError> next(EncodedRows& rows) {
    if (!worker_.joinable()) return source_.next_encoded_batch(max_rows_, keep_, rows);
    Made made;
    bool wake = false;
    {
      std::unique_lock hold(mutex_);
      ready_.wait(hold, [&] { return waiting_ > 0; });
      made = std::move(slots_[first_]);
      first_ = (first_ + 1) % kSlots;
      --waiting_;
      waiting_bytes_ -= made.held;
      // A batch grown past kWaitingBytes is freed rather than kept for another.
      if (spares_.size() < spares_.capacity() && held_bytes(rows) <= kWaitingBytes) {
        spares_.push_back(std::move(rows));
      }
      wake = asleep_ && low();
    }
    if (wake) room_.notify_one();
    if (made.thrown) std::rethrow_exception(made.thrown);
    if (!made.got) return unexpected(std::move(made.got).error());
    if (*made.got) std::swap(rows, made.rows);
    return *made.got;
  }

 private:
  static constexpr size_t kSlots = 32;
  static constexpr size_t kWaitingBytes = size_t{8} << 20;
  struct Made {
    Result<bool, ExecutorError> got = false;
    EncodedRows rows;
    std::exception_ptr thrown;
    size_t held = 0;  // held_bytes(rows) when it was queued
  };

  // What a batch holds: its bytes and, for a table with indexes, the values kept per column.
  static size_t held_bytes(const EncodedRows& rows) {
    size_t held = rows.bytes.capacity() + rows.at.capacity() * sizeof(size_t) +
                  rows.values.capacity() * sizeof(ImportRow);
    for (const ImportRow& row : rows.values) held += row.capacity() * sizeof(SqlValue);
    return held;
  }

  bool has_room() const {
    return waiting_ == 0 || (waiting_ < kSlots && waiting_bytes_ < kWaitingBytes);
  }
  // Where a thread that found no room starts again: half the room free, so that it wakes once
  // for a run of batches rather than once a batch.
  bool low() const {
    return waiting_ == 0 || (waiting_ <= kSlots / 2 && waiting_bytes_ <= kWaitingBytes / 2);
  }

  void run() {
    while (true) {
      Made made;
      {
        std::unique_lock hold(mutex_);
        if (!has_room()) {
          asleep_ = true;
          room_.wait(hold, [&] { return stop_ || low(); });
          asleep_ = false;
        }
        if (stop_) return;
        if (!spares_.empty()) {
          made.rows = std::move(spares_.back());
          spares_.pop_back();
        }
      }
      try {
        made.got = source_.next_encoded_batch(max_rows_, keep_, made.rows);
      } catch (...) {
        made.thrown = std::current_exception();
      }
      const bool last = made.thrown || !made.got || !*made.got;
      made.held = held_bytes(made.rows);
      {
        std::lock_guard hold(mutex_);
        waiting_bytes_ += made.held;
        slots_[(first_ + waiting_) % kSlots] = std::move(made);
        ++waiting_;
      }
      ready_.notify_one();
      if (last) return;
    }
  }

  EncodingRowSource& source_;
  const size_t max_rows_;
  const std::vector<uint8_t> keep_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a batch waits
  std::condition_variable room_;   // room for another, or stop
  std::array<Made, kSlots> slots_;
  size_t first_ = 0;
  size_t waiting_ = 0;
  size_t waiting_bytes_ = 0;
  std::vector<EncodedRows> spares_;  // room reserved up front: handing one back never allocates
  bool stop_ = false;
  bool asleep_ = false;  // the thread waits for room
  std::thread worker_;   // last: started once the rest is in place
};

// bulk_insert_rows over rows that come encoded, for a table without CHECK, FOREIGN KEY,
// full-text or HNSW indexes: the same row ids, NOT NULL and row-key checks in the same order,
// the same writes and the same first error.
Result<uint64_t, ExecutorError> insert_encoded_rows(DmlContext& dml, const TableMetadata& table,
                                                    const TableIndexes& indexes,
                                                    EncodingRowSource& source) {
  std::vector<uint8_t> keep(table.columns.size(), 0);
  for (const IndexMetadata& index : indexes.btree) {
    for (uint64_t p : index.column_indices) {
      if (p < keep.size()) keep[p] = 1;
    }
  }
  std::vector<size_t> required;  // NOT NULL columns, as validate_row finds them
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].not_null || table.columns[i].primary_key) required.push_back(i);
  }
  TableStorage storage(dml.txn, table);
  storage.track_changes(dml.changes);
  uint64_t stored = 0;
  EncodedRows rows;
  std::vector<RowBatchEntry> inserted;
  ReadAheadBatches batches(source, kBulkBatchRows, keep);
  while (MORVEL_TRY(batches.next(rows))) {
    const size_t n = rows.size();
    size_t refused = 0;  // the next entry of rows.unencodable
    const auto check = [&](size_t i) -> StorageResult<void> {
      const ByteView row = rows.row(i);
      for (size_t c : required) {
        if (row[2 + c / 8] & (1u << (c % 8))) {
          return unexpected(StorageError::NullConstraintViolation{table.columns[c].name});
        }
      }
      return {};
    };
    const auto put = [&](size_t i, uint64_t id, RowBatchEntry& entry) -> StorageResult<void> {
      if (refused < rows.unencodable.size() && rows.unencodable[refused].first == i) {
        return unexpected(std::move(rows.unencodable[refused++].second));
      }
      MORVEL_TRY_VOID(storage.insert_encoded_free(id, rows.row(i)));
      if (!indexes.btree.empty()) std::swap(entry.values, rows.values[i]);
      return {};
    };
    MORVEL_TRY_VOID(store_batch(dml, storage, table, indexes, n, inserted, check, put));
    stored += n;
  }
  return stored;
}

}  // namespace

Result<uint64_t, ExecutorError> bulk_insert_rows(DmlContext& dml, const PlannerCatalog& catalog,
                                                 const TableMetadata& table,
                                                 BulkRowSource& source) {
  const TableIndexes indexes = table_indexes_by_method(catalog, table);
  RowConstraintChecker checker = MORVEL_TRY(RowConstraintChecker::prepare(catalog, table));
  // Rows that nothing reads but the B-tree entries go in as their source encodes them, with
  // values made only for the indexed columns.
  if (auto* encoding = dynamic_cast<EncodingRowSource*>(&source);
      encoding && checker.checks_nothing() && indexes.fts.empty() && indexes.hnsw.empty() &&
      table.columns.size() <= 65535) {
    return insert_encoded_rows(dml, table, indexes, *encoding);
  }
  // The import only adds rows: a parent found once stays, so each distinct key of a batch is
  // looked up once.
  checker.remember_found_keys(true);
  TableStorage storage(dml.txn, table);
  storage.track_changes(dml.changes);
  const size_t width = table.columns.size();
  uint64_t stored = 0;
  std::vector<RowBatchEntry> inserted;
  while (true) {
    auto batch = MORVEL_TRY(source.next_batch(kBulkBatchRows));
    if (!batch) break;
    std::vector<ImportRow>& rows = *batch;
    checker.forget_found_keys();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].size() != width) {
        return unexpected(bulk_row_error("row has " + std::to_string(rows[i].size()) +
                                         " columns, expected " + std::to_string(width)));
      }
      // Earlier rows of the batch count for a self reference; earlier batches are stored.
      MORVEL_TRY_VOID(checker.validate(dml.txn, rows[i], std::span(rows.data(), i)));
    }
    const auto check = [&](size_t i) { return validate_row(table.columns, rows[i]); };
    const auto put = [&](size_t i, uint64_t id, RowBatchEntry& entry) -> StorageResult<void> {
      MORVEL_TRY_VOID(storage.insert_free(id, rows[i]));
      entry.values = std::move(rows[i]);
      return {};
    };
    MORVEL_TRY_VOID(store_batch(dml, storage, table, indexes, rows.size(), inserted, check, put));
    stored += inserted.size();
  }
  return stored;
}

RowGroupStats row_group_statistics(std::span<const ImportRow> rows) {
  RowGroupStats stats;
  stats.row_count = rows.size();
  if (rows.empty()) return stats;
  const size_t n = rows[0].size();
  stats.columns.resize(n);
  for (size_t c = 0; c < n; ++c) {
    ColumnStats& col = stats.columns[c];
    bool seen = false;
    for (const ImportRow& row : rows) {
      ++col.value_count;
      if (row.size() <= c || row[c].is_null()) {
        ++col.null_count;
        continue;
      }
      const SqlValue& v = row[c];
      if (!seen) {
        col.min = v;
        col.max = v;
        seen = true;
        continue;
      }
      if (compare_values(v, col.min) == Ordering::Less) col.min = v;
      if (compare_values(v, col.max) == Ordering::Greater) col.max = v;
    }
  }
  return stats;
}

Result<std::vector<ColumnarColumn>, ExecutorError> columnar_columns_for_table(
    std::span<const ColumnMetadata> columns) {
  std::vector<ColumnarColumn> out;
  out.reserve(columns.size());
  for (const ColumnMetadata& c : columns) {
    ColumnarColumn col{c.name, std::nullopt, LogicalType::int64(), !c.not_null};
    switch (c.data_type.kind()) {
      case Kind::Integer:
      case Kind::BigInt:
      case Kind::Timestamp:
      case Kind::Date:
      case Kind::Time:
        break;
      case Kind::Float:
        col.logical_type = LogicalType::float32();
        break;
      case Kind::Double:
        col.logical_type = LogicalType::float64();
        break;
      case Kind::Boolean:
        col.logical_type = LogicalType::boolean();
        break;
      case Kind::Text:
      case Kind::Blob:
      case Kind::Json:
      case Kind::Array:
      case Kind::Map:
      case Kind::Struct:
        col.logical_type = LogicalType::binary();
        break;
      case Kind::Interval:
        col.logical_type = LogicalType::fixed(16);
        break;
      case Kind::Decimal:
        col.logical_type = LogicalType::fixed(16);
        col.fixed_len = 16;
        break;
      case Kind::Vector: {
        const uint64_t width = 4ull * c.data_type.vector_payload()->dimension;
        // The segment's Fixed slot carries a 16-bit width; a wider one would wrap and leave
        // an unreadable segment.
        if (width > 65535) {
          return unexpected(columnar_error("vector dimension overflow when computing fixed len"));
        }
        col.logical_type = LogicalType::fixed(static_cast<uint16_t>(width));
        col.fixed_len = static_cast<uint32_t>(width);
        break;
      }
      case Kind::Null:
        return unexpected(columnar_error("NULL column type is not supported for columnar storage"));
    }
    out.push_back(std::move(col));
  }
  return out;
}

Result<columnar::ColumnarBatch, ExecutorError> rows_to_columnar_batch(
    std::span<const ColumnarColumn> layout, std::span<const ColumnMetadata> columns,
    std::span<const ImportRow> rows) {
  for (const ImportRow& row : rows) {
    if (row.size() != columns.size()) {
      return unexpected(bulk_row_error("row has " + std::to_string(row.size()) +
                                       " columns, expected " + std::to_string(columns.size())));
    }
  }
  columnar::ColumnarBatch batch;
  std::vector<bool> valid;
  for (size_t j = 0; j < columns.size(); ++j) {
    const ColumnarColumn& col = layout[j];
    batch.schema.push_back(
        columnar::SegmentField{col.name, col.logical_type, col.nullable, col.fixed_len});
    columnar::ColumnData data = MORVEL_TRY(columnar_values(col, columns[j], j, rows, valid));
    batch.columns.push_back(std::move(data));
    bool any_null = false;
    for (bool v : valid) any_null |= !v;
    if (any_null) {
      std::unique_ptr<bool[]> flags(new bool[valid.size()]);
      for (size_t r = 0; r < valid.size(); ++r) flags[r] = valid[r];
      batch.null_bitmaps.push_back(
          columnar::null_bitmap_from_bools(std::span<const bool>(flags.get(), valid.size())));
    } else {
      batch.null_bitmaps.push_back(std::nullopt);
    }
  }
  return batch;
}

Result<uint64_t, ExecutorError> import_columnar_segment(KvTransaction& txn,
                                                        const TableMetadata& table,
                                                        BulkRowSource& source) {
  const std::vector<ColumnarColumn> layout = MORVEL_TRY(columnar_columns_for_table(table.columns));
  const StorageOptions& options = table.storage_options;
  const size_t group = std::max<uint32_t>(options.row_group_size, 1);
  columnar::SegmentWriterOptions writer_options;
  if (options.compression == CompressionType::Zstd) {
    writer_options.compression = columnar::ColumnCompression::zstd(3);
  }
  writer_options.row_group_size = group;
  writer_options.max_row_group_bytes = 16777216;
  columnar::SegmentWriterV2 writer(writer_options);
  std::vector<RowGroupStats> stats;
  uint64_t total = 0;
  while (true) {
    auto batch = MORVEL_TRY(source.next_batch(group));
    if (!batch) break;
    if (batch->empty()) continue;
    for (const ImportRow& row : *batch) {
      for (size_t c = 0; c < row.size() && c < table.columns.size(); ++c) {
        // The row road refuses these in the storage's row check; the columnar road must too.
        if (row[c].is_null() && (table.columns[c].not_null || table.columns[c].primary_key)) {
          return unexpected(ExecutorError(ConstraintViolation::NotNull{table.columns[c].name}));
        }
      }
    }
    stats.push_back(row_group_statistics(*batch));
    columnar::ColumnarBatch columns =
        MORVEL_TRY(rows_to_columnar_batch(layout, table.columns, *batch));
    writer.push_batch(std::move(columns));
    total += batch->size();
  }
  if (total == 0) return 0;
  auto segment = std::move(writer).write();
  if (!segment) return unexpected(columnar_error(segment.error().message()));
  MORVEL_TRY_VOID(store_columnar_segment(txn, table.table_id, std::move(*segment), std::move(stats),
                                         options.row_id_mode == RowIdMode::Direct));
  return total;
}

}  // namespace morvel::sql
