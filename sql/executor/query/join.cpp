#include "sql/executor/query/join.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <span>

#include "common/calendar.h"
#include "common/endian.h"
#include "common/prefetch.h"
#include "sql/executor/evaluator/evaluator.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/aggregate/key_hash.h"
#include "sql/executor/query/group_key.h"
#include "sql/executor/query/join_key_table.h"
#include "sql/executor/query/query_memory.h"
#include "sql/executor/query/value_size.h"
#include "sql/functions/comparison.h"
#include "sql/storage/row_decode_kinds.h"

namespace morvel::sql {
namespace {

using VK = SqlValueKind;
using JT = ast::JoinType;

bool keeps_left(JT t) { return t == JT::Left || t == JT::Full; }
bool keeps_right(JT t) { return t == JT::Right || t == JT::Full; }

// The hash path's right rows, their values moved side by side in the sealed order of their key
// table, so a probe reads its slot and then one run of values. Rows of one width (as a typed
// input's are) are laid out by that width; otherwise each row's start is kept.
class FlatRows {
 public:
  // Takes the values of `rows` (left empty) in the order `order` (positions into `rows`).
  FlatRows(std::vector<Row>& rows, const std::vector<uint64_t>& order) {
    const size_t width = rows.empty() ? 0 : rows[0].values.size();
    bool uniform = true;
    size_t total = 0;
    for (const Row& r : rows) {
      uniform = uniform && r.values.size() == width;
      total += r.values.size();
    }
    values_.reserve(total);
    if (uniform) {
      width_ = width;
    } else {
      starts_.reserve(rows.size() + 1);
    }
    at_.resize(rows.size());
    for (size_t q = 0; q < order.size(); ++q) {
      std::vector<SqlValue>& v = rows[order[q]].values;
      at_[order[q]] = q;
      if (!uniform) starts_.push_back(values_.size());
      std::move(v.begin(), v.end(), std::back_inserter(values_));
      std::vector<SqlValue>().swap(v);
    }
    if (!uniform) starts_.push_back(values_.size());
  }

  // The values of the row at `q` in the sealed order.
  std::span<SqlValue> row(uint64_t q) {
    if (starts_.empty()) return std::span<SqlValue>(values_).subspan(q * width_, width_);
    return std::span<SqlValue>(values_).subspan(starts_[q], starts_[q + 1] - starts_[q]);
  }
  // Starts loading the row at `q` in the sealed order.
  void prefetch(uint64_t q) const {
    const uint64_t at = starts_.empty() ? q * width_ : starts_[q];
    const uint64_t end = starts_.empty() ? at + width_ : starts_[q + 1];
    if (at == end) return;
    // Its first cache lines (up to four): a row's value may straddle two.
    const char* first = reinterpret_cast<const char*>(values_.data() + at);
    const size_t last = std::min<size_t>((end - at) * sizeof(SqlValue) - 1, 255);
    for (size_t off = 0; off < last; off += 64) prefetch_line(first + off);
    prefetch_line(first + last);
  }
  // Where the row at input position `p` lies in the sealed order.
  uint64_t at(uint64_t p) const { return at_[p]; }
  // The bytes held beyond the values taken from the rows, for the statement's account.
  uint64_t held_bytes() const {
    return (values_.capacity() - values_.size()) * sizeof(SqlValue) +
           (starts_.capacity() + at_.capacity()) * sizeof(uint64_t);
  }
  size_t size() const { return at_.size(); }

 private:
  std::vector<SqlValue> values_;
  size_t width_ = 0;
  std::vector<uint64_t> starts_;  // when widths differ: row q is [starts_[q], starts_[q + 1])
  std::vector<uint64_t> at_;
};

ExecutorError short_row(uint64_t index) {
  return ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{index}));
}

// One side of a joined row: its values, or absent (padded with NULLs); `take` lets the values
// go (their last use).
struct JoinSide {
  std::span<SqlValue> values;
  bool present = false;
  bool take = false;
};

// The output rows in order, with row ids 0, 1, 2, ...: every joined row's values (an absent side
// as NULLs), or with `picks` only the joined row's values at those positions, in that order. A
// pick past a short joined row fails as a column reference past it would; that failure is held
// back, since a failure of a later row's matching, met before any row was built when the pairs
// were found first, comes first.
class JoinOutput {
 public:
  JoinOutput(size_t left_width, size_t right_width, std::span<const uint64_t> picks,
             std::span<const bool> wanted = {})
      : left_width_(left_width), right_width_(right_width), picks_(picks), wanted_(wanted) {
    // A value is given up only at its position's last pick.
    last_pick_.assign(picks.size(), true);
    for (size_t j = 0; j < picks.size(); ++j) {
      for (size_t m = j + 1; m < picks.size(); ++m) {
        if (picks[m] == picks[j]) last_pick_[j] = false;
      }
    }
  }

  void add(const JoinSide& left, const JoinSide& right) {
    if (failed_) return;
    if (Result<void, ExecutorError> held = charge(left, right); !held) {
      failed_ = std::move(held).error();
      out_of_memory_ = true;
      return;
    }
    Row row;
    row.row_id = rows_.size();
    const size_t left_size = left.present ? left.values.size() : left_width_;
    const size_t right_size = right.present ? right.values.size() : right_width_;
    if (!picks_.empty()) {
      row.values.reserve(picks_.size());
      for (size_t j = 0; j < picks_.size(); ++j) {
        const uint64_t c = picks_[j];
        const JoinSide* side = &left;
        uint64_t at = c;
        if (c >= left_size) {
          if (c - left_size >= right_size) {
            failed_ = short_row(c);
            return;
          }
          side = &right;
          at = c - left_size;
        }
        if (!side->present) {
          row.values.emplace_back();
        } else if (side->take && last_pick_[j]) {
          row.values.push_back(std::move(side->values[at]));
        } else {
          row.values.push_back(side->values[at]);
        }
      }
      rows_.push_back(std::move(row));
      return;
    }
    row.values.reserve(left_size + right_size);
    if (!wanted_.empty() && wanted_.size() == left_size + right_size) {
      append_wanted(row.values, left, left_size, 0);
      append_wanted(row.values, right, right_size, left_size);
    } else {
      append(row.values, left, left_width_);
      append(row.values, right, right_width_);
    }
    rows_.push_back(std::move(row));
  }

  // The statement's memory ran out: nothing more is kept, and the join may stop.
  bool out_of_memory() const { return out_of_memory_; }

  Result<std::vector<Row>, ExecutorError> finish() {
    if (failed_) return unexpected(std::move(*failed_));
    return std::move(rows_);
  }

 private:
  // The output row's bytes: its holder and values, with the payloads of the sides it copies
  // (all of each present side, as picks may repeat a column).
  Result<void, ExecutorError> charge(const JoinSide& left, const JoinSide& right) const {
    if (!query_memory_limited()) return {};
    const size_t width = picks_.empty() ? left_width_ + right_width_ : picks_.size();
    uint64_t bytes = sizeof(Row) + width * sizeof(SqlValue);
    for (const JoinSide* side : {&left, &right}) {
      if (!side->present) continue;
      for (const SqlValue& v : side->values) bytes += estimate_value_bytes(v);
    }
    return charge_query_memory(bytes);
  }

  static void append(std::vector<SqlValue>& out, const JoinSide& side, size_t width) {
    if (!side.present) {
      out.resize(out.size() + width);
    } else if (side.take) {
      std::move(side.values.begin(), side.values.end(), std::back_inserter(out));
    } else {
      out.insert(out.end(), side.values.begin(), side.values.end());
    }
  }

  // Only the positions the consumer reads get their values; the others stay NULL.
  void append_wanted(std::vector<SqlValue>& out, const JoinSide& side, size_t size,
                     size_t first) const {
    for (size_t i = 0; i < size; ++i) {
      if (!side.present || !wanted_[first + i]) {
        out.emplace_back();
      } else if (side.take) {
        out.push_back(std::move(side.values[i]));
      } else {
        out.push_back(side.values[i]);
      }
    }
  }

  size_t left_width_;
  size_t right_width_;
  std::span<const uint64_t> picks_;
  std::span<const bool> wanted_;
  std::vector<bool> last_pick_;
  std::vector<Row> rows_;
  std::optional<ExecutorError> failed_;
  bool out_of_memory_ = false;
};

std::optional<std::pair<uint64_t, uint64_t>> equality_columns(const TypedExpr* condition,
                                                              size_t left_width);

// The hash path's key columns: a plain `l = r` between one column of each side, or the first
// such equality among the operands of an AND chain (the whole condition is then checked on each
// pair the key finds, so only pairs whose keys are equal are evaluated).
std::optional<std::pair<uint64_t, uint64_t>> hash_columns(const TypedExpr* condition,
                                                          size_t left_width) {
  if (condition == nullptr) return std::nullopt;
  std::vector<const TypedExpr*> stack{condition};
  while (!stack.empty()) {
    const TypedExpr* e = stack.back();
    stack.pop_back();
    if (auto keys = equality_columns(e, left_width)) return keys;
    const auto* op = e->as<TypedExprKind::BinaryOp>();
    if (op && op->op == ast::BinaryOperator::And && op->left && op->right) {
      stack.push_back(op->right.get());
      stack.push_back(op->left.get());
    }
  }
  return std::nullopt;
}

std::optional<std::pair<uint64_t, uint64_t>> equality_columns(const TypedExpr* condition,
                                                              size_t left_width) {
  const auto* op = condition->as<TypedExprKind::BinaryOp>();
  if (op == nullptr || op->op != ast::BinaryOperator::Eq || !op->left || !op->right) {
    return std::nullopt;
  }
  const auto* a = op->left->as<TypedExprKind::ColumnRef>();
  const auto* b = op->right->as<TypedExprKind::ColumnRef>();
  if (a == nullptr || b == nullptr) return std::nullopt;
  if (a->column_index < left_width && b->column_index >= left_width) {
    return std::pair{a->column_index, b->column_index - left_width};
  }
  if (b->column_index < left_width && a->column_index >= left_width) {
    return std::pair{b->column_index, a->column_index - left_width};
  }
  return std::nullopt;
}

// The next left row into `row` (its storage reused), false at the end.
using LeftSource = std::function<Result<bool, ExecutorError>(Row&)>;

// The error of a join that failed before its left input was pulled to the end: the input's own
// first error, which collecting the left rows first would have met, or else `e`.
ExecutorError left_error_or(const LeftSource& left, ExecutorError e) {
  Row row;
  while (true) {
    Result<bool, ExecutorError> got = left(row);
    if (!got) return std::move(got).error();
    if (!*got) return e;
  }
}

// Both paths over left rows pulled one at a time (none kept), each followed at once by its
// joined rows: the hash path probes a table built over the right rows for `keys`, the nested
// loop evaluates the condition over every right row. Rows, order and errors are those of
// collecting the left rows, finding every join pair, then building the rows.
Result<std::vector<Row>, ExecutorError> join_left_pulled(
    const LeftSource& left, std::vector<Row>& right, JT join_type, const TypedExpr* condition,
    std::optional<std::pair<uint64_t, uint64_t>> keys, size_t left_width, size_t right_width,
    std::span<const uint64_t> picks, std::span<const bool> wanted = {}) {
  const uint64_t lk = keys ? keys->first : 0;
  const uint64_t rk = keys ? keys->second : 0;
  const size_t right_count = right.size();
  JoinKeys table;  // the right rows' keys
  std::optional<FlatRows> flat;
  std::optional<PreparedExpr> prepared;
  if (keys) {
    // Build over the right side, every right row read before any left row.
    std::vector<const SqlValue*> key_values(right_count);
    for (size_t p = 0; p < right_count; ++p) {
      if (right[p].values.size() <= rk) return unexpected(left_error_or(left, short_row(rk)));
      key_values[p] = &right[p].values[rk];
    }
    std::vector<uint64_t> sealed;
    table = JoinKeys::build(key_values, sealed);
    flat.emplace(right, sealed);
    right = {};
    if (Result<void, ExecutorError> held =
            charge_query_memory(table.held_bytes() + flat->held_bytes());
        !held) {
      return unexpected(left_error_or(left, std::move(held).error()));
    }
    // Beyond its key the condition has more to check on every pair the key finds.
    if (!equality_columns(condition, left_width)) prepared.emplace(*condition);
  } else if (condition != nullptr) {
    prepared.emplace(*condition);
  }
  // Right rows by where they lie: the sealed order on the hash path, input order otherwise.
  auto right_row = [&](uint64_t q) {
    return flat ? flat->row(q) : std::span<SqlValue>(right[q].values);
  };
  RowContext ctx{{}, prepared ? current_statement_time() : int64_t{0}};
  std::vector<SqlValue> combined;
  // The current left row's matches, in right-input order: `hits`, or when the whole bucket
  // matches (as it does for keys of one kind), the run of `run_count` rows from `run_first`.
  std::vector<uint64_t> hits;
  uint64_t run_first = 0;
  uint64_t run_count = 0;

  // The hash path pulls the left rows in batches and starts loading each one's slot, then its
  // first right row, before any is matched, so the batch's cache misses overlap.
  const size_t batch_size = keys ? 16 : 1;
  std::vector<Row> batch(batch_size);
  std::vector<KeyProbe> probes(keys ? batch_size : 0);
  // The rows whose keys the batch's rows find, in `hits`; the row's own failure otherwise.
  auto match = [&](size_t i) -> Result<void, ExecutorError> {
    hits.clear();
    run_count = 0;
    const std::vector<SqlValue>& l = batch[i].values;
    if (keys) {
      if (l.size() <= lk) return unexpected(short_row(lk));
      const KeyProbe& probe = probes[i];
      if (probe.count == 0) return {};
      const SqlValue& v = l[lk];
      if (prepared) {
        for (uint64_t q = probe.rows; q < probe.rows + probe.count; ++q) {
          combined.assign(l.begin(), l.end());
          std::span<SqlValue> r = flat->row(q);
          combined.insert(combined.end(), r.begin(), r.end());
          ctx.values = combined;
          const SqlValue t = MORVEL_TRY(prepared->evaluate(ctx));
          const bool* b = t.get_if<VK::Boolean>();
          if (b != nullptr && *b) hits.push_back(q);
        }
        return {};
      }
      if (probe.proved) {
        run_first = probe.rows;
        run_count = probe.count;
        return {};
      }
      for (uint64_t q = probe.rows; q < probe.rows + probe.count; ++q) {
        const bool eq = MORVEL_TRY(keys_equal(v, flat->row(q)[rk]));
        if (eq) hits.push_back(q);
      }
      return {};
    }
    if (!prepared) {
      for (size_t p = 0; p < right_count; ++p) hits.push_back(p);
      return {};
    }
    // The left values stay at the front while each right row's values follow them in turn.
    combined.assign(l.begin(), l.end());
    const auto left_size = static_cast<ptrdiff_t>(l.size());
    for (size_t p = 0; p < right_count; ++p) {
      combined.erase(combined.begin() + left_size, combined.end());
      combined.insert(combined.end(), right[p].values.begin(), right[p].values.end());
      ctx.values = combined;
      // Only TRUE matches: FALSE, NULL and a value of another type do not.
      const SqlValue v = MORVEL_TRY(prepared->evaluate(ctx));
      const bool* t = v.get_if<VK::Boolean>();
      if (t != nullptr && *t) hits.push_back(p);
    }
    return {};
  };

  std::vector<bool> matched(keeps_right(join_type) ? right_count : 0, false);
  JoinOutput out(left_width, right_width, picks, wanted);
  bool more = true;
  while (more) {
    size_t n = 0;
    for (; n < batch_size; ++n) {
      const bool got = MORVEL_TRY(left(batch[n]));
      if (!got) break;
    }
    more = n == batch_size;
    if (keys) {
      for (size_t i = 0; i < n; ++i) {
        const std::vector<SqlValue>& l = batch[i].values;
        if (l.size() > lk) {
          table.start(l[lk], probes[i]);
        } else {
          probes[i].count = 0;
          probes[i].keyed = false;  // fails when matched
        }
      }
      for (size_t i = 0; i < n; ++i) {
        const std::vector<SqlValue>& l = batch[i].values;
        if (table.find(l.size() > lk ? &l[lk] : nullptr, probes[i])) flat->prefetch(probes[i].rows);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      Result<void, ExecutorError> matching = match(i);
      if (!matching) return unexpected(left_error_or(left, std::move(matching).error()));
      std::span<SqlValue> l = batch[i].values;
      const size_t count = run_count != 0 ? run_count : hits.size();
      for (size_t j = 0; j < count; ++j) {
        const uint64_t q = run_count != 0 ? run_first + j : hits[j];
        if (!matched.empty()) matched[q] = true;
        out.add({l, true, j + 1 == count}, {right_row(q), true, false});
      }
      if (count == 0 && keeps_left(join_type)) out.add({l, true, true}, {});
    }
    if (out.out_of_memory()) {
      Result<std::vector<Row>, ExecutorError> failed = out.finish();
      return unexpected(left_error_or(left, std::move(failed).error()));
    }
  }
  if (keeps_right(join_type)) {
    for (size_t p = 0; p < right_count; ++p) {
      const uint64_t q = flat ? flat->at(p) : p;
      if (!matched[q]) out.add({}, {right_row(q), true, true});
    }
  }
  return out.finish();
}

// The left rows of a list, each moved out as it is pulled.
LeftSource list_source(std::vector<Row>& rows) {
  return [&rows, next = size_t{0}](Row& row) mutable -> Result<bool, ExecutorError> {
    if (next == rows.size()) return false;
    row = std::move(rows[next++]);
    return true;
  };
}

std::optional<std::pair<uint64_t, uint64_t>> join_keys(JT join_type, const TypedExpr* condition,
                                                       size_t left_width) {
  if (join_type == JT::Cross) return std::nullopt;
  return hash_columns(condition, left_width);
}

// An inner equi-join's rows made as they are pulled: each left row is pulled when the one before
// has no more matches, and each match becomes one row of the picked values. Errors are those of
// join_left_pulled: one of the join's own (a `=` that fails, a short row) gives way to the left
// input's first error, which draining the left input then finds.
class HashJoinStream final : public RowIterator {
 public:
  HashJoinStream(std::unique_ptr<RowIterator> left, std::vector<Row>& right, uint64_t lk,
                 uint64_t rk, size_t left_width, std::vector<uint64_t> picks,
                 std::vector<ColumnMetadata> schema)
      : left_(std::move(left)),
        lk_(lk),
        rk_(rk),
        left_width_(left_width),
        picks_(std::move(picks)),
        schema_(std::move(schema)) {
    std::vector<const SqlValue*> keys(right.size());
    for (size_t p = 0; p < right.size(); ++p) keys[p] = &right[p].values[rk_];
    std::vector<uint64_t> sealed;
    keys_ = JoinKeys::build(keys, sealed);
    flat_.emplace(right, sealed);
    open_left();
  }

  // The stream over right rows collected as vectors of their columns `right_columns` (the key
  // first), whose keys made `ints` with the rows' sealed order `sealed`.
  HashJoinStream(std::unique_ptr<RowIterator> left, IntKeyTable ints,
                 const std::vector<uint64_t>& sealed, std::vector<uint64_t> right_columns,
                 const std::vector<BatchVector>& right, uint64_t lk, size_t left_width,
                 std::vector<uint64_t> picks, std::vector<ColumnMetadata> schema)
      : left_(std::move(left)),
        keys_{std::move(ints), std::nullopt},
        lk_(lk),
        rk_(right_columns[0]),
        left_width_(left_width),
        picks_(std::move(picks)),
        schema_(std::move(schema)),
        right_columns_(std::move(right_columns)) {
    right_.resize(right.size());
    for (size_t j = 0; j < right.size(); ++j) {
      gather_batch_vector(right_[j], right[j].column, right[j], sealed.data(), sealed.size());
    }
    right_row_.resize(*std::max_element(right_columns_.begin(), right_columns_.end()) + 1);
    open_left();
  }

  Result<std::optional<Row>, ExecutorError> next_row() override { return next_row_through_into(); }

  Result<bool, ExecutorError> next_row_into(Row& row) override {
    if (batched_) return next_batched_row(row);
    while (true) {
      while (q_ < end_) {
        const uint64_t q = q_++;
        const std::span<SqlValue> r = right_row(q);
        const std::vector<SqlValue>& l = batch_[at_ - 1].values;
        if (!proved_) {
          Result<bool, ExecutorError> eq = keys_equal(l[lk_], r[rk_]);
          if (!eq) return fail(std::move(eq).error());
          if (!*eq) continue;
        }
        return emit(row, l.size(), r, [&](uint64_t c) -> const SqlValue& { return l[c]; });
      }
      if (at_ == count_) {
        const bool more = MORVEL_TRY(refill());
        if (!more) return false;
      }
      next_probe();
    }
  }

  const std::vector<ColumnMetadata>& schema() const override { return schema_; }

  // The bytes the stream holds beyond the right rows' values (its key table and row places).
  uint64_t held_bytes() const { return keys_.held_bytes() + (flat_ ? flat_->held_bytes() : 0); }
  // `e`, or the left input's first error when it has one (the left input is drained).
  ExecutorError first_error_or(ExecutorError e) { return fail(std::move(e)).error(); }
  // Batches when the left input makes them: the right rows' key and asked columns in vectors in
  // the sealed order (moved out of the rows when collected as rows, whose values are let go;
  // declined when a right row is too short for one of them, the row path then failing as it
  // does).
  bool open_batches(std::span<const uint64_t> columns) override {
    if (!batched_) return false;
    std::vector<uint64_t> wanted{rk_};
    for (uint64_t k : columns) {
      if (k >= picks_.size()) return false;
      if (picks_[k] >= left_width_) wanted.push_back(picks_[k] - left_width_);
    }
    if (flat_ && !take_right_columns(columns, wanted)) return false;
    for (uint64_t c : wanted) {
      if (std::find(right_columns_.begin(), right_columns_.end(), c) == right_columns_.end()) {
        return false;
      }
    }
    for (uint64_t k : columns) {
      const uint64_t c = picks_[k];
      size_t at = 0;
      if (c >= left_width_) {
        while (right_columns_[at] != c - left_width_) ++at;
      }
      out_.push_back({c, at});
    }
    out_columns_.assign(columns.begin(), columns.end());
    pair_left_.resize(kColumnBatchRows);
    pair_right_.resize(kColumnBatchRows);
    return true;
  }

 private:
  // Moves the right rows' columns `wanted` (the key first) into right_, in the sealed order,
  // and lets the rows go; false, with nothing moved, when a row is too short for one.
  bool take_right_columns(std::span<const uint64_t> columns, const std::vector<uint64_t>& wanted) {
    std::vector<BatchVector> right(wanted.size());
    const size_t n = flat_->size();
    for (size_t j = 0; j < wanted.size(); ++j) {
      SqlValueKind kind = keys_.ints->kind();
      for (size_t k = 0; j > 0 && k < columns.size(); ++k) {
        if (picks_[columns[k]] == left_width_ + wanted[j]) {
          kind = row_decode_kind(schema_[columns[k]].data_type);
          break;
        }
      }
      reset_batch_vector(right[j], wanted[j], kind, n);
    }
    for (size_t q = 0; q < n; ++q) {
      const std::span<SqlValue> r = flat_->row(q);
      for (size_t j = 0; j < wanted.size(); ++j) {
        if (wanted[j] >= r.size()) return false;
        store_batch_value(right[j], q, r[wanted[j]]);
      }
    }
    right_ = std::move(right);
    right_columns_ = wanted;
    flat_.reset();
    return true;
  }

  // The right row at `q` in the sealed order: the collected rows' own, or a row holding the
  // collected columns' values (the only ones the join reads).
  std::span<SqlValue> right_row(uint64_t q) {
    if (flat_) return flat_->row(q);
    for (size_t j = 0; j < right_.size(); ++j)
      right_row_[right_columns_[j]] = right_[j].value_at(q);
    return right_row_;
  }

  // Integer keys are probed from the left input's column batches where it makes them: its key
  // column and picked columns only, no row of values per left row.
  void open_left() {
    if (keys_.ints && lk_ < left_width_) {
      std::vector<uint64_t> columns{lk_};
      for (uint64_t c : picks_) {
        if (c < left_width_) columns.push_back(c);
      }
      std::sort(columns.begin(), columns.end());
      columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
      if (left_->open_batches(columns)) {
        batched_ = true;
        vector_of_.assign(left_width_, 0);
        for (size_t j = 0; j < columns.size(); ++j) vector_of_[columns[j]] = j;
      }
    }
  }

 public:
  // The joined rows of one left batch at most, as vectors of the asked columns: the rows the
  // row calls give, in their order. An error of `=` comes after the rows before it.
  Result<bool, ExecutorError> next_batch(ColumnBatch& batch) override {
    if (pending_) {
      ExecutorError e = std::move(*pending_);
      pending_.reset();
      return unexpected(std::move(e));
    }
    size_t n = 0;
    while (n < kColumnBatchRows) {
      if (q_ < end_) {
        const auto at = static_cast<uint32_t>(cb_.row_at(at_ - 1));
        if (proved_) {
          const size_t take = std::min<uint64_t>(end_ - q_, kColumnBatchRows - n);
          for (size_t t = 0; t < take; ++t) {
            pair_left_[n + t] = at;
            pair_right_[n + t] = static_cast<uint32_t>(q_ + t);
          }
          n += take;
          q_ += take;
          continue;
        }
        const uint64_t q = q_++;
        Result<bool, ExecutorError> eq =
            keys_equal(cb_.vectors[vector_of_[lk_]].value_at(at), right_[0].value_at(q));
        if (!eq) {
          ExecutorError e = std::move(fail(std::move(eq).error())).error();
          if (n == 0) return unexpected(std::move(e));
          pending_ = std::move(e);
          break;
        }
        if (*eq) {
          pair_left_[n] = at;
          pair_right_[n] = static_cast<uint32_t>(q);
          ++n;
        }
        continue;
      }
      if (at_ < count_) {
        if (at_ == 0 && finds_.single) return hand_out_selected(batch);
        // Left rows of one proved match or none (unique keys) pair up without a step each.
        auto pair_up = [&](auto left_row) {
          size_t i = at_;
          for (; i < count_ && n < kColumnBatchRows; ++i) {
            const uint32_t c = finds_.counts[i];
            if (c > 1 || (c == 1 && !finds_.proved[i])) break;
            pair_left_[n] = static_cast<uint32_t>(left_row(i));
            pair_right_[n] = static_cast<uint32_t>(finds_.rows[i]);
            n += c;
          }
          at_ = i;
        };
        if (cb_.selected) {
          pair_up([sel = cb_.selection.data()](size_t i) { return sel[i]; });
        } else {
          pair_up([](size_t i) { return i; });
        }
        if (at_ < count_ && n < kColumnBatchRows) next_probe();
        continue;
      }
      // The pairs point into the left batch: they go out before the next one is pulled.
      if (n > 0) break;
      const bool more = MORVEL_TRY(refill_batch());
      if (!more) return false;
    }
    start_column_batch(batch, n, out_.size(), next_id_);
    for (size_t k = 0; k < out_.size(); ++k) {
      const auto [c, at] = out_[k];
      const bool left = c < left_width_;
      gather_batch_vector(batch.vectors[k], out_columns_[k],
                          left ? cb_.vectors[vector_of_[c]] : right_[at],
                          left ? pair_left_.data() : pair_right_.data(), n);
    }
    return true;
  }

 private:
  // A left batch whose rows each found one proved right row at most, handed out whole: its
  // vectors as they are (moved, not copied) with the rows that found one selected, and the
  // right columns placed beside them. The rows are those next_batch pairs up one by one.
  bool hand_out_selected(ColumnBatch& batch) {
    const size_t rows = cb_.rows;
    batch.rows = rows;
    batch.selected = true;
    batch.selection.resize(count_);
    uint16_t* const sel = batch.selection.data();
    size_t m = 0;
    auto pair_up = [&](auto left_row) {
      for (size_t i = 0; i < count_; ++i) {
        sel[m] = static_cast<uint16_t>(left_row(i));
        pair_right_[m] = static_cast<uint32_t>(finds_.rows[i]);
        m += finds_.counts[i];
      }
    };
    if (cb_.selected) {
      pair_up([from = cb_.selection.data()](size_t i) { return from[i]; });
    } else {
      pair_up([](size_t i) { return i; });
    }
    at_ = count_;
    batch.selection.resize(m);
    batch.row_ids.resize(rows);
    for (size_t j = 0; j < m; ++j) batch.row_ids[sel[j]] = next_id_++;
    batch.vectors.resize(out_.size());
    given_.assign(cb_.vectors.size(), SIZE_MAX);
    for (size_t k = 0; k < out_.size(); ++k) {
      const auto [c, at] = out_[k];
      BatchVector& out = batch.vectors[k];
      if (c >= left_width_) {
        place_batch_vector(out, out_columns_[k], right_[at], pair_right_.data(), sel, m, rows);
        continue;
      }
      // The left batch is pulled again before it is read again: its vectors go out as they are.
      const size_t v = vector_of_[c];
      if (given_[v] == SIZE_MAX) {
        std::swap(out, cb_.vectors[v]);
        given_[v] = k;
      } else {
        out = batch.vectors[given_[v]];
      }
      out.column = out_columns_[k];
    }
    return true;
  }

  // next_row_into over the left input's column batches: the same rows, in the same order.
  Result<bool, ExecutorError> next_batched_row(Row& row) {
    while (true) {
      while (q_ < end_) {
        const uint64_t q = q_++;
        const std::span<SqlValue> r = right_row(q);
        const size_t at = cb_.row_at(at_ - 1);
        if (!proved_) {
          const SqlValue l = cb_.vectors[vector_of_[lk_]].value_at(at);
          Result<bool, ExecutorError> eq = keys_equal(l, r[rk_]);
          if (!eq) return fail(std::move(eq).error());
          if (!*eq) continue;
        }
        return emit(row, left_width_, r,
                    [&](uint64_t c) { return cb_.vectors[vector_of_[c]].value_at(at); });
      }
      if (at_ == count_) {
        const bool more = MORVEL_TRY(refill_batch());
        if (!more) return false;
        continue;
      }
      next_probe();
    }
  }

  // The next column batch of left rows, probed as refill probes a batch of rows; false at the
  // left input's end. An error of the left input is its own: the rows before it went out.
  Result<bool, ExecutorError> refill_batch() {
    count_ = at_ = 0;
    const bool more = MORVEL_TRY(left_->next_batch(cb_));
    if (!more) return false;
    count_ = cb_.count();
    const BatchVector& keys = cb_.vectors[vector_of_[lk_]];
    if (cb_.selected) {
      keys_.find_batch(
          keys, count_, [sel = cb_.selection.data()](size_t i) { return sel[i]; }, finds_);
    } else {
      keys_.find_batch(
          keys, count_, [](size_t i) { return i; }, finds_);
    }
    // Handing out batches, the right rows' values have moved into right_ (let go from flat_).
    if (flat_) {
      for (size_t i = 0; i < count_; ++i) {
        if (finds_.counts[i] != 0) flat_->prefetch(finds_.rows[i]);
      }
    }
    return true;
  }

  // The next batch of left rows, their slots found with the loads of a batch overlapping: every
  // slot's load is started, then every found bucket's first row's, before any row is matched.
  // False at the left input's end.
  Result<bool, ExecutorError> refill() {
    count_ = at_ = 0;
    count_ = MORVEL_TRY(left_->next_rows_into(batch_));
    for (size_t i = 0; i < count_; ++i) {
      const std::vector<SqlValue>& l = batch_[i].values;
      if (l.size() <= lk_) return fail(short_row(lk_));
      keys_.start(l[lk_], probes_[i]);
    }
    locate();
    return count_ > 0;
  }

  // Every keyed probe of the batch of rows (its slot's load started) finds its bucket, and the
  // load of the bucket's first right row is started.
  void locate() {
    for (size_t i = 0; i < count_; ++i) {
      KeyProbe& probe = probes_[i];
      if (keys_.find(&batch_[i].values[lk_], probe) && flat_) flat_->prefetch(probe.rows);
      finds_.rows[i] = probe.rows;
      finds_.counts[i] = probe.count;
      finds_.proved[i] = probe.proved;
    }
  }

  // Moves on to the next left row's matches.
  void next_probe() {
    const size_t i = at_++;
    q_ = finds_.rows[i];
    end_ = q_ + finds_.counts[i];
    proved_ = finds_.proved[i] != 0;
  }

  // The joined row of picked columns: the left row's first `left_width` from `left_at`, the
  // rest from the right row `r`.
  template <class LeftAt>
  Result<bool, ExecutorError> emit(Row& row, size_t left_width, std::span<SqlValue> r,
                                   LeftAt&& left_at) {
    row.values.resize(picks_.size());
    for (size_t k = 0; k < picks_.size(); ++k) {
      const uint64_t c = picks_[k];
      if (c < left_width) {
        row.values[k] = left_at(c);
      } else if (c - left_width < r.size()) {
        row.values[k] = r[c - left_width];
      } else {
        return fail(short_row(c));
      }
    }
    row.row_id = next_id_++;
    return true;
  }

  Result<bool, ExecutorError> fail(ExecutorError e) {
    end_ = q_;
    at_ = count_;
    if (batched_) {
      while (true) {
        Result<bool, ExecutorError> more = left_->next_batch(cb_);
        if (!more) return unexpected(std::move(more).error());
        if (!*more) return unexpected(std::move(e));
      }
    }
    const LeftSource source = [this](Row& r) { return left_->next_row_into(r); };
    return unexpected(left_error_or(source, std::move(e)));
  }

  std::unique_ptr<RowIterator> left_;
  JoinKeys keys_;  // the right rows'

  std::optional<FlatRows> flat_;
  uint64_t lk_;
  uint64_t rk_;
  size_t left_width_;
  std::vector<uint64_t> picks_;
  std::vector<ColumnMetadata> schema_;
  // Over column batches: the current batch (cb_) and each left column's vector in it.
  bool batched_ = false;
  // Handing out batches: per output vector its joined position and, for a right column, its
  // vector in `right_` (the key's first); the pairs of left batch row and sealed right row.
  std::vector<BatchVector> right_;
  std::vector<uint64_t> right_columns_;  // each right_ vector's position in the right rows
  std::vector<SqlValue> right_row_;      // right_row's row over right_
  std::vector<std::pair<uint64_t, size_t>> out_;
  std::vector<uint64_t> out_columns_;
  std::vector<uint32_t> pair_left_;
  std::vector<uint32_t> pair_right_;
  std::vector<size_t> given_;  // per left vector, the output vector it went out as
  std::optional<ExecutorError> pending_;
  ColumnBatch cb_;
  std::vector<size_t> vector_of_;
  static constexpr size_t kBatch = 64;
  std::vector<Row> batch_ = std::vector<Row>(kBatch);
  std::vector<KeyProbe> probes_ = std::vector<KeyProbe>(kBatch);
  // Each left row's matches (a row batch's or a column batch's).
  BatchFinds finds_ = [] {
    BatchFinds f;
    f.reserve(kColumnBatchRows);
    return f;
  }();
  size_t count_ = 0;  // rows in the batch
  size_t at_ = 0;     // the next batch row to match
  uint64_t q_ = 0;
  uint64_t end_ = 0;
  bool proved_ = false;
  uint64_t next_id_ = 0;
};

}  // namespace

Row concat_row_values(std::span<const SqlValue> left, std::span<const SqlValue> right,
                      uint64_t row_id) {
  Row row;
  row.row_id = row_id;
  row.values.reserve(left.size() + right.size());
  row.values.insert(row.values.end(), left.begin(), left.end());
  row.values.insert(row.values.end(), right.begin(), right.end());
  return row;
}

Result<std::vector<Row>, ExecutorError> nested_loop_join(std::vector<Row> left,
                                                         std::vector<Row> right, JT join_type,
                                                         const TypedExpr* condition,
                                                         size_t left_width, size_t right_width) {
  return join_left_pulled(list_source(left), right, join_type, condition, std::nullopt, left_width,
                          right_width, {});
}

Result<std::vector<Row>, ExecutorError> execute_join(std::vector<Row> left, std::vector<Row> right,
                                                     JT join_type, const TypedExpr* condition,
                                                     size_t left_width, size_t right_width,
                                                     std::span<const uint64_t> picks) {
  return join_left_pulled(list_source(left), right, join_type, condition,
                          join_keys(join_type, condition, left_width), left_width, right_width,
                          picks);
}

namespace {

// The right input's rows, each charged to the statement; an error (its own or the charge's)
// gives way to the left input's first error.
Result<std::vector<Row>, ExecutorError> collect_right_rows(RowIterator& right,
                                                           const LeftSource& source) {
  std::vector<Row> right_rows;
  while (true) {
    Row row;
    Result<bool, ExecutorError> got = right.next_row_into(row);
    if (!got) return unexpected(left_error_or(source, std::move(got).error()));
    if (!*got) break;
    right_rows.push_back(std::move(row));
    if (Result<void, ExecutorError> held = charge_query_memory_row(right_rows.back().values);
        !held) {
      return unexpected(left_error_or(source, std::move(held).error()));
    }
  }
  return right_rows;
}

// The right input's rows as column vectors (the columns it was opened with), each batch
// charged to the statement by the bytes its vectors hold; an error (its own or the charge's)
// gives way to the left input's first error.
struct RightVectors {
  std::vector<BatchVector> vectors;
  size_t rows = 0;
};

Result<RightVectors, ExecutorError> collect_right_batches(RowIterator& right, size_t width,
                                                          const LeftSource& source) {
  RightVectors out;
  out.vectors.resize(width);
  ColumnBatch batch;
  bool shaped = false;
  while (true) {
    Result<bool, ExecutorError> got = right.next_batch(batch);
    if (!got) return unexpected(left_error_or(source, std::move(got).error()));
    if (!*got) break;
    const size_t n = batch.count();
    if (n == 0) continue;
    uint64_t bytes = 0;
    for (size_t j = 0; j < width; ++j) {
      BatchVector& to = out.vectors[j];
      const BatchVector& from = batch.vectors[j];
      if (!shaped) reset_batch_vector(to, from.column, from.value_kind, 0);
      const size_t at = out.rows;
      to.state.resize(at + n);
      switch (to.kind) {
        case BatchVectorKind::Int64:
          to.ints.resize(at + n);
          break;
        case BatchVectorKind::Double:
          to.doubles.resize(at + n);
          break;
        case BatchVectorKind::Bool:
          to.bools.resize(at + n);
          break;
        case BatchVectorKind::Values:
          to.values.resize(at + n);
          break;
      }
      const bool alike = from.kind == to.kind && from.value_kind == to.value_kind;
      for (size_t i = 0; i < n; ++i) {
        const size_t r = batch.row_at(i);
        if (!alike || from.state[r] == kBatchOther || to.kind == BatchVectorKind::Values) {
          const SqlValue v = from.value_at(r);
          bytes += estimate_value_bytes(v) + sizeof(SqlValue);
          store_batch_value(to, at + i, v);
          continue;
        }
        to.state[at + i] = from.state[r];
        switch (to.kind) {
          case BatchVectorKind::Int64:
            to.ints[at + i] = from.ints[r];
            break;
          case BatchVectorKind::Double:
            to.doubles[at + i] = from.doubles[r];
            break;
          default:
            to.bools[at + i] = from.bools[r];
            break;
        }
      }
      bytes += n * (sizeof(uint8_t) + sizeof(int64_t));
    }
    shaped = true;
    out.rows += n;
    if (Result<void, ExecutorError> held = charge_query_memory(bytes); !held) {
      return unexpected(left_error_or(source, std::move(held).error()));
    }
  }
  return out;
}

// Rows of `width` values holding the collected columns' values at their positions (NULL
// elsewhere: the join reads no other), each charged as collect_right_rows charges a row.
Result<std::vector<Row>, ExecutorError> rows_of_vectors(const RightVectors& collected,
                                                        const std::vector<uint64_t>& columns,
                                                        size_t width, const LeftSource& source) {
  std::vector<Row> rows(collected.rows);
  for (size_t p = 0; p < collected.rows; ++p) {
    rows[p].values.resize(width);
    for (size_t j = 0; j < columns.size(); ++j) {
      rows[p].values[columns[j]] = collected.vectors[j].value_at(p);
    }
    if (Result<void, ExecutorError> held = charge_query_memory_row(rows[p].values); !held) {
      return unexpected(left_error_or(source, std::move(held).error()));
    }
  }
  return rows;
}

}  // namespace

Result<std::vector<Row>, ExecutorError> execute_join_pulled(RowIterator& left, RowIterator& right,
                                                            JT join_type,
                                                            const TypedExpr* condition,
                                                            size_t left_width, size_t right_width,
                                                            std::span<const uint64_t> picks,
                                                            std::span<const bool> wanted) {
  const LeftSource source = [&left](Row& row) { return left.next_row_into(row); };
  std::vector<Row> right_rows = MORVEL_TRY(collect_right_rows(right, source));
  return join_left_pulled(source, right_rows, join_type, condition,
                          join_keys(join_type, condition, left_width), left_width, right_width,
                          picks, wanted);
}

bool joins_as_stream(JT join_type, const TypedExpr* condition, size_t left_width) {
  return join_type == JT::Inner && condition != nullptr &&
         equality_columns(condition, left_width).has_value();
}

Result<std::unique_ptr<RowIterator>, ExecutorError> execute_join_stream(
    std::unique_ptr<RowIterator> left, RowIterator& right, const TypedExpr& condition,
    size_t left_width, std::vector<uint64_t> picks, std::vector<ColumnMetadata> schema) {
  const LeftSource source = [&left](Row& row) { return left->next_row_into(row); };
  const std::optional<std::pair<uint64_t, uint64_t>> keys =
      equality_columns(&condition, left_width);
  if (!keys) return unexpected(left_error_or(source, short_row(left_width)));
  // An integer key's right side is collected as vectors of the columns the join reads where the
  // right input makes batches: no row of values per right row.
  std::vector<uint64_t> columns{keys->second};
  for (uint64_t c : picks) {
    if (c >= left_width &&
        std::find(columns.begin(), columns.end(), c - left_width) == columns.end()) {
      columns.push_back(c - left_width);
    }
  }
  const std::vector<ColumnMetadata>& right_schema = right.schema();
  const bool fits = std::all_of(columns.begin(), columns.end(),
                                [&](uint64_t c) { return c < right_schema.size(); });
  std::vector<Row> right_rows;
  std::unique_ptr<HashJoinStream> stream;
  if (fits &&
      batch_vector_kind(row_decode_kind(right_schema[keys->second].data_type)) ==
          BatchVectorKind::Int64 &&
      right.open_batches(columns)) {
    RightVectors collected = MORVEL_TRY(collect_right_batches(right, columns.size(), source));
    std::vector<uint64_t> sealed;
    if (std::optional<IntKeyTable> ints =
            IntKeyTable::build(collected.vectors[0], collected.rows, sealed)) {
      stream = std::make_unique<HashJoinStream>(std::move(left), std::move(*ints), sealed,
                                                std::move(columns), collected.vectors, keys->first,
                                                left_width, std::move(picks), std::move(schema));
    } else {
      // Keys no integer table holds: the rows the row calls would have given.
      right_rows = MORVEL_TRY(rows_of_vectors(collected, columns, right_schema.size(), source));
    }
  } else {
    right_rows = MORVEL_TRY(collect_right_rows(right, source));
  }
  if (!stream) {
    for (const Row& row : right_rows) {
      if (row.values.size() <= keys->second) {
        return unexpected(left_error_or(source, short_row(keys->second)));
      }
    }
    stream =
        std::make_unique<HashJoinStream>(std::move(left), right_rows, keys->first, keys->second,
                                         left_width, std::move(picks), std::move(schema));
  }
  if (Result<void, ExecutorError> held = charge_query_memory(stream->held_bytes()); !held) {
    return unexpected(stream->first_error_or(std::move(held).error()));
  }
  return std::unique_ptr<RowIterator>(std::move(stream));
}

Result<std::vector<SqlValue>, ExecutorError> evaluate_expression_list(
    std::span<const SqlValue> row, std::span<const TypedExpr> exprs) {
  std::vector<SqlValue> out;
  out.reserve(exprs.size());
  if (exprs.empty()) return out;
  const RowContext ctx{row, current_statement_time()};
  for (const TypedExpr& e : exprs) {
    SqlValue v = MORVEL_TRY(evaluate_expr(e, ctx));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace morvel::sql
