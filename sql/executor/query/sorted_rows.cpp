#include "sql/executor/query/sorted_rows.h"

#include <algorithm>

#include "common/calendar.h"
#include "core/sql/spill/sort_run_file.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/keyed_row_order.h"
#include "sql/executor/query/value_size.h"

namespace morvel::sql {

uint64_t keyed_row_bytes(const KeyedRow& row) {
  uint64_t n = sizeof(KeyedRow) + (row.row.values.size() + row.keys.size()) * sizeof(SqlValue);
  for (const SqlValue& v : row.row.values) n += estimate_value_bytes(v);
  for (const SqlValue& v : row.keys) n += estimate_value_bytes(v);
  return n;
}

// Buffers rows with their keys, spilling the buffer as a run whenever it passes the limit.
class SortedRows::Builder {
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
    // Keys that are plain columns are read from the rows themselves, never copied beside them.
    for (const SortExpr& s : sort_exprs) {
      const auto* ref = s.expr.as<TypedExprKind::ColumnRef>();
      if (!ref) {
        key_columns_.clear();
        break;
      }
      key_columns_.push_back(static_cast<size_t>(ref->column_index));
      min_width_ = std::max(min_width_, key_columns_.back() + 1);
    }
  }

  // Takes `row`'s values when the row is kept; a row a bounded sort drops is left as it was.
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
    if (first_rows_) {
      // Every key is still evaluated, so a bounded sort fails exactly where the full one does.
      if (*first_rows_ == 0) return {};
      // At least first_rows_ earlier rows sort at or before the cutoff, so a later row that does
      // not sort strictly before it can never be among the first rows (nor, when it sorts after
      // it, among their ties).
      if (cutoff_) {
        const Ordering o = by_columns ? compare_columns(row.values, *cutoff_)
                                      : compare_rows_by_sort_keys(keys_, *cutoff_, specs_);
        if (o == Ordering::Greater || (o == Ordering::Equal && !with_ties_)) return {};
      }
    }
    KeyedRow keyed{std::move(row), {}};
    if (!by_columns) {
      keyed.keys = std::move(keys_);
      keys_ = {};
    }
    row_bytes_ += keyed_row_bytes(keyed);
    buffer_.push_back(std::move(keyed));
    // Ties may keep more than first_rows_ rows, so the slack counts from what the last trim kept.
    const uint64_t kept = first_rows_ ? std::max<uint64_t>(*first_rows_, kept_) : 0;
    if (first_rows_ && buffer_.size() > kept &&
        buffer_.size() - kept >= std::max<uint64_t>(*first_rows_, kMinTrimSlack)) {
      trim();
    }
    uint64_t used = row_bytes_ + (buffer_.capacity() - buffer_.size()) * sizeof(KeyedRow);
    if (used > options_.memory_limit && first_rows_ && buffer_.size() > kept) {
      trim();
      used = row_bytes_ + (buffer_.capacity() - buffer_.size()) * sizeof(KeyedRow);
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
    const std::vector<uint32_t> order = this->order();
    const size_t n = first_rows_ ? kept_count(order) : order.size();
    out.rows_.reserve(n);
    for (size_t i = 0; i < n; ++i) out.rows_.push_back(std::move(buffer_[order[i]].row));
    buffer_ = {};
    return {};
  }

 private:
  // Keeps only the first first_rows_ rows of the buffer, in their sorted order (so equal keys
  // stay in input order: every later row comes after them), and tightens the cutoff to the last.
  // Once a row is added every key column exists (a shorter row failed), so buffered rows
  // without a key list read their keys from their values.
  std::vector<SqlValue> keys_of(const KeyedRow& r) const {
    if (key_columns_.empty()) return r.keys;
    std::vector<SqlValue> out;
    out.reserve(key_columns_.size());
    for (size_t c : key_columns_) out.push_back(r.row.values[c]);
    return out;
  }
  Ordering compare_columns(const std::vector<SqlValue>& values,
                           std::span<const SqlValue> keys) const {
    for (size_t k = 0; k < specs_.size(); ++k) {
      const Ordering o = compare_sort_values(values[key_columns_[k]], keys[k], specs_[k].asc,
                                             specs_[k].nulls_first);
      if (o != Ordering::Equal) return o;
    }
    return Ordering::Equal;
  }
  std::vector<uint32_t> order() const { return sorted_positions(buffer_, specs_, key_columns_); }

  // How many rows of the buffer in `order` to keep: the first first_rows_, and with ties every
  // following row whose keys equal the last of them.
  size_t kept_count(const std::vector<uint32_t>& order) const {
    size_t n = std::min<uint64_t>(*first_rows_, order.size());
    if (with_ties_ && n > 0) {
      const std::vector<SqlValue> last = keys_of(buffer_[order[n - 1]]);
      while (n < order.size()) {
        const KeyedRow& r = buffer_[order[n]];
        const Ordering o = key_columns_.empty() ? compare_rows_by_sort_keys(r.keys, last, specs_)
                                                : compare_columns(r.row.values, last);
        if (o != Ordering::Equal) break;
        ++n;
      }
    }
    return n;
  }

  void trim() {
    const std::vector<uint32_t> order = this->order();
    const size_t n = kept_count(order);
    std::vector<KeyedRow> kept;
    kept.reserve(n);
    row_bytes_ = 0;
    for (size_t i = 0; i < n; ++i) {
      kept.push_back(std::move(buffer_[order[i]]));
      row_bytes_ += keyed_row_bytes(kept.back());
    }
    buffer_ = std::move(kept);
    kept_ = n;
    if (n >= *first_rows_ && n > 0) cutoff_ = keys_of(buffer_[*first_rows_ - 1]);
  }

  Result<void, ExecutorError> spill() {
    // A run needs no more rows than the sort will hand out.
    if (first_rows_ && buffer_.size() > *first_rows_) trim();
    kept_ = 0;  // the buffer starts empty again
    // A run stores every row's key list.
    if (!key_columns_.empty()) {
      for (KeyedRow& r : buffer_) r.keys = keys_of(r);
    }
    auto path = SortSpill::write_run(buffer_, specs_, options_.spill);
    if (!path) return unexpected(std::move(path.error()));
    runs_.add(std::move(*path));
    levels_.push_back(0);
    buffer_ = {};  // give the capacity back, not just the rows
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
  int64_t statement_time_;
  std::vector<PreparedExpr> prepared_;
  std::vector<SqlValue> keys_;       // the keys of the row being added
  std::vector<size_t> key_columns_;  // every key a plain column: where each is read
  size_t min_width_ = 0;             // the values a row needs for its keys to be read
  std::vector<KeyedRow> buffer_;
  uint64_t row_bytes_ = 0;
  spill::SortRunFiles runs_;  // removed if the sort fails before the merge takes them
  std::vector<int> levels_;   // merge level of each run in runs_
};

Result<std::unique_ptr<SortedRows>, ExecutorError> SortedRows::from_input(
    std::unique_ptr<RowIterator> input, std::span<const SortExpr> sort_exprs,
    const SortOptions& options, std::optional<uint64_t> first_rows, bool with_ties) {
  std::unique_ptr<SortedRows> out(new SortedRows(input->schema()));
  Builder builder(sort_exprs, options, first_rows, with_ties);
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
  for (Row& r : rows) MORVEL_TRY_VOID(builder.add(r));
  rows = {};
  MORVEL_TRY_VOID(builder.finish(*out));
  return out;
}

Result<std::optional<Row>, ExecutorError> SortedRows::next_row() {
  if (done_) return std::optional<Row>();
  if (merge_) {
    if (merge_left_ == 0) {
      done_ = true;
      merge_.reset();
      return std::optional<Row>();
    }
    --merge_left_;
    auto next = merge_->next();
    if (!next) {
      done_ = true;
      merge_.reset();
      return unexpected(std::move(next.error()));
    }
    if (!next->has_value()) {
      done_ = true;
      merge_.reset();
    }
    return next;
  }
  if (next_ == rows_.size()) {
    done_ = true;
    rows_ = {};
    return std::optional<Row>();
  }
  return std::optional<Row>(std::move(rows_[next_++]));
}

std::vector<SortExpr> sort_keys_from_exprs(std::span<const TypedExpr> exprs) {
  std::vector<SortExpr> out;
  out.reserve(exprs.size());
  for (const TypedExpr& e : exprs) out.push_back(SortExpr{e, true, false});
  return out;
}

}  // namespace morvel::sql
