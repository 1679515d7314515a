/*
 * Computes aggregates over a table's decoded column groups, with optional GROUP BY and HAVING.
 * Without keys, each call sums up whole arrays along one road; when a group's data or an overflow
 * rules that road out, its array state is flushed into the call's accumulator, which takes all
 * later values in row order. With keys, each selected row is encoded into a key and fed to that
 * group's own accumulators. After the last column group the accumulators are finalized into rows,
 * and HAVING filters those.
 */
#include "sql/executor/query/columnar_aggregate.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/calendar.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/aggregate/accumulator.h"
#include "sql/executor/query/aggregate/key_hash.h"
#include "sql/executor/query/group_key.h"

namespace morvel::sql {
namespace columnar_aggregate_detail {

using AK = AggregateFunction::Kind;
using RK = ResolvedType::Kind;
using columnar::NullBitmap;

// Only a bare column reference yields an index; a computed expression such as `a + 1` gives none,
// which makes applies turn the query down.
std::optional<uint64_t> column_of(const TypedExpr& e) {
  if (const auto* c = e.as<TypedExprKind::ColumnRef>()) return c->column_index;
  return std::nullopt;
}

// How one call's rows are summed up while its column holds plain numbers; Generic feeds the
// call's accumulator value by value.
enum class Road : uint8_t { Generic, CountRows, CountValues, SumInt, SumDouble, MinInt, MaxInt };

// Running state of one aggregate call. Without keys, the rows so far are either in the array
// fields or in `acc`, and flush moves them from the first to the second. With keys only `expr` and
// `column` are read, as each group has accumulators of its own.
struct Call {
  const AggregateExpr* expr = nullptr;
  std::optional<uint64_t> column;
  std::unique_ptr<Accumulator> acc;
  // The array road taken so far; once a call leaves it (another chunk kind, an overflow) its
  // state goes into the accumulator, which then takes every later value in order.
  std::optional<Road> road;
  // Once set it stays set: later values go to `acc` and the array fields are not read again.
  bool generic = false;
  uint64_t count = 0;
  // Whether a value was taken yet. While false, flush hands over no sum or extreme, so a SUM over
  // nothing but NULLs leaves the accumulator as it was created.
  bool any = false;
  // The running sum on SumInt, the value kept so far on MinInt and MaxInt.
  int64_t i = 0;
  double d = 0;
};

// Borrowed view of one column in the current group's batch. It must not be used past the next
// scan.next, so aggregate builds these anew for each group.
struct Column {
  const columnar::ColumnData* data = nullptr;
  // The pointer itself is set; an empty optional behind it means that every row holds a value.
  const std::optional<NullBitmap>* nulls = nullptr;
  const ResolvedType* type = nullptr;
};

bool plain_integer(RK k) { return k == RK::Integer || k == RK::BigInt; }

// Chooses by what this group's chunk holds, so the answer can differ between groups and the caller
// compares it with the road already taken. DISTINCT goes to the accumulator because the array
// state keeps no record of values seen.
Road road_of(const Call& c, const Column* col) {
  const AggregateExpr& a = *c.expr;
  if (a.function.kind == AK::Count && !a.arg) return Road::CountRows;
  if (!col || a.distinct) return Road::Generic;
  const RK type = col->type->kind();
  // The array form alone is not enough: flush turns `i` back into an INTEGER or BIGINT value,
  // which would be the wrong kind for a column of another type held as 64-bit integers.
  const bool ints =
      std::holds_alternative<columnar::Int64Values>(*col->data) && plain_integer(type);
  const bool floats =
      (std::holds_alternative<columnar::Float64Values>(*col->data) && type == RK::Double) ||
      (std::holds_alternative<columnar::Float32Values>(*col->data) && type == RK::Float);
  switch (a.function.kind) {
    case AK::Count:
      return Road::CountValues;
    case AK::Sum:
      if (ints && a.result_type.kind() == RK::BigInt) return Road::SumInt;
      // Integers with a DOUBLE result are added as doubles, so unlike SumInt this road has no
      // integer overflow to stop at.
      if ((ints || floats) && a.result_type.kind() == RK::Double) return Road::SumDouble;
      return Road::Generic;
    case AK::Avg:
      // Integers are summed exactly and divided once, as the accumulator does.
      if (ints && a.result_type.kind() == RK::Double) return Road::SumInt;
      if (floats && a.result_type.kind() == RK::Double) return Road::SumDouble;
      return Road::Generic;
    case AK::Min:
      return ints ? Road::MinInt : Road::Generic;
    case AK::Max:
      return ints ? Road::MaxInt : Road::Generic;
    default:
      return Road::Generic;
  }
}

// Counts run unsigned but are handed over as BIGINT, so one above INT64_MAX is capped there
// instead of turning negative.
SqlValue count_state(uint64_t n) {
  return SqlValue::big_int(n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                : static_cast<int64_t>(n));
}

// Hands the array state to the accumulator as the partial state of the rows so far: the
// accumulator then holds exactly what feeding them one by one would have left.
Result<void, ExecutorError> flush(Call& c, const ResolvedType* column_type) {
  // No road was taken, as when the scan gave no groups or the first group already called for
  // Generic; there is nothing to hand over.
  if (!c.road) return {};
  std::vector<SqlValue> state;
  switch (*c.road) {
    case Road::CountRows:
    case Road::CountValues:
      if (c.count > 0) state.push_back(count_state(c.count));
      break;
    case Road::SumInt:
      if (c.any && c.expr->function.kind == AK::Avg) {
        // AVG hands over two values, the sum and then the count: 3, 4 and 8 give 15 and 3.
        state.push_back(SqlValue::decimal(c.i, 0));
        state.push_back(count_state(c.count));
      } else if (c.any) {
        state.push_back(SqlValue::big_int(c.i));
      }
      break;
    case Road::SumDouble:
      if (c.any) {
        state.push_back(SqlValue::float64(c.d));
        if (c.expr->function.kind == AK::Avg) state.push_back(count_state(c.count));
      }
      break;
    case Road::MinInt:
    case Road::MaxInt:
      if (c.any) {
        // The array holds INTEGER values widened to 64 bits, so the kept one is narrowed back to
        // the column's own kind before it reaches the accumulator.
        state.push_back(column_type && column_type->kind() == RK::Integer
                            ? SqlValue::integer(static_cast<int32_t>(c.i))
                            : SqlValue::big_int(c.i));
      }
      break;
    case Road::Generic:
      break;
  }
  // With the road cleared, another flush does nothing, so the same rows cannot be merged twice.
  c.road.reset();
  c.count = 0;
  c.any = false;
  if (state.empty()) return {};
  return c.acc->merge_partial_state(state);
}

// Calls f(value) for the selected rows from `from` that hold a value, in order, until f returns
// false; returns where it stopped (rows.size() when f took them all). The state f updates is
// kept in locals of the caller's loop body, so a dense column streams without stores.
template <class T, class F>
size_t each_value(const std::vector<T>& values, const std::optional<NullBitmap>& nulls,
                  std::span<const uint32_t> rows, size_t from, F&& f) {
  const T* v = values.data();
  // As many selected rows as values means that every row is selected, so `rows` need not be read.
  // This relies on the selection being ascending and without duplicates.
  if (!nulls && from == 0 && rows.size() == values.size()) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!f(v[i])) return i;
    }
    return rows.size();
  }
  for (size_t i = from; i < rows.size(); ++i) {
    const uint32_t r = rows[i];
    if (nulls && !nulls->is_valid(r)) continue;
    if (!f(v[r])) return i;
  }
  return rows.size();
}

// A running sum of doubles in row order: the first value is taken as it is (so -0.0 stays),
// then each one is added, as the SUM accumulator does.
template <class T>
size_t sum_doubles(Call& c, const std::vector<T>& values, const std::optional<NullBitmap>& nulls,
                   std::span<const uint32_t> rows) {
  double d = c.d;
  bool any = c.any;
  uint64_t count = 0;
  const T* v = values.data();
  if (!nulls && rows.size() == values.size()) {
    size_t i = 0;
    // With no value from an earlier group, v[0] is copied and the loop starts at 1; otherwise v[0]
    // is added like the rest. Adding it to an initial 0.0 would turn -0.0 into 0.0.
    if (!any && !rows.empty()) {
      d = static_cast<double>(v[0]);
      any = true;
      i = 1;
    }
    for (; i < rows.size(); ++i) d += static_cast<double>(v[i]);
    count = rows.size();
  } else {
    for (const uint32_t r : rows) {
      if (nulls && !nulls->is_valid(r)) continue;
      const double x = static_cast<double>(v[r]);
      d = any ? d + x : x;
      any = true;
      ++count;
    }
  }
  c.d = d;
  c.any = any;
  // Only AVG hands a count over next to a double sum.
  if (c.expr->function.kind == AK::Avg) c.count += count;
  return rows.size();
}

// Runs the call's array road over `rows` from `from`; returns where it stopped (rows.size()
// when it took them all).
size_t run_road(Call& c, Road road, const Column* col, std::span<const uint32_t> rows,
                size_t from) {
  switch (road) {
    case Road::CountRows:
      // NULLs count too, and `col` may be null on this road.
      c.count += rows.size() - from;
      return rows.size();
    case Road::CountValues: {
      const std::optional<NullBitmap>& nulls = *col->nulls;
      if (!nulls) {
        c.count += rows.size() - from;
      } else {
        for (size_t i = from; i < rows.size(); ++i) c.count += nulls->is_valid(rows[i]) ? 1 : 0;
      }
      return rows.size();
    }
    case Road::SumInt: {
      const auto& v = std::get<columnar::Int64Values>(*col->data);
      int64_t sum = c.i;
      bool any = c.any;
      uint64_t count = c.count;
      const size_t stop = each_value(v, *col->nulls, rows, from, [&](int64_t x) {
        if (!any) {
          sum = x;
          any = true;
          ++count;
          return true;
        }
        // An overflow is left to the accumulator, which reports it (or, for AVG, sums on).
        int64_t next;
        // `sum` stays as it was on overflow. With sum INT64_MAX and x 1, the loop stops at x's
        // position, flush hands over INT64_MAX and feed starts at x, so x is neither lost nor
        // added twice.
        if (__builtin_add_overflow(sum, x, &next)) return false;
        sum = next;
        ++count;
        return true;
      });
      // Written back after an early stop as well, since flush needs the state of the rows taken
      // before it.
      c.i = sum;
      c.any = any;
      c.count = count;
      return stop;
    }
    case Road::SumDouble: {
      if (const auto* d = std::get_if<columnar::Float64Values>(col->data)) {
        // sum_doubles counts from the start of the subspan, so `from` is added to get a position
        // in `rows`.
        return from + sum_doubles(c, *d, *col->nulls, rows.subspan(from));
      }
      if (const auto* f = std::get_if<columnar::Float32Values>(col->data)) {
        return from + sum_doubles(c, *f, *col->nulls, rows.subspan(from));
      }
      return from + sum_doubles(c, std::get<columnar::Int64Values>(*col->data), *col->nulls,
                                rows.subspan(from));
    }
    case Road::MinInt:
    case Road::MaxInt: {
      const bool is_min = road == Road::MinInt;
      const auto& v = std::get<columnar::Int64Values>(*col->data);
      int64_t kept = c.i;
      bool any = c.any;
      each_value(v, *col->nulls, rows, from, [&](int64_t x) {
        // `any` is tested first so that the initial 0 never competes: the minimum of 5 and 7 is 5,
        // not 0.
        if (!any || (is_min ? x < kept : x > kept)) kept = x;
        any = true;
        return true;
      });
      c.i = kept;
      c.any = any;
      return rows.size();
    }
    case Road::Generic:
      return from;
  }
  return from;
}

// On failure the returned value reads as NULL, so callers must test `error`. It is not cleared on
// success and has to be empty beforehand.
SqlValue value_at(const Column* col, uint32_t r, std::optional<ExecutorError>& error) {
  if (!col) return SqlValue();  // a column the scan did not decode reads as NULL, as in its rows
  auto v = columnar_value(*col->data, *col->nulls, r, *col->type);
  if (!v) {
    error = std::move(v).error();
    return SqlValue();
  }
  return std::move(*v);
}

// Feeds rows [from, end) of the selection to the accumulator; the position and error of the
// first failure.
std::optional<std::pair<size_t, ExecutorError>> feed(Call& c, const Column* col,
                                                     std::span<const uint32_t> rows, size_t from) {
  for (size_t i = from; i < rows.size(); ++i) {
    Result<void, ExecutorError> fed;
    if (!c.expr->arg) {
      fed = c.acc->update_ref({});
    } else {
      std::optional<ExecutorError> error;
      const SqlValue v = value_at(col, rows[i], error);
      if (error) return std::pair<size_t, ExecutorError>(i, std::move(*error));
      fed = c.acc->update_ref(std::span<const SqlValue>(&v, 1));
    }
    if (!fed) return std::pair<size_t, ExecutorError>(i, std::move(fed).error());
  }
  return std::nullopt;
}

// One GROUP BY group: the key values of the first row that had this key, and one accumulator per
// aggregate, in the order of `aggregates`.
struct GroupState {
  std::vector<SqlValue> keys;
  std::vector<std::unique_ptr<Accumulator>> accumulators;
};

// Keys and arguments must be bare columns within the table's width. Calls with a filter, an
// ordering or extra arguments are turned down because aggregate does not look at those. DISTINCT
// passes, as the accumulator handles it.
bool applies(const TableMetadata& table, std::span<const TypedExpr> group_keys,
             std::span<const AggregateExpr> aggregates) {
  const uint64_t width = table.columns.size();
  auto plain = [&](const TypedExpr& e) {
    const std::optional<uint64_t> c = column_of(e);
    return c && *c < width;
  };
  for (const TypedExpr& k : group_keys) {
    if (!plain(k)) return false;
  }
  for (const AggregateExpr& a : aggregates) {
    if (a.filter || !a.order_by.empty() || !a.extra_args.empty()) return false;
    if (a.arg ? !plain(*a.arg) : a.function.kind != AK::Count) return false;
  }
  return true;
}

Result<std::vector<Row>, ExecutorError> aggregate(KvTransaction& txn, const TableMetadata& table,
                                                  ColumnarScanRequest request,
                                                  std::span<const TypedExpr> group_keys,
                                                  std::span<const AggregateExpr> aggregates,
                                                  const TypedExpr* having, uint64_t group_limit,
                                                  ColumnarScanCounters* counters) {
  ColumnarGroupScan scan(txn, table, std::move(request), counters);
  const std::vector<ColumnMetadata>& columns = scan.table().columns;
  // Asked of the scan, as `request` has been moved from by now.
  const ColumnarRowFilter filter = scan.filter();
  const size_t n = group_keys.size();

  std::vector<Call> calls(aggregates.size());
  for (size_t j = 0; j < aggregates.size(); ++j) {
    calls[j].expr = &aggregates[j];
    if (aggregates[j].arg) calls[j].column = column_of(*aggregates[j].arg);
    calls[j].acc = create_accumulator(aggregates[j]);
  }
  std::vector<uint64_t> key_columns;
  for (const TypedExpr& k : group_keys) key_columns.push_back(*column_of(k));

  std::unordered_map<Bytes, GroupState, GroupKeyHash> groups;
  auto new_group = [&](std::vector<SqlValue> keys) {
    GroupState g;
    g.keys = std::move(keys);
    g.accumulators.reserve(aggregates.size());
    for (const AggregateExpr& a : aggregates) g.accumulators.push_back(create_accumulator(a));
    return g;
  };

  auto column_type = [&](const Call& c) -> const ResolvedType* {
    // The type comes from the schema rather than a decoded column, so the flush after the last
    // group can still use it.
    return c.column && *c.column < columns.size() ? &columns[*c.column].data_type : nullptr;
  };
  // Static so that a Column can point at it when the batch has no bitmap entry for that column.
  static const std::optional<NullBitmap> kNoBitmap;
  ColumnarGroup group;
  ColumnarSelection selection;
  std::vector<std::optional<Column>> slots(columns.size());
  auto column = [&](std::optional<uint64_t> p) -> const Column* {
    return p && *p < slots.size() && slots[*p] ? &*slots[*p] : nullptr;
  };
  Bytes key;
  std::vector<SqlValue> key_values(n);
  while (true) {
    const bool more = MORVEL_TRY(scan.next(group));
    if (!more) break;
    select_group_rows(group, columns, filter, selection);
    check_selected_rows(group, columns, filter, selection);
    // The row scan fails a row group before any of its rows reaches the aggregation.
    if (selection.error) return unexpected(std::move(*selection.error));
    // Without this, a column absent from the new group would still point at the previous group's
    // arrays.
    std::fill(slots.begin(), slots.end(), std::nullopt);
    for (size_t j = 0; j < group.positions.size(); ++j) {
      const uint64_t p = group.positions[j];
      // Positions past the schema are ignored, and of a position listed twice the first counts.
      if (p < slots.size() && !slots[p]) {
        const auto* nulls =
            j < group.batch.null_bitmaps.size() ? &group.batch.null_bitmaps[j] : &kNoBitmap;
        slots[p] = Column{&group.batch.columns[j], nulls, &columns[p].data_type};
      }
    }
    const std::span<const uint32_t> rows = selection.rows;

    if (n == 0) {
      // Call by call over the group's arrays; the row scan's first failure is the one at the
      // earliest row, the earlier call at the same row.
      std::optional<std::pair<size_t, ExecutorError>> first;
      for (size_t j = 0; j < calls.size(); ++j) {
        Call& c = calls[j];
        const Column* col = column(c.column);
        size_t from = 0;
        if (!c.generic) {
          const Road road = road_of(c, col);
          // If a SUM ran on SumInt and this group's chunk has another form, the old sum is
          // flushed, `from` is still 0, and feed takes all of this group's rows.
          if (road == Road::Generic || (c.road && *c.road != road)) {
            MORVEL_TRY_VOID(flush(c, column_type(c)));
            c.generic = true;
          } else {
            c.road = road;
            from = run_road(c, road, col, rows, 0);
            if (from < rows.size()) {
              MORVEL_TRY_VOID(flush(c, column_type(c)));
              c.generic = true;
            }
          }
        }
        if (!c.generic) continue;
        auto failed = feed(c, col, rows, from);
        // A failure cannot be returned at once, because a later call may fail at an earlier row:
        // if call 0 fails at position 9 and call 1 at 4, call 1's error is reported.
        if (failed && (!first || failed->first < first->first)) first = std::move(failed);
      }
      if (first) return unexpected(std::move(first->second));
      continue;
    }

    std::vector<const Column*> key_cols(n);
    for (size_t k = 0; k < n; ++k) key_cols[k] = column(key_columns[k]);
    std::vector<const Column*> arg_cols(calls.size());
    for (size_t j = 0; j < calls.size(); ++j) arg_cols[j] = column(calls[j].column);
    std::optional<ExecutorError> error;
    for (const uint32_t r : rows) {
      // The buffer is reused for each row; the map stores its own copy when a group is added.
      key.clear();
      for (size_t k = 0; k < n; ++k) {
        key_values[k] = value_at(key_cols[k], r, error);
        if (error) return unexpected(std::move(*error));
        MORVEL_TRY_VOID(encode_group_key(key_values[k], key));
      }
      auto it = groups.find(key);
      if (it == groups.end()) {
        // Tested only for a new key, so rows of existing groups still pass at the limit. With a
        // limit of 2, the third distinct key fails.
        if (groups.size() >= group_limit) {
          return unexpected(ExecutorError::ResourceExhausted{
              fmt::format("GROUP BY result exceeds memory limit (max groups: {})", group_limit)});
        }
        it = groups.emplace(key, new_group(key_values)).first;
      }
      // Going row by row and call by call, the first error met is already the one to report, so no
      // positions are compared here.
      for (size_t j = 0; j < calls.size(); ++j) {
        Result<void, ExecutorError> fed;
        if (!calls[j].expr->arg) {
          fed = it->second.accumulators[j]->update_ref({});
        } else {
          const SqlValue v = value_at(arg_cols[j], r, error);
          if (error) return unexpected(std::move(*error));
          fed = it->second.accumulators[j]->update_ref(std::span<const SqlValue>(&v, 1));
        }
        if (!fed) return unexpected(std::move(fed).error());
      }
    }
  }

  // Without keys there is exactly one group, even when no row was selected.
  if (n == 0) {
    GroupState g;
    for (Call& c : calls) {
      // Calls still on an array road have not passed their rows to the accumulator, and finalize
      // would miss them.
      if (!c.generic) MORVEL_TRY_VOID(flush(c, column_type(c)));
      g.accumulators.push_back(std::move(c.acc));
    }
    groups.emplace(Bytes{}, std::move(g));
  }

  std::optional<PreparedExpr> prepared_having;
  if (having) prepared_having.emplace(*having);
  RowContext rc{{}, current_statement_time()};
  std::vector<Row> out;
  uint64_t position = 0;
  for (auto& [bytes, g] : groups) {
    Row row;
    // If the second of three groups is dropped, the rows returned have ids 0 and 2.
    row.row_id = position++;  // counts the groups HAVING drops too
    row.values = std::move(g.keys);
    for (const auto& acc : g.accumulators) {
      // Finalizing comes before HAVING, so an error here fails the query even if HAVING would drop
      // the group.
      SqlValue v = MORVEL_TRY(acc->finalize());
      row.values.push_back(std::move(v));
    }
    if (prepared_having) {
      // HAVING sees the finished row: the key values first, then the aggregate results.
      rc.values = row.values;
      const bool keep = MORVEL_TRY(prepared_having->evaluate_predicate(rc));
      if (!keep) continue;
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace columnar_aggregate_detail

bool columnar_aggregate_applies(const TableMetadata& table, std::span<const TypedExpr> group_keys,
                                std::span<const AggregateExpr> aggregates) {
  return columnar_aggregate_detail::applies(table, group_keys, aggregates);
}

// Call this only when columnar_aggregate_applies returned true for the same table, keys and
// aggregates, since key column indexes are read unchecked. `group_limit` has no effect without
// keys, and rows come in no set order, as groups are kept in a hash map.
Result<std::vector<Row>, ExecutorError> columnar_aggregate(
    KvTransaction& txn, const TableMetadata& table, ColumnarScanRequest request,
    std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates,
    const TypedExpr* having, uint64_t group_limit, ColumnarScanCounters* counters) {
  return columnar_aggregate_detail::aggregate(txn, table, std::move(request), group_keys,
                                              aggregates, having, group_limit, counters);
}

}  // namespace morvel::sql
