#include "sql/executor/select/row_table_scan.h"

#include <optional>
#include <set>

#include "common/calendar.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/row_lists.h"
#include "sql/executor/select/scan_filter.h"
#include "sql/executor/select/scan_request.h"
#include "sql/storage/row_decode_kinds.h"
#include "sql/storage/table_storage.h"

namespace morvel::sql {
namespace {

class RowTableScan final : public RowIterator {
 public:
  RowTableScan(KvTransaction& txn, const TableMetadata& table, std::vector<uint8_t> wanted,
               std::optional<TypedExpr> predicate = std::nullopt, RowIdSpan span = {})
      : txn_(txn), table_(table), wanted_(std::move(wanted)), span_(span) {
    kinds_ = row_decode_kinds(table_.columns);
    plan_ = RowDecodePlan(wanted_, kinds_);
    if (predicate) {
      predicate_ = std::make_unique<TypedExpr>(std::move(*predicate));
      prepared_.emplace(*predicate_);
      plan_two_passes();
    }
  }

  bool set_gate(RowGate& gate) override {
    if (scan_ || finished_ || gate_) return false;
    for (size_t c : gate.gate_columns()) {
      if (c >= table_.columns.size()) return false;
    }
    gate_ = &gate;
    plan_two_passes();
    return true;
  }

  Result<std::optional<Row>, ExecutorError> next_row() override { return next_row_through_into(); }

  // Decodes straight into `row`, reusing its storage, and into it again for every row the
  // predicate drops.
  Result<bool, ExecutorError> next_row_into(Row& row) override { return pull_into(row); }

  // The rows of repeated next_row_into calls, the scan's loop entered once per batch rather than
  // through a call per row.
  Result<size_t, ExecutorError> next_rows_into(std::span<Row> rows) override {
    size_t filled = 0;
    while (filled < rows.size()) {
      Result<bool, ExecutorError> got = pull_into(rows[filled]);
      if (!got) return unexpected(std::move(got).error());
      if (!*got) break;
      ++filled;
    }
    return filled;
  }

  bool open_batches(std::span<const uint64_t> columns) override {
    if (scan_ || finished_ || gate_ || batching_) return false;
    std::vector<uint8_t> seen(table_.columns.size(), 0);
    for (uint64_t c : columns) {
      if (c >= table_.columns.size() || seen[c] != 0) return false;
      if (!wanted_.empty() && wanted_[c] == 0) return false;
      seen[c] = 1;
    }
    batch_columns_.assign(columns.begin(), columns.end());
    batch_kinds_.clear();
    for (uint64_t c : batch_columns_) {
      batch_kinds_.push_back(batch_value_kind(table_.columns[c].data_type));
    }
    if (predicate_) raw_filter_ = RawRowFilter::compile(*predicate_, table_.columns);
    batching_ = true;
    return true;
  }

  // The rows of pull_into, stored column by column. A row of the usual shape (NULLs allowed) is
  // read from its bytes straight into the vectors, and the pushed filter, when it has a raw form,
  // is told from them too; any other row (values of other kinds, damage, a filter only the prepared
  // expression can tell) takes the row path's reader and predicate. An error met after some
  // rows of the batch is kept for the next call, so the rows before it come out first.
  Result<bool, ExecutorError> next_batch(ColumnBatch& batch) override {
    if (pending_) {
      ExecutorError e = std::move(*pending_);
      pending_.reset();
      return unexpected(std::move(e));
    }
    batch.rows = 0;
    batch.selected = false;
    batch.selection.clear();
    batch.vectors.resize(batch_columns_.size());
    for (size_t j = 0; j < batch_columns_.size(); ++j) {
      reset_batch_vector(batch.vectors[j], batch_columns_[j], batch_kinds_[j], kColumnBatchRows);
    }
    batch.row_ids.resize(kColumnBatchRows);
    if (error_ || finished_ || !plan_.has_steps()) return rows_into_batch(batch);
    if (!scan_) {
      TableStorage storage(txn_, table_);
      auto opened = storage.scan_rows(span_.first, span_.last);
      if (!opened) return batch_failed(batch, 0, ExecutorError(std::move(opened).error()));
      scan_.emplace(std::move(*opened));
      statement_time_ = prepared_ ? current_statement_time() : int64_t{0};
    }
    const bool raw_filter = !prepared_ || raw_filter_;
    // Rows are told a chunk at a time; a row not of the usual shape, and a row the raw filter
    // cannot tell, goes through one_row in its place among them.
    const bool chunks = raw_filter;
    ByteView bytes;
    size_t n = 0;
    while (n < kColumnBatchRows) {
      if (chunks) {
        const size_t m =
            scan_->next_rows(chunk_.ids, chunk_.rows, std::min(kChunkRows, kColumnBatchRows - n));
        if (m > 0) {
          auto told = rows_chunk(batch, n, m);
          if (!told) return batch_failed(batch, n, std::move(told).error());
          continue;
        }
      }
      auto id = scan_->next_bytes(bytes);
      if (!id) return batch_failed(batch, n, ExecutorError(std::move(id).error()));
      if (!*id) {
        finish();
        break;
      }
      auto one = one_row(batch, n, **id, bytes, raw_filter);
      if (!one) return batch_failed(batch, n, std::move(one).error());
    }
    batch.rows = n;
    return n > 0;
  }

  // Row `id` of `bytes` into the batch at n (n then counts it) unless the filter drops it: a
  // usual row read from its bytes, with the raw filter when `raw_filter` (the scan's), any other
  // row through the row path's reader and predicate.
  Result<void, ExecutorError> one_row(ColumnBatch& batch, size_t& n, uint64_t id, ByteView bytes,
                                      bool raw_filter) {
    uint32_t located[64];
    const uint32_t* const at = plan_.fixed() ? plan_.fixed_offsets().data() : located;
    const uint32_t* row_at = nullptr;
    if (raw_filter) {
      if (plan_.locate_usual(bytes, located)) {
        row_at = at;
      } else if (plan_.locate_with_nulls(bytes, located)) {
        row_at = located;
      }
    }
    if (row_at) {
      const uint8_t* const row = bytes.data();
      int keep = 1;
      if (raw_filter_) keep = raw_filter_->keeps(row, row_at);
      if (keep == 0) return {};
      if (keep > 0) {
        store_usual(batch, n, row, row_at);
        batch.row_ids[n++] = id;
        return {};
      }
    }
    // The row path's reader and predicate.
    auto decoded = plan_.decode_into(bytes, scratch_.values);
    if (!decoded) return unexpected(ExecutorError(std::move(decoded).error()));
    if (prepared_) {
      int quick = prepared_->quick_keeps(scratch_.values);
      if (quick < 0) {
        auto keep = prepared_->evaluate_keeps(RowContext{scratch_.values, statement_time_});
        if (!keep) return unexpected(std::move(keep).error());
        quick = *keep ? 1 : 0;
      }
      if (quick == 0) return {};
    }
    for (size_t j = 0; j < batch_columns_.size(); ++j) {
      store_batch_value(batch.vectors[j], n, scratch_.values[batch_columns_[j]]);
    }
    batch.row_ids[n++] = id;
    return {};
  }

  // The m rows in chunk_ into the batch at n, as m calls of one_row would put them: the rows of
  // the usual shape are checked (a fixed layout's 16 bytes at a time, another's located row by
  // row), filtered and stored a column at a time, the others (and rows the raw filter leaves to
  // the evaluator) go through one_row in their place. On an error, n counts the rows stored
  // before the failing one.
  Result<void, ExecutorError> rows_chunk(ColumnBatch& batch, size_t& n, size_t m) {
    ChunkRows& c = chunk_;
    size_t usual = 0;
    const uint32_t* offsets = plan_.fixed_offsets().data();
    size_t stride = 0;
    if (plan_.fixed()) {
      plan_.fixed_shapes(c.rows, m, c.usual);
      for (size_t i = 0; i < m; ++i) {
        c.usual_rows[usual] = c.rows[i].data();
        c.usual_at[usual] = static_cast<uint16_t>(i);
        usual += c.usual[i];
      }
    } else {
      // Each usual row's offsets in its place among the usual rows; a row that is not usual
      // leaves its partial offsets to the next.
      stride = kinds_.size();
      if (located_.size() < kChunkRows * stride) located_.resize(kChunkRows * stride);
      for (size_t i = 0; i < m; ++i) {
        c.usual_rows[usual] = c.rows[i].data();
        c.usual_at[usual] = static_cast<uint16_t>(i);
        usual += plan_.locate_usual(c.rows[i], located_.data() + usual * stride);
      }
      offsets = located_.data();
    }
    if (raw_filter_) {
      raw_filter_->keeps_rows(c.usual_rows, usual, offsets, stride, c.keep, filter_scratch_);
    } else {
      std::fill(c.keep, c.keep + usual, int8_t{1});
    }
    size_t kept = 0;
    if (usual == m) {
      bool told = true;
      for (size_t k = 0; k < m; ++k) {
        c.kept[kept] = static_cast<uint16_t>(k);
        kept += c.keep[k] == 1;
        told &= c.keep[k] >= 0;
      }
      if (told) {
        store_usual_rows(batch, n, kept, offsets, stride);
        return {};
      }
      kept = 0;
    }
    size_t k = 0;
    for (size_t i = 0; i < m; ++i) {
      if (k < usual && c.usual_at[k] == i) {
        const int8_t keep = c.keep[k++];
        if (keep == 1) {
          c.kept[kept++] = static_cast<uint16_t>(k - 1);
          continue;
        }
        if (keep == 0) continue;
      }
      store_usual_rows(batch, n, kept, offsets, stride);
      kept = 0;
      MORVEL_TRY_VOID(one_row(batch, n, c.ids[i], c.rows[i], true));
    }
    store_usual_rows(batch, n, kept, offsets, stride);
    return {};
  }

  // The chunk's usual rows c.kept[0 .. count) into the batch at n, column by column; usual row
  // k's column c at offsets[k * stride + c] (stride 0: every row's at offsets[c]).
  void store_usual_rows(ColumnBatch& batch, size_t& n, size_t count, const uint32_t* offsets,
                        size_t stride) {
    if (count == 0) return;
    const ChunkRows& c = chunk_;
    for (size_t q = 0; q < count; ++q) batch.row_ids[n + q] = c.ids[c.usual_at[c.kept[q]]];
    for (size_t j = 0; j < batch_columns_.size(); ++j) {
      BatchVector& v = batch.vectors[j];
      const uint32_t* const column = offsets + batch_columns_[j];
      const auto at = [&](size_t q) {
        return c.usual_rows[c.kept[q]] + column[c.kept[q] * stride];
      };
      std::fill(v.state.begin() + n, v.state.begin() + n + count, kBatchValue);
      switch (batch_kinds_[j]) {
        case SqlValueKind::Integer:
          for (size_t q = 0; q < count; ++q) v.ints[n + q] = load_le<int32_t>(at(q));
          break;
        case SqlValueKind::BigInt:
          for (size_t q = 0; q < count; ++q) v.ints[n + q] = load_le<int64_t>(at(q));
          break;
        case SqlValueKind::Double:
          for (size_t q = 0; q < count; ++q) {
            const uint64_t bits = load_le<uint64_t>(at(q));
            __builtin_memcpy(&v.doubles[n + q], &bits, sizeof bits);
          }
          break;
        default:
          // A text (never in a fixed layout), checked by locate_usual.
          for (size_t q = 0; q < count; ++q) store_text(v, n + q, at(q));
          break;
      }
    }
    n += count;
  }

  // A usual row's text at `p` (its length word) into row n of `v`, reusing the text held there.
  [[gnu::always_inline]] static void store_text(BatchVector& v, size_t n, const uint8_t* p) {
    const uint32_t len = load_le<uint32_t>(p);
    const std::string_view text(reinterpret_cast<const char*>(p + 4), len);
    if (auto* t = v.values[n].get_if<SqlValueKind::Text>()) {
      t->assign(text);
    } else {
      v.values[n] = SqlValue::text(std::string(text));
    }
  }

  // Row n of the batch from a usual row's payloads (offset 0: NULL).
  [[gnu::always_inline]] void store_usual(ColumnBatch& batch, size_t n, const uint8_t* row,
                                          const uint32_t* at) {
    for (size_t j = 0; j < batch_columns_.size(); ++j) {
      BatchVector& v = batch.vectors[j];
      const uint32_t offset = at[batch_columns_[j]];
      if (offset == 0) [[unlikely]] {
        v.state[n] = kBatchNull;
        if (v.kind == BatchVectorKind::Values) v.values[n] = SqlValue::null();
        continue;
      }
      const uint8_t* const p = row + offset;
      v.state[n] = kBatchValue;
      switch (batch_kinds_[j]) {
        case SqlValueKind::Integer:
          v.ints[n] = load_le<int32_t>(p);
          break;
        case SqlValueKind::BigInt:
          v.ints[n] = load_le<int64_t>(p);
          break;
        case SqlValueKind::Double: {
          const uint64_t bits = load_le<uint64_t>(p);
          __builtin_memcpy(&v.doubles[n], &bits, sizeof bits);
          break;
        }
        default:
          // A text, checked by locate_usual.
          store_text(v, n, p);
          break;
      }
    }
  }

  // Ends the batch at row n with `e`: handed out now when no row precedes it, else on the next
  // call. Either way the scan is over.
  Result<bool, ExecutorError> batch_failed(ColumnBatch& batch, size_t n, ExecutorError e) {
    finish();
    error_.reset();
    batch.rows = n;
    if (n == 0) return unexpected(std::move(e));
    pending_ = std::move(e);
    return true;
  }

  // The batch from pull_into's rows, for plans that read every row with the general reader.
  Result<bool, ExecutorError> rows_into_batch(ColumnBatch& batch) {
    size_t n = 0;
    while (n < kColumnBatchRows) {
      Result<bool, ExecutorError> got = pull_into(scratch_);
      if (!got) return batch_failed(batch, n, std::move(got).error());
      if (!*got) break;
      for (size_t j = 0; j < batch_columns_.size(); ++j) {
        store_batch_value(batch.vectors[j], n, scratch_.values[batch_columns_[j]]);
      }
      batch.row_ids[n++] = scratch_.row_id;
    }
    batch.rows = n;
    return n > 0;
  }

  [[gnu::always_inline]] Result<bool, ExecutorError> pull_into(Row& row) {
    if (error_) return unexpected(std::move(*error_));
    if (finished_) return false;
    if (!scan_) {
      TableStorage storage(txn_, table_);
      auto opened = storage.scan_rows(span_.first, span_.last);
      if (!opened) return fail(ExecutorError(std::move(opened).error()));
      scan_.emplace(std::move(*opened));
      // One time for the whole scan, as the statement has one.
      statement_time_ = prepared_ ? current_statement_time() : int64_t{0};
    }
    if (!second_pass_.empty() && !one_pass_) return next_in_two_passes(row);
    ByteView bytes;
    while (true) {
      int quick = 1;
      auto id = next_scanned(row.values, plan_, bytes, quick);
      // A scan error ends the scan.
      if (!id) return fail(ExecutorError(std::move(id).error()));
      if (!*id) {
        finish();
        return false;
      }
      row.row_id = **id;
      if (prepared_) {
        if (quick < 0) {
          // An evaluation error is this pull's; the next pull goes on after the row.
          auto keep = prepared_->evaluate_keeps(RowContext{row.values, statement_time_});
          if (!keep) return unexpected(std::move(keep).error());
          if (!*keep) continue;
        }
      }
      if (!gate_ || gate_->admits(row.values)) return kept_row();
    }
  }

  // With the columns the predicate and the gate read decoded first (the rest only checked), the
  // other columns are decoded for the rows both keep alone; the rows and errors are those of one
  // full pass.
  Result<bool, ExecutorError> next_in_two_passes(Row& row) {
    ByteView bytes;
    while (true) {
      int quick = 1;
      auto id = next_scanned(row.values, first_plan_, bytes, quick);
      if (!id) return fail(ExecutorError(std::move(id).error()));
      if (!*id) {
        finish();
        return false;
      }
      row.row_id = **id;
      if (prepared_) {
        if (quick < 0) {
          auto keep = prepared_->evaluate_keeps(RowContext{row.values, statement_time_});
          if (!keep) return unexpected(std::move(keep).error());
          if (!*keep) continue;
        }
      }
      if (gate_ && !gate_->admits(row.values)) continue;
      auto rest = second_plan_.decode_into(bytes, row.values);
      if (!rest) return fail(ExecutorError(std::move(rest).error()));
      return kept_row();
    }
  }
  const std::vector<ColumnMetadata>& schema() const override { return table_.columns; }

 private:
  // The next row the predicate's quick check does not drop, read through `plan`; `quick` is
  // that check's answer for it (1 without a predicate).
  [[gnu::always_inline]] StorageResult<std::optional<uint64_t>> next_scanned(
      std::vector<SqlValue>& values, const RowDecodePlan& plan, ByteView& bytes, int& quick) {
    if (!prepared_) return scan_->next_stop_into(values, plan, bytes, StopAlways{window_seen_});
    return scan_->next_stop_into(values, plan, bytes,
                                 StopUnlessDropped{*prepared_, quick, window_seen_});
  }
  struct StopAlways {
    uint32_t& seen;
    [[gnu::always_inline]] bool operator()(const std::vector<SqlValue>&) const {
      ++seen;
      return true;
    }
  };
  struct StopUnlessDropped {
    const PreparedExpr& prepared;
    int& quick;
    uint32_t& seen;
    [[gnu::always_inline]] bool operator()(const std::vector<SqlValue>& v) const {
      ++seen;
      quick = prepared.quick_keeps(v);
      return quick != 0;
    }
  };

  // Counts a row handed out and, with two passes planned, picks the passes for the next rows:
  // one pass decoding every wanted column when most rows read lately were kept (the second
  // pass would walk nearly every row again), else two. Both hand out the same rows, values and
  // errors: the first pass checks every wanted column that it does not decode.
  bool kept_row() {
    ++window_kept_;
    if (window_seen_ >= kPassWindow) {
      one_pass_ = !second_pass_.empty() && window_kept_ * 4 > window_seen_ * 3;
      window_seen_ = 0;
      window_kept_ = 0;
    }
    return true;
  }

  unexpected<ExecutorError> fail(ExecutorError e) {
    finish();
    error_ = e;
    return unexpected(std::move(e));
  }
  // Releases the store's scan as soon as it is done with.
  void finish() {
    finished_ = true;
    scan_.reset();
  }

  // The masks of the two passes, when the predicate and the gate read fewer of the decoded
  // columns than the rows carry out (both empty otherwise).
  void plan_two_passes() {
    std::set<uint64_t> read;
    if (predicate_) collect_column_refs(*predicate_, read);
    if (gate_) read.insert(gate_->gate_columns().begin(), gate_->gate_columns().end());
    const size_t width = table_.columns.size();
    std::vector<uint8_t> first(width), second(width);
    bool deferred = false;
    for (size_t i = 0; i < width; ++i) {
      const bool wanted = wanted_.empty() || wanted_[i] != 0;
      const bool first_read = read.contains(i);
      first[i] = !wanted ? kColumnSkip : first_read ? kColumnDecode : kColumnCheck;
      second[i] = wanted && !first_read ? kColumnDecode : kColumnKeep;
      deferred = deferred || (wanted && !first_read);
    }
    first_pass_.clear();
    second_pass_.clear();
    // Rows of fixed-width columns decode every wanted column for little more than checking it.
    if (!deferred || plan_.fixed()) return;
    first_pass_ = std::move(first);
    second_pass_ = std::move(second);
    first_plan_ = RowDecodePlan(first_pass_, kinds_);
    second_plan_ = RowDecodePlan(second_pass_, kinds_);
  }

  // The kind of the non-NULL values a column of type `t` holds, for its batch vector (a text
  // column's vector holds values).
  static SqlValueKind batch_value_kind(const ResolvedType& t) {
    if (t.kind() == ResolvedType::Kind::Boolean) return SqlValueKind::Boolean;
    return row_decode_kind(t);
  }

  KvTransaction& txn_;
  TableMetadata table_;
  std::vector<uint8_t> wanted_;
  RowIdSpan span_;
  std::unique_ptr<TypedExpr> predicate_;  // boxed so the prepared form's borrow stays valid
  std::optional<PreparedExpr> prepared_;
  std::vector<uint8_t> first_pass_, second_pass_;
  std::vector<SqlValueKind> kinds_;                // the columns' value kinds
  RowDecodePlan plan_, first_plan_, second_plan_;  // for wanted_, first_pass_, second_pass_
  std::optional<TableScanIterator> scan_;
  std::optional<ExecutorError> error_;  // a scan error, returned again on every later pull
  RowGate* gate_ = nullptr;
  int64_t statement_time_ = 0;  // the predicate's, read when the scan opens
  // Rows decoded and handed out since the passes were last picked (kept_row).
  static constexpr uint32_t kPassWindow = 1024;
  uint32_t window_seen_ = 0, window_kept_ = 0;
  bool one_pass_ = false;
  bool finished_ = false;
  // Batches: the columns asked and their values' kinds, the row pulled, a deferred error.
  bool batching_ = false;
  std::vector<uint64_t> batch_columns_;
  std::vector<SqlValueKind> batch_kinds_;
  Row scratch_;
  std::optional<ExecutorError> pending_;
  std::optional<RawRowFilter> raw_filter_;  // the predicate read from a usual row's bytes
  // A chunk of rows taken from the store at once (rows_chunk): their ids and bytes, which are
  // of the usual shape, those rows' bytes and positions, the filter's answers for them, the
  // positions among them of the rows kept.
  static constexpr size_t kChunkRows = 256;
  struct ChunkRows {
    uint64_t ids[kChunkRows];
    ByteView rows[kChunkRows];
    uint8_t usual[kChunkRows];
    const uint8_t* usual_rows[kChunkRows];
    uint16_t usual_at[kChunkRows];
    int8_t keep[kChunkRows];
    uint16_t kept[kChunkRows];
  };
  ChunkRows chunk_;
  std::vector<uint32_t> located_;  // the chunk's usual rows' offsets, for a layout with a text
  std::vector<uint8_t> filter_scratch_;
};

std::vector<uint8_t> wanted_mask(const TableMetadata& table,
                                 const std::optional<std::vector<uint64_t>>& columns) {
  std::vector<uint8_t> wanted;
  if (columns) {
    // Positions past the table's columns (values a row holds beyond them) stay decoded.
    wanted.assign(table.columns.size(), 0);
    for (uint64_t c : *columns) {
      if (c < wanted.size()) wanted[c] = 1;
    }
    // An empty mask means every column; a table of no columns has nothing to skip.
  }
  return wanted;
}

}  // namespace

std::unique_ptr<RowIterator> open_row_table_scan(KvTransaction& txn, const TableMetadata& table,
                                                 std::optional<std::vector<uint64_t>> columns) {
  return std::make_unique<RowTableScan>(txn, table, wanted_mask(table, columns));
}

std::unique_ptr<RowIterator> open_filtered_row_table_scan(
    KvTransaction& txn, const TableMetadata& table, std::optional<std::vector<uint64_t>> columns,
    TypedExpr predicate, RowIdSpan span) {
  return std::make_unique<RowTableScan>(txn, table, wanted_mask(table, columns),
                                        std::move(predicate), span);
}

Result<uint64_t, ExecutorError> count_row_table_rows(KvTransaction& txn,
                                                     const TableMetadata& table) {
  TableStorage storage(txn, table);
  TableScanIterator scan = MORVEL_TRY(storage.scan_rows(0, std::nullopt));
  const std::vector<uint8_t> wanted = wanted_mask(table, std::vector<uint64_t>{});
  const RowDecodePlan plan(wanted, row_decode_kinds(table.columns));
  std::vector<SqlValue> values;
  ByteView bytes;
  uint64_t n = 0;
  while (true) {
    std::optional<uint64_t> id = MORVEL_TRY(scan.next_into(values, plan, bytes));
    if (!id) return n;
    ++n;
  }
}

Result<std::vector<Row>, ExecutorError> scan_row_table(KvTransaction& txn,
                                                       const TableMetadata& table) {
  return collect_rows(open_row_table_scan(txn, table));
}

}  // namespace morvel::sql
