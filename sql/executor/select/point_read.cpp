/*
 * Turns a filter plan of one integer column against a literal into a single unique index lookup,
 * and runs it without the general executor. `point_read_of_plan` checks the plan and fills a
 * `PointRead`, `point_read_key` turns a literal into a key, and `run_point_read` finds the index
 * entry, takes the row id from its tail, reads the row and projects it. Two kinds of empty answer
 * run through the code and must not be mixed up: `Out()` sends the caller back to the plan, while
 * a `Query` result without rows is the final answer. Both `run_point_read` overloads share
 * `read_point` before their store access and `result_of_row` after it.
 */
#include "sql/executor/select/point_read.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "common/endian.h"
#include "core/kv/memory_read_view.h"
#include "core/kv/range_keys.h"
#include "core/kv/row_key.h"
#include "core/kv/value_copy.h"
#include "sql/executor/query/projection_columns.h"
#include "sql/executor/select/index_probe.h"
#include "sql/planner/relation_metadata.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"

namespace morvel::sql {
namespace {

using T = TypedExprKind;
using RK = ResolvedType::Kind;

bool integer_type(const ResolvedType& type) {
  return type.kind() == RK::Integer || type.kind() == RK::BigInt;
}

// The digits of an integer literal node, or none for any other constant.
const T::Literal* integer_literal(const TypedExpr& e) {
  const auto* lit = e.as<T::Literal>();
  if (lit == nullptr || lit->literal.kind != ast::Literal::Kind::Number ||
      !integer_type(e.resolved_type)) {
    return nullptr;
  }
  return lit;
}

// The whole text must be digits: `42` gives 42, while `1.5`, `1e3` and an empty text give none.
// The cap at the largest `int64_t` lets the callers cast and negate the number without overflow.
std::optional<uint64_t> parse_digits(std::string_view digits) {
  uint64_t x = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return x;
}

// Where each value of `projection` comes from in a row of `table`, when every one is a stored
// column as it is; none otherwise.
std::optional<std::vector<size_t>> plain_positions(const Projection& projection,
                                                   const TableMetadata& table) {
  std::vector<size_t> out;
  const size_t width = table.columns.size();
  if (const auto* cols = projection.as_columns()) {
    for (const ProjectedColumn& c : cols->columns) {
      const auto* ref = c.expr.as<T::ColumnRef>();
      // An index at or past the table's width does not name a stored column of this table, so the
      // projection is turned down as a computed expression would be.
      if (ref == nullptr || ref->column_index >= width) return std::nullopt;
      out.push_back(static_cast<size_t>(ref->column_index));
    }
    return out;
  }
  const auto& all = *projection.as_all();
  for (size_t i = 0; i < all.columns.size(); ++i) {
    // With as many names as the table has columns, the order is taken to be the table's own and no
    // names are compared. Otherwise each name is searched for, and one that is not found gives up
    // the whole projection.
    if (all.columns.size() == width) {
      out.push_back(i);
      continue;
    }
    size_t at = 0;
    while (at < width && table.columns[at].name != all.columns[i]) ++at;
    if (at == width) return std::nullopt;
    out.push_back(at);
  }
  return out;
}

}  // namespace

std::optional<int64_t> point_read_key(const PointRead& read, std::string_view digits,
                                      bool negated) {
  const std::optional<uint64_t> x = parse_digits(digits);
  if (!x) return std::nullopt;
  return point_read_key(read, *x, negated);
}

std::optional<int64_t> point_read_key(const PointRead& read, uint64_t magnitude, bool negated) {
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  // The sign is applied before the 32-bit check because the range is lopsided: for an INTEGER
  // column 2147483648 gives none, but negated it gives -2147483648, which fits.
  const int64_t v = negated ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  // An INTEGER column holds no value outside 32 bits.
  if (!read.big_int_key &&
      (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  return v;
}

// Each test that fails returns none, which leaves the plan to the general path. The result's `key`
// may also be none, with another meaning: the shape fits, but the column cannot hold the constant.
std::optional<PointReadShape> point_read_of_plan(const LogicalPlan& plan, const SqlCatalog& catalog,
                                                 const CatalogOverlay& overlay) {
  const auto* filter = plan.as<LogicalPlan::Filter>();
  if (filter == nullptr) return std::nullopt;
  const auto* scan = filter->input.get().as<LogicalPlan::Scan>();
  if (scan == nullptr || scan->table == kLiteralTableName) return std::nullopt;
  const TableMetadata* table = CatalogOverlay::lookup_table(catalog, scan->table, overlay);
  if (table == nullptr || table->storage_options.storage_type != StorageType::Row) {
    return std::nullopt;
  }
  const auto* eq = filter->predicate.as<T::BinaryOp>();
  if (eq == nullptr || eq->op != ast::BinaryOperator::Eq) return std::nullopt;
  // If both sides are columns, the left one is taken as the key and the right one then fails as a
  // literal. If neither is, `column` is null and the next check returns.
  const bool column_left = eq->left->as<T::ColumnRef>() != nullptr;
  const auto* column = (column_left ? eq->left : eq->right)->as<T::ColumnRef>();
  const TypedExpr& constant = column_left ? *eq->right : *eq->left;
  if (column == nullptr || column->column_index >= table->columns.size()) return std::nullopt;
  const ResolvedType& column_type = table->columns[column->column_index].data_type;
  if (!integer_type(column_type)) return std::nullopt;

  PointReadShape shape;
  const TypedExpr* literal_node = &constant;
  // One minus is looked through, so `-5` is accepted, but in `-(-5)` the operand is another unary
  // node and `integer_literal` turns it down.
  if (const auto* minus = constant.as<T::UnaryOp>()) {
    if (minus->op != ast::UnaryOperator::Minus || !integer_type(constant.resolved_type)) {
      return std::nullopt;
    }
    literal_node = minus->operand.get();
    shape.key_negated = true;
  }
  const T::Literal* literal = integer_literal(*literal_node);
  // Digits past 2**63 - 1 are turned away here, so a planned key of none below can only come from
  // the 32-bit limit of an INTEGER column.
  if (literal == nullptr || !parse_digits(literal->literal.text)) return std::nullopt;
  // This points into `plan`, so it may be used only while the plan is alive.
  shape.key_literal = literal_node;

  const IndexMetadata* index = nullptr;
  for (const IndexMetadata* i : CatalogOverlay::indexes_for_table(catalog, overlay, table->name)) {
    // An index with no method recorded counts as a B-tree. Uniqueness over this column alone is
    // what allows the run to stop at one row.
    if (i->unique && (!i->method || *i->method == IndexMethod::BTree) &&
        i->column_indices.size() == 1 && i->column_indices[0] == column->column_index) {
      index = i;
      break;
    }
  }
  if (index == nullptr) return std::nullopt;
  std::optional<std::vector<size_t>> positions = plain_positions(scan->projection, *table);
  if (!positions) return std::nullopt;
  auto columns = projection_columns(scan->projection, table->columns);
  if (!columns) return std::nullopt;

  PointRead& read = shape.read;
  read.table_id = table->table_id;
  read.index_id = index->index_id;
  read.key_column = column->column_index;
  read.big_int_key = column_type.kind() == RK::BigInt;
  read.positions = std::move(*positions);
  // The fewest values a decoded row needs for every access in `result_of_row` to be in bounds.
  // With key column 0 and positions {2, 4} it is 5.
  read.min_width = static_cast<size_t>(read.key_column) + 1;
  for (size_t p : read.positions) read.min_width = std::max(read.min_width, p + 1);
  std::vector<size_t> sorted = read.positions;
  std::sort(sorted.begin(), sorted.end());
  read.distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  // Positions {0, 2, 3} are ascending; {3, 1} are distinct only, and {0, 0} are neither.
  read.ascending = read.distinct && sorted == read.positions;
  read.columns = std::move(*columns);
  read.key = point_read_key(read, literal->literal.text, shape.key_negated);
  return shape;
}

namespace {

using Out = std::optional<ExecutionResult>;

// The probe of `key`: the bounds of the index entries of its value, in buffers each thread keeps
// (a point read allocates for its row only), and the size an entry of the value has.
struct Probe {
  const Bytes& prefix;
  const Bytes& end;
  size_t entry_size = 0;
};

// The returned `Probe` refers to this thread's two buffers, so it holds only until the next call
// on the same thread.
std::optional<Probe> probe_of(const PointRead& read, const SqlValue& key_value) {
  thread_local Bytes prefix, end;
  prefix.clear();
  if (!append_index_key_prefix(read.index_id, key_value, prefix)) return std::nullopt;
  // The upper bound is the prefix with its last byte raised, after trailing 0xFF bytes are
  // dropped: a prefix ending in 01 FF gets an end ending in 02. Every key that starts with the
  // prefix sorts below it.
  end.assign(prefix.begin(), prefix.end());
  // The value's fixed-width encoding never ends in 0xFF runs only: a successor exists.
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  ++end.back();
  // An entry is the prefix followed by a row id of 8 bytes.
  return Probe{prefix, end, prefix.size() + 8};
}

// The plan's result from the row stored under the entry's id (`bytes`, none when absent); none
// when the stored row is not one this road reads exactly.
Result<Out, ExecutorError> result_of_row(const PointRead& read, const SqlValue& key_value,
                                         int64_t key, std::optional<ByteView> bytes,
                                         ResultSet result) {
  if (!bytes) return Out(ExecutionResult::Query{std::move(result)});
  auto values = decode_row(*bytes);
  if (!values) return unexpected(ExecutorError(std::move(values).error()));
  // A row with too few stored values goes to the general path, and this must be settled before any
  // value is indexed.
  if (values->size() < read.min_width) return Out();
  const SqlValue& stored = (*values)[read.key_column];
  if (stored.kind() != key_value.kind()) return Out();
  // The key is copied out and compared before the projection, which may move or overwrite the key
  // column's value.
  const int64_t stored_key =
      read.big_int_key ? stored.get<SqlValueKind::BigInt>() : stored.get<SqlValueKind::Integer>();
  if (stored_key != key) return Out(ExecutionResult::Query{std::move(result)});
  if (read.ascending) {
    // Each value moves down to its place in the decoded row, which becomes the result's.
    std::vector<SqlValue>& row = *values;
    // Strictly ascending positions give `positions[i] >= i`, so no write destroys a value still to
    // be moved. For {0, 2, 3}, slot 1 takes value 2, slot 2 takes value 3, and the row is cut to
    // three values.
    for (size_t i = 0; i < read.positions.size(); ++i) {
      if (read.positions[i] != i) row[i] = std::move(row[read.positions[i]]);
    }
    row.resize(read.positions.size());
    result.rows.push_back(std::move(row));
  } else {
    std::vector<SqlValue> row;
    row.reserve(read.positions.size());
    for (size_t p : read.positions) {
      // A position listed twice has to be copied, since moving it the first time would spoil the
      // second use.
      row.push_back(read.distinct ? std::move((*values)[p]) : (*values)[p]);
    }
    result.rows.push_back(std::move(row));
  }
  return Out(ExecutionResult::Query{std::move(result)});
}

SqlValue key_value_of(const PointRead& read, int64_t key) {
  // The narrowing loses nothing for a key made by `point_read_key` for the same `read`; a key from
  // elsewhere must already fit the column.
  return read.big_int_key ? SqlValue::big_int(key) : SqlValue::integer(static_cast<int32_t>(key));
}

// The row id of index entry `k` of the probe; none when the entry is not of the value's shape.
std::optional<uint64_t> entry_row_id(ByteView k, const Probe& probe) {
  // The size is compared first, so the last 8 bytes are read as an id only in an entry of exactly
  // the expected length.
  if (k.size() != probe.entry_size) return std::nullopt;
  return load_be<uint64_t>(k.data() + k.size() - 8);
}

// The part both roads share: the result of a key no stored value can equal or of probes turned
// off; otherwise `find(probe, key value, empty result)` reads the index entry and the row.
template <class Find>
Result<Out, ExecutorError> read_point(const PointRead& read, std::optional<int64_t> key,
                                      Find&& find) {
  // This comes before the key test so that, with probes off, even a key of none goes through the
  // plan.
  if (!index_probes_enabled()) return Out();
  ResultSet result;
  result.columns = read.columns;
  // For example, 3000000000 against an INTEGER column is answered here with the columns and no
  // rows, without touching the store.
  if (!key) return Out(ExecutionResult::Query{std::move(result)});
  const SqlValue key_value = key_value_of(read, *key);
  const std::optional<Probe> probe = probe_of(read, key_value);
  if (!probe) return Out();
  return find(*probe, key_value, std::move(result));
}

}  // namespace

Result<std::optional<ExecutionResult>, ExecutorError> run_point_read(const PointRead& read,
                                                                     std::optional<int64_t> key,
                                                                     KvTransaction& txn) {
  return read_point(
      read, key,
      [&](const Probe& probe, const SqlValue& key_value,
          ResultSet result) -> Result<Out, ExecutorError> {
        std::optional<uint64_t> id;
        bool shaped = true;
        if (txn.mode() == TxnMode::ReadOnly) {
          auto found = txn.first_key(probe.prefix, probe.end);
          if (!found) return unexpected(ExecutorError(StorageError(std::move(found).error())));
          if (*found) {
            id = entry_row_id(**found, probe);
            shaped = id.has_value();
          }
        } else {
          // With entries for ids 7 and 9, the first call sets `id` to 7 and the second clears
          // `shaped`, so the read is handed back rather than answered from row 7.
          const auto take = [&](ByteView k) {
            // A second entry of the value is a shape this road does not read.
            const std::optional<uint64_t> at = id ? std::nullopt : entry_row_id(k, probe);
            shaped = at.has_value();
            if (shaped) id = at;
            return shaped;
          };
          if (auto visited = visit_range_keys(txn, probe.prefix, probe.end, take); !visited) {
            return unexpected(ExecutorError(StorageError(std::move(visited).error())));
          }
        }
        // Tested before `id`, because a first entry of the wrong size also leaves `id` unset and
        // would otherwise pass for a value with no row.
        if (!shaped) return Out();
        if (!id) return Out(ExecutionResult::Query{std::move(result)});
        RowKey::Buffer row_key;
        RowKey::encode_into(read.table_id, *id, row_key);
        // The stored row copied out under the transaction's locks and decoded once they are
        // given back.
        ValueCopy row;
        if (auto read_row = row.read(txn, row_key); !read_row) {
          return unexpected(ExecutorError(StorageError(std::move(read_row).error())));
        }
        return result_of_row(read, key_value, *key, row.value(), std::move(result));
      });
}

Result<std::optional<ExecutionResult>, ExecutorError> run_point_read(const PointRead& read,
                                                                     std::optional<int64_t> key,
                                                                     const MemoryReadView& view) {
  // The same steps as the read-only branch above, except that the view's lookups return plain
  // optionals, so an error can come only from decoding the row.
  return read_point(read, key,
                    [&](const Probe& probe, const SqlValue& key_value,
                        ResultSet result) -> Result<Out, ExecutorError> {
                      const std::optional<ByteView> entry = view.first_key(probe.prefix, probe.end);
                      if (!entry) return Out(ExecutionResult::Query{std::move(result)});
                      const std::optional<uint64_t> id = entry_row_id(*entry, probe);
                      if (!id) return Out();
                      RowKey::Buffer row_key;
                      RowKey::encode_into(read.table_id, *id, row_key);
                      return result_of_row(read, key_value, *key, view.get(row_key),
                                           std::move(result));
                    });
}

}  // namespace morvel::sql
