#include "sql/executor/query/sorted_rows.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "common/calendar.h"
#include "common/endian.h"
#include "core/sql/spill/sort_run_file.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/keyed_row_order.h"
#include "sql/executor/query/value_size.h"
#include "sql/values/row_codec.h"

namespace morvel::sql {

uint64_t keyed_row_bytes(const KeyedRow& row) {
  uint64_t n = sizeof(KeyedRow) + (row.row.values.size() + row.keys.size()) * sizeof(SqlValue);
  for (const SqlValue& v : row.row.values) n += estimate_value_bytes(v);
  for (const SqlValue& v : row.keys) n += estimate_value_bytes(v);
  return n;
}

// Rows held as their run records (row word, key length, row length, key bytes, row bytes; the
// row codec's bytes) back to back in blocks that never move, one pointer per row, and the first
// key's prefix beside it. A buffered row takes a few dozen bytes instead of a value per column,
// buffering it allocates nothing of its own, a run is written by copying the bytes, and the
// sorted output decodes each row into the caller's. A row whose values the codec refuses (beyond
// a reader limit) is held as values instead, and a run that would store it fails as the codec
// does.
class SortBuffer final : public SortKeySource, public RunRows {
 public:
  explicit SortBuffer(size_t block_bytes) : block_bytes_(block_bytes) {}

  size_t size() const { return records_.size(); }

  void add(ByteView key, ByteView row, uint64_t row_id, const SortPrefix& prefix) {
    uint8_t* at = allocate(kHeader + key.size() + row.size());
    store_le<uint64_t>(at, row_id);
    store_le<uint32_t>(at + 8, static_cast<uint32_t>(key.size()));
    store_le<uint32_t>(at + 12, static_cast<uint32_t>(row.size()));
    std::copy(key.begin(), key.end(), at + kHeader);
    std::copy(row.begin(), row.end(), at + kHeader + key.size());
    records_.push_back(at);
    slots_.push_back(Slot{prefix.lo, static_cast<uint16_t>(prefix.hi >> 48), prefix.exact, 0});
  }
  // Takes `row`'s values and `keys` as they are.
  void add_values(Row& row, std::vector<SqlValue>& keys, const SortPrefix& prefix) {
    held_.push_back(KeyedRow{Row{std::move(row.values), row.row_id}, std::move(keys)});
    row.values = {};
    keys = {};
    records_.push_back(nullptr);
    slots_.push_back(Slot{prefix.lo, static_cast<uint16_t>(prefix.hi >> 48), prefix.exact,
                          static_cast<uint32_t>(held_.size() - 1)});
  }

  // The bytes row i is counted at.
  uint64_t row_bytes(uint32_t i) const {
    const uint8_t* r = records_[i];
    return sizeof(uint8_t*) + sizeof(Slot) +
           (r ? kHeader + key_len(r) + row_len(r) : keyed_row_bytes(held_[slots_[i].held]));
  }
  // The bytes held beyond the rows: capacity not yet used.
  uint64_t slack_bytes() const {
    return (block_cap_ - block_used_) + (records_.capacity() - records_.size()) * sizeof(uint8_t*) +
           (slots_.capacity() - slots_.size()) * sizeof(Slot) +
           (out_.capacity() - out_.size()) * sizeof(uint8_t*);
  }

  // Keeps only rows[order[0..n)], in that order.
  void keep(std::span<const uint32_t> order) {
    SortBuffer kept(block_bytes_);
    kept.records_.reserve(order.size());
    kept.slots_.reserve(order.size());
    for (uint32_t i : order) {
      const uint8_t* r = records_[i];
      if (r) {
        kept.add(key_of(r), row_of(r), load_le<uint64_t>(r), prefix(i));
      } else {
        KeyedRow& h = held_[slots_[i].held];
        kept.add_values(h.row, h.keys, prefix(i));
      }
    }
    *this = std::move(kept);
  }

  // Fixes the order the rows are handed out in; the per-row lists of the sort go.
  void set_output(std::span<const uint32_t> order) {
    out_.resize(order.size());
    for (size_t k = 0; k < order.size(); ++k) out_[k] = records_[order[k]];
    if (!held_.empty()) {
      out_held_.resize(order.size());
      for (size_t k = 0; k < order.size(); ++k) out_held_[k] = slots_[order[k]].held;
    }
    records_ = {};
    slots_ = {};
  }
  size_t output_size() const { return out_.size(); }
  // Output row k will be read soon.
  void prefetch_output(size_t k) const { __builtin_prefetch(out_[k]); }
  // Output row k into `row`, whose storage is reused.
  Result<void, ExecutorError> output_into(size_t k, Row& row) {
    const uint8_t* r = out_[k];
    if (!r) {
      Row& held = held_[out_held_[k]].row;
      row.values.assign(std::make_move_iterator(held.values.begin()),
                        std::make_move_iterator(held.values.end()));
      row.row_id = held.row_id;
      return {};
    }
    auto decoded = decode_row_columns_into(row_of(r), {}, row.values);
    if (!decoded) return unexpected(ExecutorError(decoded.error()));
    row.row_id = load_le<uint64_t>(r);
    return {};
  }

  SortPrefix prefix(uint32_t i) const override {
    const Slot& s = slots_[i];
    return SortPrefix{uint64_t{s.hi} << 48, s.lo, s.exact};
  }
  std::span<const SqlValue> keys(uint32_t i, std::vector<SqlValue>& scratch) const override {
    const uint8_t* r = records_[i];
    if (!r) return held_[slots_[i].held].keys;
    // The codec wrote these bytes here, in memory, and reads back all it writes: a failure is a
    // broken buffer, never an input fault.
    if (!decode_row_columns_into(key_of(r), {}, scratch)) std::abort();
    return scratch;
  }
  uint64_t row_word(uint32_t i) const override {
    const uint8_t* r = records_[i];
    return r ? load_le<uint64_t>(r) : held_[slots_[i].held].row.row_id;
  }
  StorageResult<std::pair<ByteView, ByteView>> record(uint32_t i, Bytes& key,
                                                      Bytes& row) const override {
    const uint8_t* r = records_[i];
    if (r) return std::pair{key_of(r), row_of(r)};
    const KeyedRow& h = held_[slots_[i].held];
    MORVEL_TRY_VOID(encode_row_into(h.keys, key));
    MORVEL_TRY_VOID(encode_row_into(h.row.values, row));
    return std::pair{ByteView(key), ByteView(row)};
  }

 private:
  static constexpr size_t kHeader = 16;
  struct Slot {
    uint64_t lo;
    uint16_t hi;
    bool exact;
    uint32_t held;  // a row held as values: its place in held_
  };

  static uint32_t key_len(const uint8_t* r) { return load_le<uint32_t>(r + 8); }
  static uint32_t row_len(const uint8_t* r) { return load_le<uint32_t>(r + 12); }
  static ByteView key_of(const uint8_t* r) { return ByteView(r + kHeader, key_len(r)); }
  static ByteView row_of(const uint8_t* r) {
    return ByteView(r + kHeader + key_len(r), row_len(r));
  }

  uint8_t* allocate(size_t n) {
    if (block_cap_ - block_used_ < n) {
      const size_t next = std::max(n, block_bytes_);
      blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(next));
      block_cap_ = next;
      block_used_ = 0;
    }
    uint8_t* at = blocks_.back().get() + block_used_;
    block_used_ += n;
    return at;
  }

  size_t block_bytes_ = 0;
  std::vector<const uint8_t*> records_;  // none for a row held as values
  std::vector<Slot> slots_;
  std::vector<KeyedRow> held_;
  std::vector<const uint8_t*> out_;  // the records in output order
  std::vector<uint32_t> out_held_;   // and where held rows are, when there are any
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t block_cap_ = 0;   // bytes of the last block
  size_t block_used_ = 0;  // of them taken
};

// Buffers rows with their keys, spilling the buffer as a run whenever it passes the limit. A
// bounded sort whose keys are plain columns is also the gate of its input: the rows it would
// drop on their keys need not be decoded further.
class SortedRows::Builder final : public RowGate {
 public:
  Builder(std::span<const SortExpr> sort_exprs, const SortOptions& options,
          std::optional<uint64_t> first_rows, bool with_ties)
      : specs_(sort_key_specs(sort_exprs)),
        options_(options),
        first_rows_(first_rows),
        with_ties_(with_ties),
        statement_time_(current_statement_time()) {
    prepared_.reserve(sort_exprs.size());
    for (const SortExpr& s : sort_exprs) prepared_.emplace_back(s.expr);
    // Keys that are plain columns are read from the rows themselves, never evaluated.
    for (const SortExpr& s : sort_exprs) {
      const auto* ref = s.expr.as<TypedExprKind::ColumnRef>();
      if (!ref) {
        key_columns_.clear();
        break;
      }
      key_columns_.push_back(static_cast<size_t>(ref->column_index));
      min_width_ = std::max(min_width_, key_columns_.back() + 1);
    }
    // Unused block capacity counts against the limit: keep it to a sixteenth of it.
    block_bytes_ = static_cast<size_t>(
        std::clamp<uint64_t>(options_.memory_limit / 16, 4096, uint64_t{1} << 20));
    buffer_ = new_buffer();
  }

  // Whether the input can drop rows on their key columns alone, as add would.
  bool gates() const { return first_rows_.has_value() && !key_columns_.empty(); }
  std::span<const size_t> gate_columns() const override { return key_columns_; }
  // add's test of a row against the cutoff, on its key columns (no key is evaluated).
  bool admits(std::span<const SqlValue> values) override {
    if (*first_rows_ == 0) return false;
    if (!cutoff_ || values.size() < min_width_) return true;
    const auto key = [&](size_t k) -> const SqlValue& { return values[key_columns_[k]]; };
    const Ordering o = compare_to_cutoff(sort_prefix(key(0), specs_[0]), key);
    return o == Ordering::Less || (o == Ordering::Equal && with_ties_);
  }

  // Reads `row` (its values stay where they are, so the row keeps its storage).
  Result<void, ExecutorError> add(Row& row) {
    const bool by_columns = !key_columns_.empty() && row.values.size() >= min_width_;
    if (!by_columns) {
      // The keys go to a reused list first: a row a bounded sort drops costs no allocation.
      // (A row too short for a key column fails here as the evaluation does.)
      keys_.clear();
      keys_.reserve(prepared_.size());
      const RowContext ctx{row.values, statement_time_};
      for (const PreparedExpr& p : prepared_) {
        auto v = p.evaluate(ctx);
        if (!v) return unexpected(std::move(v.error()));
        keys_.push_back(std::move(*v));
      }
    }
    const auto key = [&](size_t k) -> const SqlValue& {
      return by_columns ? row.values[key_columns_[k]] : keys_[k];
    };
    const SortPrefix prefix = specs_.empty() ? SortPrefix{} : sort_prefix(key(0), specs_[0]);
    if (first_rows_) {
      // Every key is still evaluated, so a bounded sort fails exactly where the full one does.
      if (*first_rows_ == 0) return {};
      // At least first_rows_ earlier rows sort at or before the cutoff, so a later row that does
      // not sort strictly before it can never be among the first rows (nor, when it sorts after
      // it, among their ties).
      if (cutoff_) {
        const Ordering o = compare_to_cutoff(prefix, key);
        if (o == Ordering::Greater || (o == Ordering::Equal && !with_ties_)) return {};
      }
    }
    if (by_columns) {
      keys_.resize(key_columns_.size());
      for (size_t k = 0; k < key_columns_.size(); ++k) keys_[k] = row.values[key_columns_[k]];
    }
    if (encode_row_into(keys_, key_bytes_) && encode_row_into(row.values, row_bytes_scratch_)) {
      buffer_->add(key_bytes_, row_bytes_scratch_, row.row_id, prefix);
    } else {
      buffer_->add_values(row, keys_, prefix);
    }
    row_bytes_ += buffer_->row_bytes(static_cast<uint32_t>(buffer_->size() - 1));
    // Ties may keep more than first_rows_ rows, so the slack counts from what the last trim kept.
    const uint64_t kept = first_rows_ ? std::max<uint64_t>(*first_rows_, kept_) : 0;
    const size_t n = buffer_->size();
    if (first_rows_ && n > kept && n - kept >= std::max<uint64_t>(*first_rows_, kMinTrimSlack)) {
      trim();
    }
    uint64_t used = row_bytes_ + buffer_->slack_bytes();
    if (used > options_.memory_limit && first_rows_ && buffer_->size() > kept) {
      trim();
      used = row_bytes_ + buffer_->slack_bytes();
    }
    if (used > options_.memory_limit) {
      if (!options_.spill.spill_dir) {
        return unexpected(
            sort_spill_error(CoreError::MemoryLimitExceeded{options_.memory_limit, used}));
      }
      MORVEL_TRY_VOID(spill());
    }
    return {};
  }

  Result<void, ExecutorError> finish(SortedRows& out) {
    if (!runs_.empty()) {
      MORVEL_TRY_VOID(spill());
      auto merge = SortSpill::merge_runs(specs_, runs_.take());
      if (!merge) return unexpected(std::move(merge.error()));
      out.runs_ = merge->run_count();
      out.merge_.emplace(std::move(*merge));
      // Each run kept its own ties; the operator above stops after the last tie.
      out.merge_left_ = with_ties_ ? UINT64_MAX : first_rows_.value_or(UINT64_MAX);
      return {};
    }
    std::vector<uint32_t> order = this->order();
    if (first_rows_) order.resize(kept_count(order));
    buffer_->set_output(order);
    out.rows_ = std::move(buffer_);
    return {};
  }

 private:
  std::unique_ptr<SortBuffer> new_buffer() const {
    return std::make_unique<SortBuffer>(block_bytes_);
  }

  // The order of a row's keys against the cutoff's; the first key's prefix decides first.
  template <class Key>
  Ordering compare_to_cutoff(const SortPrefix& p, const Key& key) const {
    if (specs_.empty()) return Ordering::Equal;
    if (p.hi != cutoff_prefix_.hi || p.lo != cutoff_prefix_.lo) {
      return std::tie(p.hi, p.lo) < std::tie(cutoff_prefix_.hi, cutoff_prefix_.lo)
                 ? Ordering::Less
                 : Ordering::Greater;
    }
    for (size_t k = p.exact && cutoff_prefix_.exact ? 1 : 0; k < specs_.size(); ++k) {
      const Ordering o =
          compare_sort_values(key(k), (*cutoff_)[k], specs_[k].asc, specs_[k].nulls_first);
      if (o != Ordering::Equal) return o;
    }
    return Ordering::Equal;
  }

  std::vector<uint32_t> order() const {
    return sorted_key_positions(buffer_->size(), specs_, *buffer_);
  }

  // How many rows of the buffer in `order` to keep: the first first_rows_, and with ties every
  // following row whose keys equal the last of them.
  size_t kept_count(const std::vector<uint32_t>& order) const {
    size_t n = std::min<uint64_t>(*first_rows_, order.size());
    if (with_ties_ && n > 0) {
      std::vector<SqlValue> last_scratch, scratch;
      const std::span<const SqlValue> last = buffer_->keys(order[n - 1], last_scratch);
      while (n < order.size()) {
        if (compare_rows_by_sort_keys(buffer_->keys(order[n], scratch), last, specs_) !=
            Ordering::Equal) {
          break;
        }
        ++n;
      }
    }
    return n;
  }

  // Keeps only the first first_rows_ rows of the buffer, in their sorted order (so equal keys
  // stay in input order: every later row comes after them), and tightens the cutoff to the last.
  void trim() {
    std::vector<uint32_t> order = this->order();
    const size_t n = kept_count(order);
    order.resize(n);
    buffer_->keep(order);
    row_bytes_ = 0;
    for (uint32_t i = 0; i < n; ++i) row_bytes_ += buffer_->row_bytes(i);
    kept_ = n;
    if (n >= *first_rows_ && n > 0) {
      const uint32_t last = static_cast<uint32_t>(*first_rows_ - 1);
      std::vector<SqlValue> scratch;
      const std::span<const SqlValue> keys = buffer_->keys(last, scratch);
      cutoff_.emplace(keys.begin(), keys.end());
      cutoff_prefix_ = buffer_->prefix(last);
    }
  }

  Result<void, ExecutorError> spill() {
    // A run needs no more rows than the sort will hand out.
    if (first_rows_ && buffer_->size() > *first_rows_) trim();
    kept_ = 0;  // the buffer starts empty again
    const std::vector<uint32_t> order = this->order();
    auto path = SortSpill::write_rows(*buffer_, order, options_.spill);
    if (!path) return unexpected(std::move(path.error()));
    runs_.add(std::move(*path));
    levels_.push_back(0);
    buffer_ = new_buffer();  // give the blocks back, not just the rows
    row_bytes_ = 0;
    // Runs are merged level by level, kMergeFanIn at a time, so the final merge never opens
    // more than a few hundred files whatever the input size, and each row is rewritten only
    // logarithmically often. The runs of one level are the latest ones and consecutive.
    while (levels_.size() >= kMergeFanIn &&
           levels_[levels_.size() - kMergeFanIn] == levels_.back()) {
      const int level = levels_.back();
      auto merged = SortSpill::merge_into_run(specs_, runs_.take_last(kMergeFanIn), options_.spill);
      levels_.resize(levels_.size() - kMergeFanIn);
      if (!merged) return unexpected(std::move(merged.error()));
      runs_.add(std::move(*merged));
      levels_.push_back(level + 1);
    }
    return {};
  }

  static constexpr size_t kMergeFanIn = 64;
  // A bounded buffer is trimmed once it holds this many (or first_rows_, if more) extra rows.
  static constexpr uint64_t kMinTrimSlack = 1024;

  std::vector<SortKeySpec> specs_;
  const SortOptions& options_;
  std::optional<uint64_t> first_rows_;
  bool with_ties_ = false;
  uint64_t kept_ = 0;                            // rows the latest trim kept
  std::optional<std::vector<SqlValue>> cutoff_;  // keys of the last row kept by the latest trim
  SortPrefix cutoff_prefix_;                     // and the prefix of its first key
  int64_t statement_time_;
  std::vector<PreparedExpr> prepared_;
  std::vector<SqlValue> keys_;       // the keys of the row being added
  Bytes key_bytes_;                  // and their encoding
  Bytes row_bytes_scratch_;          // the encoding of its values
  std::vector<size_t> key_columns_;  // every key a plain column: where each is read
  size_t min_width_ = 0;             // the values a row needs for its keys to be read
  size_t block_bytes_ = 0;
  std::unique_ptr<SortBuffer> buffer_;
  uint64_t row_bytes_ = 0;
  spill::SortRunFiles runs_;  // removed if the sort fails before the merge takes them
  std::vector<int> levels_;   // merge level of each run in runs_
};

SortedRows::SortedRows(std::vector<ColumnMetadata> columns) : columns_(std::move(columns)) {}
SortedRows::~SortedRows() = default;

Result<std::unique_ptr<SortedRows>, ExecutorError> SortedRows::from_input(
    std::unique_ptr<RowIterator> input, std::span<const SortExpr> sort_exprs,
    const SortOptions& options, std::optional<uint64_t> first_rows, bool with_ties) {
  std::unique_ptr<SortedRows> out(new SortedRows(input->schema()));
  Builder builder(sort_exprs, options, first_rows, with_ties);
  // A scan then decodes the keys first and the rest of a row only when it enters the kept rows.
  if (builder.gates()) input->set_gate(builder);
  // One row is pulled into again and again: the rows a bounded sort drops allocate nothing.
  Row row;
  for (;;) {
    const bool got = MORVEL_TRY(input->next_row_into(row));
    if (!got) break;
    MORVEL_TRY_VOID(builder.add(row));
  }
  input.reset();
  MORVEL_TRY_VOID(builder.finish(*out));
  return out;
}

Result<std::unique_ptr<SortedRows>, ExecutorError> SortedRows::from_rows(
    std::vector<ColumnMetadata> columns, std::vector<Row> rows,
    std::span<const SortExpr> sort_exprs, const SortOptions& options,
    std::optional<uint64_t> first_rows, bool with_ties) {
  std::unique_ptr<SortedRows> out(new SortedRows(std::move(columns)));
  Builder builder(sort_exprs, options, first_rows, with_ties);
  for (Row& r : rows) {
    MORVEL_TRY_VOID(builder.add(r));
    r.values = {};  // the buffer holds the row now: give its storage back as it goes
  }
  rows = {};
  MORVEL_TRY_VOID(builder.finish(*out));
  return out;
}

Result<std::optional<Row>, ExecutorError> SortedRows::next_row() { return next_row_through_into(); }

Result<bool, ExecutorError> SortedRows::next_row_into(Row& row) {
  if (done_) return false;
  if (merge_) {
    if (merge_left_ == 0) {
      done_ = true;
      merge_.reset();
      return false;
    }
    --merge_left_;
    auto next = merge_->next_into(row);
    if (!next || !*next) {
      done_ = true;
      merge_.reset();
    }
    return next;
  }
  if (next_ == rows_->output_size()) {
    done_ = true;
    rows_.reset();
    return false;
  }
  // The rows are read in key order, all over the buffer: ask for them ahead.
  constexpr size_t kAhead = 8;
  if (next_ + kAhead < rows_->output_size()) rows_->prefetch_output(next_ + kAhead);
  MORVEL_TRY_VOID(rows_->output_into(next_++, row));
  return true;
}

std::vector<SortExpr> sort_keys_from_exprs(std::span<const TypedExpr> exprs) {
  std::vector<SortExpr> out;
  out.reserve(exprs.size());
  for (const TypedExpr& e : exprs) out.push_back(SortExpr{e, true, false});
  return out;
}

}  // namespace morvel::sql
