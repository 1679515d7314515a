#include "sql/executor/query/window/window_operator.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <numeric>

#include "common/calendar.h"
#include "sql/executor/query/keyed_row_order.h"
#include "sql/executor/query/materialized_rows.h"
#include "sql/executor/query/projection_columns.h"
#include "sql/executor/query/query_memory.h"
#include "sql/executor/query/query_plan.h"
#include "sql/executor/query/row_lists.h"
#include "sql/executor/query/value_size.h"
#include "sql/executor/query/window/window_functions.h"

namespace morvel::sql {
namespace {

// The input's rows as the columns its schema names: a pending projection other than the plain
// one is applied first.
Result<std::vector<Row>, ExecutorError> window_input_rows(const QueryContext& ctx,
                                                          PlanOutput& input) {
  std::vector<Row> rows = MORVEL_TRY(collect_rows(std::move(input.rows)));
  const auto* all = input.projection.as_all();
  if (all != nullptr && all->columns.size() == input.schema.size()) return rows;
  ResultSet projected =
      MORVEL_TRY(project_rows(std::move(rows), input.projection, input.schema, ctx, nullptr));
  input.schema.clear();
  for (const ResultColumn& c : projected.columns) {
    input.schema.push_back(column_metadata(c.name, c.data_type));
  }
  std::vector<Row> out;
  out.reserve(projected.rows.size());
  for (auto& values : projected.rows) out.push_back(Row{std::move(values), 0});
  return out;
}

// Every row's values of `exprs`, flat: row i's at i * exprs.size().
// `columns[k]` is the input column key k reads when it is a plain column reference, else none.
Result<std::vector<SqlValue>, ExecutorError> evaluate_keys(
    const std::vector<Row>& rows, const std::vector<WindowExprEval>& exprs,
    const std::vector<std::optional<size_t>>& columns, int64_t now) {
  std::vector<SqlValue> keys;
  if (exprs.empty()) return keys;
  keys.reserve(rows.size() * exprs.size());
  for (const Row& row : rows) {
    const RowContext ctx{row.values, now};
    for (size_t k = 0; k < exprs.size(); ++k) {
      if (columns[k] && *columns[k] < row.values.size()) {
        keys.push_back(row.values[*columns[k]]);
        continue;
      }
      SqlValue v = MORVEL_TRY(exprs[k].evaluate(ctx));
      keys.push_back(std::move(v));
    }
  }
  return keys;
}

std::optional<size_t> column_of(const TypedExpr& e) {
  if (const auto* ref = e.as<TypedExprKind::ColumnRef>()) return ref->column_index;
  return std::nullopt;
}

// The bytes one window call holds while it runs: the rows, its keys and its per-row state.
// `list_bytes`: estimate_row_list_bytes of the rows as this call sees them.
Result<uint64_t, ExecutorError> window_call_estimate(uint64_t n, uint64_t list_bytes,
                                                     const std::vector<SqlValue>& partition_keys,
                                                     const std::vector<SqlValue>& order_keys,
                                                     const WindowExpr& w) {
  uint64_t total = list_bytes;
  const uint64_t pk = MORVEL_TRY(estimate_window_keys_bytes(partition_keys));
  const uint64_t ok = MORVEL_TRY(estimate_window_keys_bytes(order_keys));
  const uint64_t per_row =
      std::holds_alternative<WindowFunction::Aggregate>(w.function.value) && w.frame ? 104 : 80;
  const uint64_t state = MORVEL_TRY(window_bytes_mul(per_row, n));
  total = MORVEL_TRY(window_bytes_add(total, pk));
  total = MORVEL_TRY(window_bytes_add(total, ok));
  return window_bytes_add(total, state);
}

// The integer of a key value of variant `kind` (Integer or BigInt), else none.
std::optional<int64_t> integer_key(const SqlValue& v, SqlValueKind kind) {
  if (v.kind() != kind) return std::nullopt;
  if (const auto* i = v.get_if<SqlValueKind::Integer>()) return *i;
  if (const auto* b = v.get_if<SqlValueKind::BigInt>()) return *b;
  return std::nullopt;
}

struct RadixRecord {
  uint64_t key;
  size_t at;
};

// x >> s, 0 from a shift of 64 on.
uint64_t shifted_down(uint64_t x, unsigned s) { return s >= 64 ? 0 : x >> s; }

// Sorts `order` by partition keys, then ORDER BY keys, ties in input order, when there are at
// most three keys and every one is a non-NULL integer (the usual PARTITION BY / ORDER BY over
// integer columns), each key of one variant throughout (the sort orders Integer before BigInt
// whatever their values): when the keys' ranges fit 64 bits together they form one unsigned key
// (partition keys in the high bits) for a radix sort, else packed records sort; either way no
// value is compared through its variant. False, with `order` untouched, otherwise.
// `key(i, k)`: key k of row i, the partition keys first.
template <size_t W, class Key>
bool sort_packed_keys(std::vector<size_t>& order, std::vector<size_t>& starts,
                      std::vector<uint8_t>& breaks, size_t np,
                      const std::vector<SortKeySpec>& specs, Key&& key) {
  struct Packed {
    int64_t k[W];
    size_t at;
  };
  const size_t n = order.size();
  SqlValueKind kinds[W];
  for (size_t k = 0; k < W; ++k) kinds[k] = key(size_t{0}, k).kind();
  // ~v reverses the order of every int64 without overflow.
  const auto keyed = [&](size_t i, size_t k) -> std::optional<int64_t> {
    const std::optional<int64_t> v = integer_key(key(i, k), kinds[k]);
    if (!v) return v;
    return k >= np && !specs[k - np].asc ? ~*v : *v;
  };
  int64_t lo[W];
  int64_t hi[W];
  std::fill(lo, lo + W, INT64_MAX);
  std::fill(hi, hi + W, INT64_MIN);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < W; ++k) {
      const std::optional<int64_t> v = keyed(i, k);
      if (!v) return false;
      lo[k] = std::min(lo[k], *v);
      hi[k] = std::max(hi[k], *v);
    }
  }
  unsigned bits[W];
  unsigned total = 0;
  unsigned order_bits = 0;
  for (size_t k = 0; k < W; ++k) {
    bits[k] = static_cast<unsigned>(
        std::bit_width(static_cast<uint64_t>(hi[k]) - static_cast<uint64_t>(lo[k])));
    total += bits[k];
    if (k >= np) order_bits += bits[k];
  }
  if (total <= 64) {
    std::vector<RadixRecord> recs(n);
    for (size_t i = 0; i < n; ++i) {
      uint64_t c = 0;
      for (size_t k = 0; k < W; ++k) {
        c = bits[k] >= 64 ? 0 : c << bits[k];
        c |= static_cast<uint64_t>(*keyed(i, k)) - static_cast<uint64_t>(lo[k]);
      }
      recs[i] = RadixRecord{c, i};
    }
    radix_sort_by(recs, total, [](const RadixRecord& r) { return r.key; });
    breaks.resize(n);
    for (size_t i = 0; i < n; ++i) {
      order[i] = recs[i].at;
      if (i == 0 ||
          shifted_down(recs[i].key, order_bits) != shifted_down(recs[i - 1].key, order_bits)) {
        starts.push_back(i);
      }
      breaks[i] = i == 0 || recs[i].key != recs[i - 1].key;
    }
    return true;
  }
  std::vector<Packed> packed(n);
  for (size_t i = 0; i < n; ++i) {
    Packed& p = packed[i];
    p.at = i;
    for (size_t k = 0; k < W; ++k) p.k[k] = *keyed(i, k);
  }
  std::sort(packed.begin(), packed.end(), [](const Packed& a, const Packed& b) {
    for (size_t k = 0; k < W; ++k) {
      if (a.k[k] != b.k[k]) return a.k[k] < b.k[k];
    }
    return a.at < b.at;
  });
  breaks.resize(n);
  for (size_t i = 0; i < n; ++i) {
    order[i] = packed[i].at;
    if (i == 0 || !std::equal(packed[i].k, packed[i].k + np, packed[i - 1].k)) starts.push_back(i);
    breaks[i] = i == 0 || !std::equal(packed[i].k, packed[i].k + W, packed[i - 1].k);
  }
  return true;
}

// Sorts `order` by partition keys, then ORDER BY keys, ties in input order, when there are at
// most three keys and every one is a non-NULL integer (the usual PARTITION BY / ORDER BY over
// integer columns), each key of one variant throughout (the sort orders Integer before BigInt
// whatever their values): packed records sort in place of positions that compare values
// through their variants. False, with `order` untouched, otherwise; `starts` receives where
// each partition begins.
template <class Key>
bool sort_integer_keys(std::vector<size_t>& order, std::vector<size_t>& starts,
                       std::vector<uint8_t>& breaks, size_t np, size_t no,
                       const std::vector<SortKeySpec>& specs, Key&& key) {
  if (order.empty()) return false;
  switch (np + no) {
    case 1:
      return sort_packed_keys<1>(order, starts, breaks, np, specs, key);
    case 2:
      return sort_packed_keys<2>(order, starts, breaks, np, specs, key);
    case 3:
      return sort_packed_keys<3>(order, starts, breaks, np, specs, key);
    default:
      return false;
  }
}

// The key estimate of `count` values of one integer kind each, as estimate_window_keys_bytes
// forms it over the values.
Result<uint64_t, ExecutorError> integer_keys_bytes(uint64_t count, SqlValueKind kind) {
  const uint64_t each = kind == SqlValueKind::Integer ? 48 + 4 : 48 + 8;
  return window_bytes_mul(each, count);
}

// Only explicit RANGE frames read the ORDER BY values; peer groups come from the sort.
bool reads_order_values(const WindowExpr& w) {
  return !is_default_window_frame(w.frame) && w.frame->units == ast::WindowFrameUnits::Range;
}

// The sort keys of a call when every one is a plain column: the partition columns, then the
// ORDER BY columns with their directions.
struct PlainSortKeys {
  std::vector<size_t> columns;
  size_t np = 0;
  std::vector<std::pair<bool, bool>> directions;
  bool operator==(const PlainSortKeys&) const = default;
};

std::optional<PlainSortKeys> plain_sort_keys(const WindowExpr& w) {
  PlainSortKeys keys;
  keys.np = w.partition_by.size();
  for (const TypedExpr& e : w.partition_by) {
    const std::optional<size_t> c = column_of(e);
    if (!c) return std::nullopt;
    keys.columns.push_back(*c);
  }
  for (const SortExpr& s : w.order_by) {
    const std::optional<size_t> c = column_of(s.expr);
    if (!c) return std::nullopt;
    keys.columns.push_back(*c);
    keys.directions.emplace_back(s.asc, s.nulls_first);
  }
  return keys;
}

// A sort straight from plain key columns, kept for a later call over the same keys: it would
// sort the same rows into the same order.
struct KeptWindowSort {
  PlainSortKeys keys;
  std::vector<size_t> order;
  std::vector<size_t> starts;
  std::vector<uint8_t> breaks;
};

Result<std::vector<SqlValue>, ExecutorError> run_window_call(
    const QueryContext& ctx, const WindowExpr& w, const std::vector<Row>& rows, uint64_t list_bytes,
    WindowMemoryTracker& tracker, int64_t now, std::optional<KeptWindowSort>& kept, bool keep) {
  std::vector<WindowExprEval> partition_exprs;
  std::vector<std::optional<size_t>> partition_columns;
  partition_exprs.reserve(w.partition_by.size());
  for (const TypedExpr& e : w.partition_by) {
    partition_exprs.emplace_back(e, &ctx);
    partition_columns.push_back(column_of(e));
  }
  std::vector<WindowExprEval> order_exprs;
  std::vector<std::optional<size_t>> order_columns;
  order_exprs.reserve(w.order_by.size());
  for (const SortExpr& s : w.order_by) {
    order_exprs.emplace_back(s.expr, &ctx);
    order_columns.push_back(column_of(s.expr));
  }
  const PreparedWindowArgs args(w, &ctx);

  // Row positions sorted by partition, then by the call's ORDER BY; stable, so ties keep input
  // order.
  const size_t n = rows.size();
  const size_t np = partition_exprs.size();
  const size_t no = order_exprs.size();
  const std::vector<SortKeySpec> specs = sort_key_specs(w.order_by);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // Where each partition starts in `order`, and where peer groups start (after a packed sort).
  std::vector<size_t> starts;
  std::vector<uint8_t> breaks;

  // Keys that are plain integer columns sort straight from the rows: no key values are built.
  std::vector<size_t> key_columns;
  for (const auto& c : partition_columns) key_columns.push_back(c.value_or(SIZE_MAX));
  for (const auto& c : order_columns) key_columns.push_back(c.value_or(SIZE_MAX));
  bool direct = np + no > 0 && n > 0;
  for (const size_t c : key_columns) {
    for (size_t i = 0; direct && i < n; ++i) direct = c < rows[i].values.size();
  }
  const std::optional<PlainSortKeys> plain = plain_sort_keys(w);
  if (direct && kept && plain && kept->keys == *plain) {
    order = std::move(kept->order);
    starts = std::move(kept->starts);
    breaks = std::move(kept->breaks);
  } else {
    direct = direct && sort_integer_keys(order, starts, breaks, np, no, specs,
                                         [&](size_t i, size_t k) -> const SqlValue& {
                                           return rows[i].values[key_columns[k]];
                                         });
  }
  kept.reset();
  std::vector<SqlValue> pkeys;
  std::vector<SqlValue> okeys;
  uint64_t held = 0;
  if (direct) {
    uint64_t keys_bytes = 0;
    for (const size_t c : key_columns) {
      const uint64_t b = MORVEL_TRY(integer_keys_bytes(n, rows[0].values[c].kind()));
      keys_bytes = MORVEL_TRY(window_bytes_add(keys_bytes, b));
    }
    held = MORVEL_TRY(window_call_estimate(n, list_bytes, pkeys, okeys, w));
    held = MORVEL_TRY(window_bytes_add(held, keys_bytes));
  } else {
    pkeys = MORVEL_TRY(evaluate_keys(rows, partition_exprs, partition_columns, now));
    okeys = MORVEL_TRY(evaluate_keys(rows, order_exprs, order_columns, now));
    held = MORVEL_TRY(window_call_estimate(n, list_bytes, pkeys, okeys, w));
  }
  MORVEL_TRY_VOID(tracker.reserve(held));
  // The statement's account: the call's keys and state (its rows are charged already).
  MORVEL_TRY_VOID(charge_query_memory(held > list_bytes ? held - list_bytes : 0));
  const auto partition_order = [&](size_t a, size_t b) {
    for (size_t k = 0; k < np; ++k) {
      const Ordering o = compare_sort_values(pkeys[a * np + k], pkeys[b * np + k], true, false);
      if (o != Ordering::Equal) return o;
    }
    return Ordering::Equal;
  };
  if (!direct && np + no > 0 &&
      !sort_integer_keys(order, starts, breaks, np, no, specs,
                         [&](size_t i, size_t k) -> const SqlValue& {
                           return k < np ? pkeys[i * np + k] : okeys[i * no + (k - np)];
                         })) {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const Ordering p = partition_order(a, b);
      if (p != Ordering::Equal) return p == Ordering::Less;
      if (no == 0) return false;
      return compare_rows_by_sort_keys(std::span(okeys).subspan(a * no, no),
                                       std::span(okeys).subspan(b * no, no),
                                       specs) == Ordering::Less;
    });
  }

  if (starts.empty()) {
    for (size_t i = 0; i < n; ++i) {
      if (i == 0 || partition_order(order[i - 1], order[i]) != Ordering::Equal) starts.push_back(i);
    }
  }
  std::vector<SqlValue>().swap(pkeys);
  // The ORDER BY keys in sorted order, so that each partition reads them in sequence.
  std::vector<SqlValue> sorted_keys;
  if (!direct && (breaks.empty() || reads_order_values(w))) {
    sorted_keys.reserve(okeys.size());
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < no; ++k) sorted_keys.push_back(std::move(okeys[order[i] * no + k]));
    }
  } else if (no > 0 && reads_order_values(w)) {
    sorted_keys.reserve(n * no);
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < no; ++k) {
        sorted_keys.push_back(rows[order[i]].values[key_columns[np + k]]);
      }
    }
  }
  std::vector<SqlValue>().swap(okeys);
  std::vector<SqlValue> out(n);
  WindowFrameBudget budget;
  WindowPartition part;
  part.rows = rows;
  part.order_keys = sorted_keys;
  // Calls that never read the ORDER BY values see none; their peers come from the sort.
  part.key_count = sorted_keys.empty() ? 0 : no;
  part.peer_breaks = breaks;
  part.statement_time = now;
  for (size_t s = 0; s < starts.size(); ++s) {
    const size_t end = s + 1 < starts.size() ? starts[s + 1] : n;
    part.order = std::span(order).subspan(starts[s], end - starts[s]);
    part.key_offset = starts[s];
    MORVEL_TRY_VOID(evaluate_window_functions(w, args, part, out, budget, tracker));
  }
  MORVEL_TRY_VOID(tracker.release(held));
  if (keep && direct && plain) {
    kept = KeptWindowSort{*plain, std::move(order), std::move(starts), std::move(breaks)};
  }
  return out;
}

}  // namespace

bool window_takes_projection(const Projection& projection) {
  const auto* cols = projection.as_columns();
  if (cols == nullptr) return false;
  std::vector<size_t> taken;
  for (const ProjectedColumn& c : cols->columns) {
    const auto* ref = c.expr.as<TypedExprKind::ColumnRef>();
    if (!ref) return false;
    taken.push_back(static_cast<size_t>(ref->column_index));
  }
  std::sort(taken.begin(), taken.end());
  return std::adjacent_find(taken.begin(), taken.end()) == taken.end();
}

Result<PlanOutput, ExecutorError> execute_window(const QueryContext& ctx, PlanOutput input,
                                                 const std::vector<WindowExpr>& windows,
                                                 const Row* outer, const Projection* above) {
  std::vector<Row> rows = MORVEL_TRY(window_input_rows(ctx, input));
  WindowMemoryTracker tracker = WindowMemoryTracker::disabled();
  const size_t width = input.schema.size();
  const size_t outer_width = outer ? outer->values.size() : 0;
  // The row list as each call sees it: the input rows, then the columns of the calls before.
  // Summed in the same walk as each row's estimate (a row's values are read once); its
  // overflow is reported after the walk, where estimate_row_list_bytes would report it.
  uint64_t list_bytes = 0;
  bool list_overflow = __builtin_mul_overflow(uint64_t{32}, rows.size(), &list_bytes);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].row_id = i;
    std::vector<SqlValue>& values = rows[i].values;
    if (outer) values.insert(values.end(), outer->values.begin(), outer->values.end());
    uint64_t bytes = MORVEL_TRY(window_bytes_mul(48, values.capacity()));
    uint64_t slots = 0;
    list_overflow = list_overflow || __builtin_mul_overflow(uint64_t{48}, values.size(), &slots) ||
                    __builtin_add_overflow(list_bytes, slots, &list_bytes);
    for (const SqlValue& v : values) {
      const uint64_t b = estimate_value_bytes(v);
      bytes = MORVEL_TRY(window_bytes_add(bytes, b));
      list_overflow = list_overflow || __builtin_add_overflow(list_bytes, b, &list_bytes);
    }
    MORVEL_TRY_VOID(tracker.reserve(bytes));
    // The statement's account holds the partitions' rows, whatever the operator's own tracker.
    MORVEL_TRY_VOID(charge_query_memory(bytes));
  }
  if (list_overflow) return unexpected(window_estimate_overflow_error());
  const int64_t now = current_statement_time();
  std::vector<std::vector<SqlValue>> columns;
  columns.reserve(windows.size());
  std::vector<std::optional<PlainSortKeys>> plain_keys;
  for (const WindowExpr& w : windows) plain_keys.push_back(plain_sort_keys(w));
  std::optional<KeptWindowSort> kept;
  for (size_t i = 0; i < windows.size(); ++i) {
    const WindowExpr& w = windows[i];
    // Kept only while the next call sorts by the same keys.
    const bool keep = plain_keys[i] && i + 1 < windows.size() && plain_keys[i + 1] == plain_keys[i];
    std::vector<SqlValue> column =
        MORVEL_TRY(run_window_call(ctx, w, rows, list_bytes, tracker, now, kept, keep));
    const uint64_t added = MORVEL_TRY(estimate_window_keys_bytes(column));
    MORVEL_TRY_VOID(charge_query_memory(added));
    list_bytes = MORVEL_TRY(window_bytes_add(list_bytes, added));
    columns.push_back(std::move(column));
  }

  std::vector<ColumnMetadata> schema = std::move(input.schema);
  for (size_t i = 0; i < windows.size(); ++i) {
    schema.push_back(column_metadata(fmt::format("__window_{}", i), windows[i].result_type));
  }
  // The projection above takes each output value out of the row or a window column, into the
  // row's own value list: the output rows are built once, mostly without an allocation.
  std::vector<size_t> taken;
  bool in_place = above != nullptr && outer == nullptr && window_takes_projection(*above);
  if (in_place) {
    for (const ProjectedColumn& c : above->as_columns()->columns) {
      taken.push_back(static_cast<size_t>(c.expr.as<TypedExprKind::ColumnRef>()->column_index));
    }
    in_place = std::all_of(taken.begin(), taken.end(),
                           [&](size_t at) { return at < width + windows.size(); });
  }
  if (in_place) {
    std::vector<SqlValue> picked;
    picked.reserve(taken.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      std::vector<SqlValue>& values = rows[r].values;
      picked.clear();
      for (const size_t at : taken) {
        picked.push_back(at < width ? std::move(values[at]) : std::move(columns[at - width][r]));
      }
      values.clear();
      values.reserve(picked.size());
      for (SqlValue& v : picked) values.push_back(std::move(v));
    }
    columns.clear();
    tracker.clear();
    std::vector<ColumnMetadata> projected;
    const auto& cols = above->as_columns()->columns;
    projected.reserve(cols.size());
    std::vector<std::string> names;
    names.reserve(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      ResultColumn c = output_column_name(cols[i], i);
      names.push_back(c.name);
      projected.push_back(column_metadata(std::move(c.name), c.data_type));
    }
    auto it = std::make_unique<MaterializedRows>(projected, std::move(rows));
    return PlanOutput{Projection::all(std::move(names)), std::move(it), std::move(projected)};
  }

  std::vector<std::string> names;
  names.reserve(schema.size());
  for (const ColumnMetadata& c : schema) names.push_back(c.name);
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<SqlValue>& values = rows[r].values;
    values.resize(values.size() - outer_width);
    values.reserve(width + columns.size());
    for (auto& column : columns) values.push_back(std::move(column[r]));
  }
  tracker.clear();
  if (above != nullptr) {
    ResultSet projected = MORVEL_TRY(project_result_rows(std::move(rows), *above, schema));
    std::vector<ColumnMetadata> out_schema;
    std::vector<std::string> out_names;
    std::vector<Row> out_rows;
    out_rows.reserve(projected.rows.size());
    for (size_t i = 0; i < projected.rows.size(); ++i) {
      out_rows.push_back(Row{std::move(projected.rows[i]), i});
    }
    for (const ResultColumn& c : projected.columns) {
      out_names.push_back(c.name);
      out_schema.push_back(column_metadata(c.name, c.data_type));
    }
    auto it = std::make_unique<MaterializedRows>(out_schema, std::move(out_rows));
    return PlanOutput{Projection::all(std::move(out_names)), std::move(it), std::move(out_schema)};
  }
  auto it = std::make_unique<MaterializedRows>(schema, std::move(rows));
  return PlanOutput{Projection::all(std::move(names)), std::move(it), std::move(schema)};
}

}  // namespace morvel::sql
