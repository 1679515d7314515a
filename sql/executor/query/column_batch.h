// Column batches: up to kColumnBatchRows rows of an operator's output handed out column by
// column, for consumers that read a few columns of many rows (aggregates, join probes) and would
// otherwise pay for a value object per column and row. A producer that can make them says so in
// RowIterator::open_batches; the consumer reads them through RowIterator::next_batch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "common/prefetch.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// The most rows one batch holds.
inline constexpr size_t kColumnBatchRows = 1024;

// How a batch holds one column's values.
enum class BatchVectorKind : uint8_t {
  Int64,   // INTEGER or BIGINT values, widened (the vector's value_kind says which)
  Double,  // DOUBLE values
  Bool,    // BOOLEAN values, 0 or 1
  Values,  // any other kind: the values themselves
};

// What one row holds in a vector.
inline constexpr uint8_t kBatchNull = 0;   // NULL
inline constexpr uint8_t kBatchValue = 1;  // a value of the vector's kind, in its fixed array
// A value of another kind than the vector's (a stored row not of its column's type): it is in
// `others`, and the fixed arrays hold nothing meaningful for the row.
inline constexpr uint8_t kBatchOther = 2;

// One column of a batch. For a fixed kind, row i's value is ints[i], doubles[i] or bools[i]
// when state[i] is kBatchValue; for Values it is values[i] (state still says NULL or not).
struct BatchVector {
  uint64_t column = 0;  // the position in the producer's schema
  BatchVectorKind kind = BatchVectorKind::Values;
  SqlValueKind value_kind = SqlValueKind::Null;  // Integer or BigInt for Int64
  std::vector<uint8_t> state;  // one per row: kBatchNull, kBatchValue, kBatchOther
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<uint8_t> bools;
  std::vector<SqlValue> values;
  // The kBatchOther rows' values, in row order.
  std::vector<std::pair<uint32_t, SqlValue>> others;
  bool has_others() const { return !others.empty(); }

  // Row i's value as a SqlValue (a copy), whatever form holds it.
  SqlValue value_at(size_t i) const {
    switch (state[i]) {
      case kBatchNull:
        return SqlValue::null();
      case kBatchOther:
        return other_at(i);
      default:
        break;
    }
    switch (kind) {
      case BatchVectorKind::Int64:
        return value_kind == SqlValueKind::Integer
                   ? SqlValue::integer(static_cast<int32_t>(ints[i]))
                   : SqlValue::big_int(ints[i]);
      case BatchVectorKind::Double:
        return SqlValue::float64(doubles[i]);
      case BatchVectorKind::Bool:
        return SqlValue::boolean(bools[i] != 0);
      default:
        return values[i];
    }
  }
  // The value of a kBatchOther row.
  const SqlValue& other_at(size_t i) const {
    auto it = std::lower_bound(others.begin(), others.end(), i,
                               [](const auto& e, size_t row) { return e.first < row; });
    return it->second;
  }
};

// Rows of a producer as column vectors: `rows` rows in the vectors, of which the selected ones
// are handed out, in ascending order: every row when `selected` is false, else the rows named
// by `selection`. `vectors` follow the columns asked of open_batches, in that order.
struct ColumnBatch {
  size_t rows = 0;
  std::vector<BatchVector> vectors;
  std::vector<uint64_t> row_ids;  // one per row: the row id a row-path pull would carry
  bool selected = false;
  std::vector<uint16_t> selection;

  // How many rows are handed out, and the position in the vectors of the i-th of them.
  size_t count() const { return selected ? selection.size() : rows; }
  size_t row_at(size_t i) const { return selected ? selection[i] : i; }
};

// The vector kind a column of values of `kind` takes.
inline BatchVectorKind batch_vector_kind(SqlValueKind kind) {
  switch (kind) {
    case SqlValueKind::Integer:
    case SqlValueKind::BigInt:
      return BatchVectorKind::Int64;
    case SqlValueKind::Double:
      return BatchVectorKind::Double;
    case SqlValueKind::Boolean:
      return BatchVectorKind::Bool;
    default:
      return BatchVectorKind::Values;
  }
}

// Sets `v` up for `rows` rows of `kind` (batch_vector_kind picks its form), reusing storage.
inline void reset_batch_vector(BatchVector& v, uint64_t column, SqlValueKind kind, size_t rows) {
  v.column = column;
  v.value_kind = kind;
  v.kind = batch_vector_kind(kind);
  v.state.resize(rows);
  v.others.clear();
  switch (v.kind) {
    case BatchVectorKind::Int64:
      v.ints.resize(rows);
      break;
    case BatchVectorKind::Double:
      v.doubles.resize(rows);
      break;
    case BatchVectorKind::Bool:
      v.bools.resize(rows);
      break;
    case BatchVectorKind::Values:
      v.values.resize(rows);
      break;
  }
}

// Stores `value` as row i of `v` (set up by reset_batch_vector; rows stored in ascending order).
inline void store_batch_value(BatchVector& v, size_t i, const SqlValue& value) {
  const SqlValueKind k = value.kind();
  if (k == SqlValueKind::Null) {
    v.state[i] = kBatchNull;
    if (v.kind == BatchVectorKind::Values) v.values[i] = SqlValue::null();
    return;
  }
  if (v.kind == BatchVectorKind::Values) {
    v.state[i] = kBatchValue;
    v.values[i] = value;
    return;
  }
  if (k != v.value_kind) {
    v.state[i] = kBatchOther;
    v.others.emplace_back(static_cast<uint32_t>(i), value);
    return;
  }
  v.state[i] = kBatchValue;
  switch (v.kind) {
    case BatchVectorKind::Int64:
      v.ints[i] = k == SqlValueKind::Integer ? value.get<SqlValueKind::Integer>()
                                             : value.get<SqlValueKind::BigInt>();
      break;
    case BatchVectorKind::Double:
      v.doubles[i] = value.get<SqlValueKind::Double>();
      break;
    default:
      v.bools[i] = value.get<SqlValueKind::Boolean>() ? 1 : 0;
      break;
  }
}

// Sets `batch` up to hand out all of its `rows` rows in `vectors` vectors, their row ids
// counted on from `next_id` (left past them).
inline void start_column_batch(ColumnBatch& batch, size_t rows, size_t vectors, uint64_t& next_id) {
  batch.rows = rows;
  batch.selected = false;
  batch.selection.clear();
  batch.row_ids.resize(rows);
  std::iota(batch.row_ids.begin(), batch.row_ids.end(), next_id);
  next_id += rows;
  batch.vectors.resize(vectors);
}

// Bytes an array may hold and still be read from the first-level cache.
inline constexpr size_t kNearCacheBytes = 32 << 10;

// Rows `from[0..n)` of `src` as rows `to(0..n)` of `out` (ascending), which holds `rows` rows,
// for column `column`; rows no `to` names are left as they were.
template <class Index, class To>
inline void copy_batch_rows(BatchVector& out, uint64_t column, const BatchVector& src,
                            const Index* from, To&& to, size_t n, size_t rows) {
  out.column = column;
  out.kind = src.kind;
  out.value_kind = src.value_kind;
  out.others.clear();
  // Where the source outgrows the first-level cache, each load is started a group ahead.
  const auto take = [&](auto& into, const auto& values) {
    into.resize(rows);
    constexpr size_t kAhead = 16;
    if (values.size() * sizeof(values[0]) <= kNearCacheBytes || n <= kAhead) {
      for (size_t i = 0; i < n; ++i) into[to(i)] = values[from[i]];
      return;
    }
    for (size_t i = 0; i < n - kAhead; ++i) {
      prefetch_line(&values[from[i + kAhead]]);
      into[to(i)] = values[from[i]];
    }
    for (size_t i = n - kAhead; i < n; ++i) into[to(i)] = values[from[i]];
  };
  take(out.state, src.state);
  switch (src.kind) {
    case BatchVectorKind::Int64:
      take(out.ints, src.ints);
      break;
    case BatchVectorKind::Double:
      take(out.doubles, src.doubles);
      break;
    case BatchVectorKind::Bool:
      take(out.bools, src.bools);
      break;
    case BatchVectorKind::Values:
      take(out.values, src.values);
      break;
  }
  if (src.has_others()) {
    for (size_t i = 0; i < n; ++i) {
      if (out.state[to(i)] == kBatchOther) out.others.emplace_back(to(i), src.other_at(from[i]));
    }
  }
}

// Rows `from[0..n)` of `src` as rows 0..n of `out`, for column `column`.
template <class Index>
inline void gather_batch_vector(BatchVector& out, uint64_t column, const BatchVector& src,
                                const Index* from, size_t n) {
  copy_batch_rows(
      out, column, src, from, [](size_t i) { return i; }, n, n);
}

// Rows `from[0..n)` of `src` as rows `to[0..n)` (ascending) of `out`, which holds `rows` rows,
// NULL where no `to` names them.
template <class Index>
inline void place_batch_vector(BatchVector& out, uint64_t column, const BatchVector& src,
                               const Index* from, const uint16_t* to, size_t n, size_t rows) {
  out.state.assign(rows, kBatchNull);
  copy_batch_rows(
      out, column, src, from, [to](size_t i) { return size_t{to[i]}; }, n, rows);
}

}  // namespace morvel::sql
