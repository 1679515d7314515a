#include "sql/executor/select/index_probe.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "common/calendar.h"
#include "common/endian.h"
#include "core/kv/range_keys.h"
#include "core/kv/row_key.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/functions/comparison.h"
#include "sql/functions/row_context.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"
#include "sql/values/sql_value_eq.h"

namespace morvel::sql {
namespace {

using VK = SqlValueKind;
using RK = ResolvedType::Kind;
using T = TypedExprKind;

std::atomic<bool> g_probes_enabled{true};

// Deeper predicates are left to the scan rather than walked here.
constexpr int kMaxProbeDepth = 64;
// Key combinations probed over an index's second and later columns (IN lists multiply).
constexpr size_t kMaxProbeKeys = 1024;
// Beyond this many index entries reading rows one by one costs more than a scan may.
constexpr size_t kMaxCandidates = size_t{1} << 16;
// Up to this many, when the ids are dense enough to be read as one range walk (below).
constexpr size_t kMaxDenseCandidates = size_t{1} << 20;
// A run of ascending ids is read by walking its row-key range when the range holds at most
// this many keys per wanted id; a sparser run is read by point lookups.
constexpr uint64_t kDenseSpanFactor = 4;
// Runs shorter than this are read by point lookups: a scan costs more to open.
constexpr size_t kMinRangeRun = 16;

// The kind every non-NULL stored value of a column of this type has: writes fit values to the
// column type first.
std::optional<VK> stored_kind(const ResolvedType& type) {
  switch (type.kind()) {
    case RK::Integer:
      return VK::Integer;
    case RK::BigInt:
      return VK::BigInt;
    case RK::Float:
      return VK::Float;
    case RK::Double:
      return VK::Double;
    case RK::Text:
      return VK::Text;
    case RK::Blob:
      return VK::Blob;
    case RK::Boolean:
      return VK::Boolean;
    case RK::Timestamp:
      return VK::Timestamp;
    case RK::Date:
      return VK::Date;
    case RK::Time:
      return VK::Time;
    case RK::Interval:
      return VK::Interval;
    case RK::Decimal:
      return VK::Decimal;
    default:
      return std::nullopt;
  }
}

bool is_int_kind(VK k) { return k == VK::Integer || k == VK::BigInt; }

// One side of a comparison: a column of the table, or a value that is the same for every row.
struct Side {
  bool column = false;
  uint64_t position = 0;
  std::optional<VK> kind;  // a column's stored kind; none: unknown
  SqlValue value;          // a constant's
};

// Two sides whose comparison never fails, whatever the stored row (NaN makes float
// comparisons fail, so floats are left out).
bool comparable(const Side& a, const Side& b) {
  if ((!a.column && a.value.is_null()) || (!b.column && b.value.is_null())) return true;
  const std::optional<VK> ka = a.column ? a.kind : std::optional<VK>(a.value.kind());
  const std::optional<VK> kb = b.column ? b.kind : std::optional<VK>(b.value.kind());
  if (!ka || !kb) return false;
  if (is_int_kind(*ka) && is_int_kind(*kb)) return true;
  if ((*ka == VK::Decimal && (is_int_kind(*kb) || *kb == VK::Decimal)) ||
      (*kb == VK::Decimal && is_int_kind(*ka))) {
    return true;
  }
  if (*ka != *kb) return false;
  switch (*ka) {
    case VK::Text:
    case VK::Blob:
    case VK::Boolean:
    case VK::Timestamp:
    case VK::Date:
    case VK::Time:
    case VK::Interval:
      return true;
    default:
      return false;
  }
}

// The value an index entry of a column of stored kind `kind` holds when the column equals `v`
// exactly; `never` when no stored value can equal it; none when the index cannot tell.
struct KeyValue {
  bool never = false;
  SqlValue value;
};
std::optional<KeyValue> key_value_for(VK kind, const SqlValue& v) {
  if (v.is_null()) return KeyValue{true, {}};
  switch (kind) {
    case VK::Integer:
      if (v.kind() == VK::Integer) return KeyValue{false, v};
      if (v.kind() == VK::BigInt) {
        const int64_t x = v.get<VK::BigInt>();
        if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
          return KeyValue{true, {}};
        }
        return KeyValue{false, SqlValue::integer(static_cast<int32_t>(x))};
      }
      return std::nullopt;
    case VK::BigInt:
      if (v.kind() == VK::BigInt) return KeyValue{false, v};
      if (v.kind() == VK::Integer) return KeyValue{false, SqlValue::big_int(v.get<VK::Integer>())};
      return std::nullopt;
    case VK::Text:
    case VK::Blob:
    case VK::Boolean:
    case VK::Timestamp:
    case VK::Date:
    case VK::Time:
      // Equality of these kinds is identity, and identical values encode identically.
      if (v.kind() == kind) return KeyValue{false, v};
      return std::nullopt;
    default:
      // Floats: -0.0 equals 0.0 but not in the index.
      return std::nullopt;
  }
}

class PredicateShape {
 public:
  PredicateShape(const TableMetadata& table, std::span<const SqlValue> outer)
      : table_(table), width_(table.columns.size()), now_(current_statement_time()) {
    row_.assign(width_, SqlValue());
    row_.insert(row_.end(), outer.begin(), outer.end());
  }

  // Whether evaluating `e` over any stored row of the table gives TRUE, FALSE or NULL without
  // failing and without side effects.
  bool safe(const TypedExpr& e, int depth = 0) {
    if (depth > kMaxProbeDepth) return false;
    if (is_constant(e, depth)) {
      std::optional<SqlValue> v = evaluate(e);
      return v && (v->is_null() || v->kind() == VK::Boolean);
    }
    if (const auto* c = e.as<T::ColumnRef>()) {
      return c->column_index < width_ && stored_kind(table_.columns[c->column_index].data_type) ==
                                             std::optional<VK>(VK::Boolean);
    }
    if (const auto* b = e.as<T::BinaryOp>()) {
      if (b->op == ast::BinaryOperator::And || b->op == ast::BinaryOperator::Or) {
        return safe(*b->left, depth + 1) && safe(*b->right, depth + 1);
      }
      if (!is_comparison(b->op)) return false;
      std::optional<Side> l = side(*b->left, depth + 1);
      if (!l) return false;
      std::optional<Side> r = side(*b->right, depth + 1);
      return r && comparable(*l, *r);
    }
    if (const auto* u = e.as<T::UnaryOp>()) {
      return u->op == ast::UnaryOperator::Not && safe(*u->operand, depth + 1);
    }
    if (const auto* n = e.as<T::IsNull>()) return side(*n->expr, depth + 1).has_value();
    if (const auto* b = e.as<T::Between>()) {
      std::optional<Side> v = side(*b->expr, depth + 1);
      if (!v) return false;
      std::optional<Side> lo = side(*b->low, depth + 1);
      if (!lo || !comparable(*v, *lo)) return false;
      std::optional<Side> hi = side(*b->high, depth + 1);
      return hi && comparable(*v, *hi);
    }
    if (const auto* in = e.as<T::InList>()) {
      std::optional<Side> probe = side(*in->expr, depth + 1);
      if (!probe) return false;
      for (const TypedExpr& item : in->list) {
        std::optional<Side> s = side(item, depth + 1);
        if (!s || !comparable(*probe, *s)) return false;
      }
      return true;
    }
    return false;
  }

  // A column of the table, or a constant that evaluates.
  std::optional<Side> side(const TypedExpr& e, int depth) {
    if (const auto* c = e.as<T::ColumnRef>(); c && c->column_index < width_) {
      return Side{true, c->column_index, stored_kind(table_.columns[c->column_index].data_type),
                  SqlValue()};
    }
    if (!is_constant(e, depth)) return std::nullopt;
    std::optional<SqlValue> v = evaluate(e);
    if (!v) return std::nullopt;
    return Side{false, 0, std::nullopt, std::move(*v)};
  }

  static bool is_comparison(ast::BinaryOperator op) {
    return op >= ast::BinaryOperator::Eq && op <= ast::BinaryOperator::GtEq;
  }

 private:
  // No column of the table, no subquery and no function call (which may be volatile): the same
  // value for every row.
  bool is_constant(const TypedExpr& e, int depth) const {
    if (depth > kMaxProbeDepth) return false;
    const auto all = [&](std::initializer_list<const TypedExpr*> parts) {
      return std::all_of(parts.begin(), parts.end(),
                         [&](const TypedExpr* p) { return !p || is_constant(*p, depth + 1); });
    };
    return std::visit(
        [&](const auto& n) -> bool {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, T::Literal>) {
            return true;
          } else if constexpr (std::is_same_v<N, T::ColumnRef>) {
            return n.column_index >= width_ && n.column_index < row_.size();
          } else if constexpr (std::is_same_v<N, T::BinaryOp>) {
            return all({n.left.get(), n.right.get()});
          } else if constexpr (std::is_same_v<N, T::UnaryOp>) {
            return all({n.operand.get()});
          } else if constexpr (std::is_same_v<N, T::Cast> || std::is_same_v<N, T::TryCast>) {
            return all({n.expr.get()});
          } else if constexpr (std::is_same_v<N, T::IsNull>) {
            return all({n.expr.get()});
          } else if constexpr (std::is_same_v<N, T::Between>) {
            return all({n.expr.get(), n.low.get(), n.high.get()});
          } else if constexpr (std::is_same_v<N, T::InList>) {
            if (!all({n.expr.get()})) return false;
            return std::all_of(n.list.begin(), n.list.end(),
                               [&](const TypedExpr& i) { return is_constant(i, depth + 1); });
          } else {
            return false;
          }
        },
        e.kind.value);
  }

  std::optional<SqlValue> evaluate(const TypedExpr& e) const {
    PreparedExpr prepared(e);
    auto v = prepared.evaluate(RowContext{row_, now_});
    if (!v) return std::nullopt;
    return std::move(*v);
  }

  const TableMetadata& table_;
  size_t width_;
  int64_t now_;
  std::vector<SqlValue> row_;  // NULLs for the table's columns, then the outer values
};

void flatten_and(const TypedExpr& e, std::vector<const TypedExpr*>& out, int depth) {
  const auto* b = e.as<T::BinaryOp>();
  if (b && b->op == ast::BinaryOperator::And && depth < kMaxProbeDepth) {
    flatten_and(*b->left, out, depth + 1);
    flatten_and(*b->right, out, depth + 1);
    return;
  }
  out.push_back(&e);
}

// What the conjuncts allow of one column's index key: a set of values (= and IN), else a range
// (<, <=, >, >=, BETWEEN; bounds kept inclusive: the filter drops the bounds themselves), or
// `never` when they can be TRUE for no row at all.
struct ColumnKeys {
  uint64_t position = 0;
  bool never = false;
  bool is_set = false;
  std::vector<SqlValue> values;  // when is_set
  std::optional<SqlValue> low;   // range bounds; none: open
  std::optional<SqlValue> high;
};

// Kinds whose index encoding is the tag then fixed-width bytes in value order, so a range of
// values is a range of keys.
bool range_kind(VK kind) {
  return kind == VK::Integer || kind == VK::BigInt || kind == VK::Date || kind == VK::Timestamp ||
         kind == VK::Time;
}

// A bound of a column of `kind` at `v`: `open` when every stored value lies on its side,
// `never` when none does; none when the index cannot tell.
struct RangeBound {
  bool never = false;
  bool open = false;
  SqlValue value;
};
std::optional<RangeBound> range_bound_for(VK kind, const SqlValue& v, bool lower) {
  if (v.is_null()) return RangeBound{true, false, {}};
  if (!range_kind(kind)) return std::nullopt;
  if (kind == VK::Integer && v.kind() == VK::BigInt) {
    const int64_t x = v.get<VK::BigInt>();
    if (x > std::numeric_limits<int32_t>::max()) return RangeBound{lower, !lower, {}};
    if (x < std::numeric_limits<int32_t>::min()) return RangeBound{!lower, lower, {}};
    return RangeBound{false, false, SqlValue::integer(static_cast<int32_t>(x))};
  }
  if (kind == VK::BigInt && v.kind() == VK::Integer) {
    return RangeBound{false, false, SqlValue::big_int(v.get<VK::Integer>())};
  }
  if (v.kind() != kind) return std::nullopt;
  return RangeBound{false, false, v};
}

void narrow_low(ColumnKeys& keys, SqlValue v) {
  if (!keys.low || compare_values(v, *keys.low) == Ordering::Greater) keys.low = std::move(v);
}
void narrow_high(ColumnKeys& keys, SqlValue v) {
  if (!keys.high || compare_values(v, *keys.high) == Ordering::Less) keys.high = std::move(v);
}

// Applies one bound to a range; false when the index cannot tell.
bool add_bound(ColumnKeys& keys, VK kind, const SqlValue& v, bool lower) {
  std::optional<RangeBound> b = range_bound_for(kind, v, lower);
  if (!b) return false;
  if (b->never) {
    keys.never = true;
  } else if (!b->open) {
    if (lower) {
      narrow_low(keys, std::move(b->value));
    } else {
      narrow_high(keys, std::move(b->value));
    }
  }
  return true;
}

std::optional<ColumnKeys> keys_of_conjunct(PredicateShape& shape, const TypedExpr& e,
                                           int depth = 0) {
  // `x = 1 OR x = 2` allows the union of the two sets.
  if (const auto* b = e.as<T::BinaryOp>(); b && b->op == ast::BinaryOperator::Or) {
    if (depth > kMaxProbeDepth) return std::nullopt;
    std::optional<ColumnKeys> l = keys_of_conjunct(shape, *b->left, depth + 1);
    if (!l || !l->is_set) return std::nullopt;
    std::optional<ColumnKeys> r = keys_of_conjunct(shape, *b->right, depth + 1);
    if (!r || !r->is_set || r->position != l->position) return std::nullopt;
    for (SqlValue& v : r->values) {
      const auto same = [&](const SqlValue& o) { return sql_value_eq(o, v); };
      if (std::none_of(l->values.begin(), l->values.end(), same)) l->values.push_back(std::move(v));
    }
    l->never = l->values.empty();
    return l;
  }
  const TypedExpr* column_expr = nullptr;
  std::vector<const TypedExpr*> constants;
  // For a range: which constants are lower bounds (the rest are upper ones).
  std::vector<bool> lower;
  bool is_set = true;
  if (const auto* b = e.as<T::BinaryOp>();
      b && PredicateShape::is_comparison(b->op) && b->op != ast::BinaryOperator::Neq) {
    const bool column_left = b->left->as<T::ColumnRef>() != nullptr;
    column_expr = column_left ? b->left.get() : b->right.get();
    constants.push_back(column_left ? b->right.get() : b->left.get());
    if (b->op != ast::BinaryOperator::Eq) {
      is_set = false;
      // column > c and c < column bound the column from below.
      const bool greater = b->op == ast::BinaryOperator::Gt || b->op == ast::BinaryOperator::GtEq;
      lower.push_back(greater == column_left);
    }
  } else if (const auto* in = e.as<T::InList>(); in && !in->negated) {
    column_expr = in->expr.get();
    for (const TypedExpr& item : in->list) constants.push_back(&item);
  } else if (const auto* bt = e.as<T::Between>(); bt && !bt->negated) {
    column_expr = bt->expr.get();
    constants = {bt->low.get(), bt->high.get()};
    lower = {true, false};
    is_set = false;
  } else {
    return std::nullopt;
  }
  std::optional<Side> column = shape.side(*column_expr, 0);
  if (!column || !column->column || !column->kind) return std::nullopt;
  ColumnKeys keys;
  keys.position = column->position;
  keys.is_set = is_set;
  for (size_t i = 0; i < constants.size(); ++i) {
    std::optional<Side> s = shape.side(*constants[i], 0);
    if (!s || s->column) return std::nullopt;
    if (!is_set) {
      if (!add_bound(keys, *column->kind, s->value, lower[i])) return std::nullopt;
      continue;
    }
    std::optional<KeyValue> k = key_value_for(*column->kind, s->value);
    if (!k) return std::nullopt;
    if (k->never) continue;
    const auto same = [&](const SqlValue& o) { return sql_value_eq(o, k->value); };
    if (std::none_of(keys.values.begin(), keys.values.end(), same)) {
      keys.values.push_back(std::move(k->value));
    }
  }
  if (is_set) keys.never = keys.values.empty();
  if (!is_set && keys.low && keys.high &&
      compare_values(*keys.low, *keys.high) == Ordering::Greater) {
    keys.never = true;
  }
  return keys;
}

// Folds a conjunct's keys into those already known for its column: a set wins over a range
// (fewer rows), the smaller set over a larger one, ranges intersect.
void merge_keys(std::vector<ColumnKeys>& keys, ColumnKeys k) {
  auto same = std::find_if(keys.begin(), keys.end(),
                           [&](const ColumnKeys& o) { return o.position == k.position; });
  if (same == keys.end()) {
    keys.push_back(std::move(k));
    return;
  }
  const bool never = same->never || k.never;
  if (same->is_set != k.is_set) {
    if (k.is_set) *same = std::move(k);
  } else if (k.is_set) {
    if (k.values.size() < same->values.size()) *same = std::move(k);
  } else {
    if (k.low) narrow_low(*same, std::move(*k.low));
    if (k.high) narrow_high(*same, std::move(*k.high));
    if (same->low && same->high && compare_values(*same->low, *same->high) == Ordering::Greater) {
      same->never = true;
    }
  }
  same->never = same->never || never;
}

struct ChosenIndex {
  const IndexMetadata* index = nullptr;
  size_t prefix = 0;   // leading index columns probed by value
  bool range = false;  // and the next one by range
};

ChosenIndex choose_index(std::span<const IndexMetadata* const> indexes,
                         const std::vector<ColumnKeys>& keys) {
  const auto keys_for = [&](uint64_t position) -> const ColumnKeys* {
    for (const ColumnKeys& k : keys) {
      if (k.position == position) return &k;
    }
    return nullptr;
  };
  ChosenIndex best;
  // Exact unique match first, then more columns by value, then a range after them.
  const auto score = [](const ChosenIndex& c) {
    const bool exact_unique =
        c.index && c.index->unique && !c.range && c.prefix == c.index->column_indices.size();
    return std::tuple(exact_unique, c.prefix, c.range);
  };
  for (const IndexMetadata* index : indexes) {
    if (index->method && *index->method != IndexMethod::BTree) continue;
    ChosenIndex here{index, 0, false};
    size_t combinations = 1;
    for (uint64_t position : index->column_indices) {
      const ColumnKeys* k = keys_for(position);
      if (!k) break;
      if (!k->is_set) {
        here.range = k->low || k->high;
        break;
      }
      if (here.prefix > 0 && combinations * k->values.size() > kMaxProbeKeys) break;
      combinations *= std::max<size_t>(1, k->values.size());
      ++here.prefix;
    }
    if (here.prefix == 0 && !here.range) continue;
    if (!best.index || score(here) > score(best)) best = here;
  }
  return best;
}

// The smallest key above every key that starts with `key`; empty when there is none.
Bytes prefix_successor(Bytes key) {
  while (!key.empty() && key.back() == 0xFF) key.pop_back();
  if (!key.empty()) ++key.back();
  return key;
}

// Appends the row ids of every entry under each combination of the keys (and within the range
// of the column after them), or false when an entry is not shaped as one of the index's or
// when there are more than `limit` (the caller then scans).
Result<bool, ExecutorError> collect_entries(KvTransaction& txn, const IndexMetadata& index,
                                            const std::vector<const ColumnKeys*>& columns,
                                            const ColumnKeys* range, VK range_kind_of, size_t limit,
                                            std::vector<uint64_t>& ids) {
  std::vector<size_t> at(columns.size(), 0);
  while (true) {
    Bytes prefix = index_key_prefix(index.index_id);
    for (size_t i = 0; i < columns.size(); ++i) {
      if (!encode_index_value(columns[i]->values[at[i]], prefix)) return false;
    }
    const size_t entry_size = prefix.size() + 8;
    Bytes start = prefix, end;
    if (range) {
      end = prefix;
      if (range->low) {
        if (!encode_index_value(*range->low, start)) return false;
      } else {
        start.push_back(static_cast<uint8_t>(range_kind_of));
      }
      if (range->high) {
        if (!encode_index_value(*range->high, end)) return false;
      } else {
        end.push_back(static_cast<uint8_t>(range_kind_of));
      }
      // Entry keys start with 02, so a successor always exists.
      end = prefix_successor(std::move(end));
    } else {
      end = prefix_successor(prefix);
    }
    // Past `limit` entries the rest of the range is never read. An equality of every column
    // mostly finds one entry or none: searched for rather than scanned.
    if (!range) {
      bool usable = true;
      const auto take = [&](ByteView key) {
        usable = key.size() >= entry_size && ids.size() < limit;
        if (usable) ids.push_back(load_be<uint64_t>(key.data() + key.size() - 8));
        return usable;
      };
      if (auto read = visit_range_keys(txn, start, end, take); !read) {
        return unexpected(ExecutorError(StorageError(std::move(read).error())));
      }
      if (!usable) return false;
    } else {
      auto scan = txn.scan_range_streaming(start, end);
      if (!scan) return unexpected(ExecutorError(StorageError(std::move(scan).error())));
      // A run of the store's pairs at a time: every entry of the range passes here.
      for (auto run = scan->next_views(); !run.empty(); run = scan->next_views()) {
        if (ids.size() + run.size() > limit) return false;
        for (const auto& pair : run) {
          const ByteView key = pair.first;
          if (key.size() < entry_size) return false;
          ids.push_back(load_be<uint64_t>(key.data() + key.size() - 8));
        }
      }
      if (auto read = scan->status(); !read) {
        return unexpected(ExecutorError(StorageError(std::move(read).error())));
      }
    }
    // Next combination, the last column fastest.
    size_t i = columns.size();
    while (i > 0) {
      --i;
      if (++at[i] < columns[i]->values.size()) break;
      at[i] = 0;
      if (i == 0) return true;
    }
    if (columns.empty()) return true;
  }
}

// Whether the ids (ascending) lie close enough together that walking the row keys from the first
// to the last reads no more than kDenseSpanFactor keys per id.
bool dense_run(std::span<const uint64_t> ids) {
  if (ids.size() < kMinRangeRun) return false;
  const uint64_t span = ids.back() - ids.front();
  return span / kDenseSpanFactor < ids.size();
}

Result<void, ExecutorError> append_decoded(uint64_t id, ByteView bytes,
                                           std::vector<StoredRow>& rows, KeptRowBytes* kept) {
  auto values = decode_row(bytes);
  if (!values) return unexpected(ExecutorError(std::move(values).error()));
  rows.emplace_back(id, std::move(*values));
  if (kept) kept->append(bytes);
  return {};
}

// The rows of ascending `ids` by one streamed walk of their row-key range, merged with the ids:
// the same rows as one lookup per id, at the cost of the keys in the range.
Result<void, ExecutorError> read_id_range(KvTransaction& txn, const TableMetadata& table,
                                          std::span<const uint64_t> ids,
                                          std::vector<StoredRow>& rows, KeptRowBytes* kept) {
  const Bytes start = encode_row_key(table.table_id, ids.front());
  Bytes end = encode_row_key(table.table_id, ids.back());
  end.push_back(0);  // the smallest key above the last row key
  auto scan = txn.scan_range_streaming(start, end);
  if (!scan) return unexpected(ExecutorError(StorageError(std::move(scan).error())));
  size_t at = 0;
  while (at < ids.size()) {
    const auto pair = scan->next_view();
    if (!pair) break;
    if (pair->first.size() != RowKey::kSize) continue;
    const uint64_t id = load_be<uint64_t>(pair->first.data() + 5);
    while (at < ids.size() && ids[at] < id) ++at;
    if (at == ids.size()) break;
    if (ids[at] != id) continue;
    MORVEL_TRY_VOID(append_decoded(id, pair->second, rows, kept));
    ++at;
  }
  if (auto read = scan->status(); !read) {
    return unexpected(ExecutorError(StorageError(std::move(read).error())));
  }
  return {};
}

Result<void, ExecutorError> read_ids_one_by_one(KvTransaction& txn, const TableMetadata& table,
                                                std::span<const uint64_t> ids,
                                                std::vector<StoredRow>& rows, KeptRowBytes* kept) {
  for (uint64_t id : ids) {
    auto bytes = txn.get(encode_row_key(table.table_id, id));
    if (!bytes) return unexpected(ExecutorError(StorageError(std::move(bytes).error())));
    if (!*bytes) continue;
    MORVEL_TRY_VOID(append_decoded(id, **bytes, rows, kept));
  }
  return {};
}

// Ids the row-id scan reads per pull.
constexpr size_t kRowIdBatch = 1024;

class RowIdScan final : public RowIterator {
 public:
  RowIdScan(KvTransaction& txn, const TableMetadata& table, std::vector<uint64_t> ids)
      : txn_(txn), table_(table), ids_(std::move(ids)) {}

  Result<std::optional<Row>, ExecutorError> next_row() override {
    while (buffered_ == rows_.size()) {
      if (next_ == ids_.size()) return std::optional<Row>();
      const size_t n = std::min(kRowIdBatch, ids_.size() - next_);
      rows_ = MORVEL_TRY(
          read_rows_by_id(txn_, table_, std::span<const uint64_t>(ids_.data() + next_, n)));
      next_ += n;
      buffered_ = 0;
    }
    StoredRow& row = rows_[buffered_++];
    return std::optional<Row>(Row{std::move(row.second), row.first});
  }
  const std::vector<ColumnMetadata>& schema() const override { return table_.columns; }

 private:
  KvTransaction& txn_;
  TableMetadata table_;
  std::vector<uint64_t> ids_;
  size_t next_ = 0;
  std::vector<StoredRow> rows_;
  size_t buffered_ = 0;
};

}  // namespace

std::optional<RowIdSpan> dense_row_id_span(std::span<const uint64_t> ids) {
  if (!dense_run(ids)) return std::nullopt;
  return RowIdSpan{ids.front(), ids.back()};
}

void set_index_probes_enabled(bool enabled) { g_probes_enabled.store(enabled); }
bool index_probes_enabled() { return g_probes_enabled.load(); }

Result<std::optional<std::vector<uint64_t>>, ExecutorError> index_candidate_row_ids(
    KvTransaction& txn, const TableMetadata& table, std::span<const IndexMetadata* const> indexes,
    const TypedExpr& predicate, std::span<const SqlValue> outer) {
  using Out = std::optional<std::vector<uint64_t>>;
  if (!index_probes_enabled() || table.storage_options.storage_type == StorageType::Columnar) {
    return Out();
  }
  std::vector<const TypedExpr*> conjuncts;
  flatten_and(predicate, conjuncts, 0);
  PredicateShape shape(table, outer);
  std::vector<ColumnKeys> keys;
  for (const TypedExpr* c : conjuncts) {
    std::optional<ColumnKeys> k = keys_of_conjunct(shape, *c);
    if (k) merge_keys(keys, std::move(*k));
  }
  if (keys.empty()) return Out();
  ChosenIndex chosen = choose_index(indexes, keys);
  const bool never =
      std::any_of(keys.begin(), keys.end(), [](const ColumnKeys& k) { return k.never; });
  if (!chosen.index && !never) return Out();
  // Rows the index passes over are never evaluated, so nothing may fail or act on them.
  if (!shape.safe(predicate)) return Out();
  if (never) return Out(std::vector<uint64_t>{});
  const ColumnKeys* range = nullptr;
  std::vector<const ColumnKeys*> columns;
  const auto keys_at = [&](size_t i) -> const ColumnKeys* {
    for (const ColumnKeys& k : keys) {
      if (k.position == chosen.index->column_indices[i]) return &k;
    }
    return nullptr;
  };
  for (size_t i = 0; i < chosen.prefix; ++i) columns.push_back(keys_at(i));
  std::optional<VK> range_kind_of;
  if (chosen.range) {
    range = keys_at(chosen.prefix);
    range_kind_of = stored_kind(table.columns[range->position].data_type);
    if (!range_kind_of) return Out();
  }
  std::vector<uint64_t> ids;
  const bool read =
      MORVEL_TRY(collect_entries(txn, *chosen.index, columns, range,
                                 range_kind_of.value_or(VK::Null), kMaxDenseCandidates, ids));
  if (!read) return Out();
  // A key range of an index whose keys grow with the row ids (a loaded primary key) is in order.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Many ids are worth reading only as range walks; scattered ones cost more than the scan.
  if (ids.size() > kMaxCandidates && !dense_run(ids)) return Out();
  return Out(std::move(ids));
}

Result<std::vector<StoredRow>, ExecutorError> read_rows_by_id(KvTransaction& txn,
                                                              const TableMetadata& table,
                                                              std::span<const uint64_t> ids,
                                                              KeptRowBytes* kept) {
  std::vector<StoredRow> rows;
  rows.reserve(ids.size());
  const bool ascending =
      std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end();
  if (ascending && dense_run(ids)) {
    MORVEL_TRY_VOID(read_id_range(txn, table, ids, rows, kept));
  } else {
    MORVEL_TRY_VOID(read_ids_one_by_one(txn, table, ids, rows, kept));
  }
  return rows;
}

std::unique_ptr<RowIterator> open_row_id_scan(KvTransaction& txn, const TableMetadata& table,
                                              std::vector<uint64_t> ids) {
  return std::make_unique<RowIdScan>(txn, table, std::move(ids));
}

Result<std::optional<std::vector<uint64_t>>, ExecutorError> index_probed_row_ids(
    const QueryContext& ctx, const TableMetadata& table, const TypedExpr& predicate,
    std::span<const SqlValue> outer) {
  using Out = std::optional<std::vector<uint64_t>>;
  if (!index_probes_enabled() || table.storage_options.storage_type == StorageType::Columnar) {
    return Out();
  }
  const std::vector<const IndexMetadata*> indexes =
      CatalogOverlay::indexes_for_table(ctx.catalog, ctx.context.overlay, table.name);
  return index_candidate_row_ids(ctx.txn(), table, indexes, predicate, outer);
}

Result<std::unique_ptr<RowIterator>, ExecutorError> open_index_probed_scan(
    const QueryContext& ctx, const TableMetadata& table, const TypedExpr& predicate,
    std::span<const SqlValue> outer) {
  using Out = std::unique_ptr<RowIterator>;
  std::optional<std::vector<uint64_t>> ids =
      MORVEL_TRY(index_probed_row_ids(ctx, table, predicate, outer));
  if (!ids) return Out();
  return open_row_id_scan(ctx.txn(), table, std::move(*ids));
}

}  // namespace morvel::sql
