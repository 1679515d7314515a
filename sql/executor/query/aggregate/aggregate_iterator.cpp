#include "sql/executor/query/aggregate/aggregate_iterator.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/calendar.h"
#include "common/endian.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/aggregate/accumulator.h"
#include "sql/executor/query/aggregate/batch_aggregate.h"
#include "sql/executor/query/aggregate/key_hash.h"
#include "sql/executor/query/group_key.h"
#include "sql/executor/query/query_memory.h"

namespace morvel::sql {

// The groups, found by their key bytes through an open-addressing index of (hash, group
// number) slots over one buffer of all key bytes: a lookup touches one run of slots and one
// key, and no node or key is allocated per group. Iterated in slot order, which follows the
// table's random seed, not the input.
struct AggregateIterator::GroupTable {
  struct Group {
    std::optional<uint64_t> grouping_id;
    std::vector<SqlValue> keys;
    std::vector<std::unique_ptr<Accumulator>> accumulators;
  };
  std::vector<Group> groups;

  bool empty() const { return groups.empty(); }
  size_t size() const { return groups.size(); }
  uint64_t hash(ByteView key) const { return hash_key_bytes(hasher_.seed, key.data(), key.size()); }

  // The group with these key bytes (`hash` their hash), or null.
  Group* find(ByteView key, uint64_t hash) {
    if (slots_.empty()) return nullptr;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.group == kEmpty) return nullptr;
      if (slot.hash == hash && bytes_equal(key_of(slot.group), key)) return &groups[slot.group];
    }
  }
  // The group numbers in slot order.
  std::vector<uint32_t> slot_order() const {
    std::vector<uint32_t> order;
    order.reserve(groups.size());
    for (const Slot& slot : slots_) {
      if (slot.group != kEmpty) order.push_back(slot.group);
    }
    return order;
  }
  // Adds a group under key bytes that no group has yet.
  Group& add(ByteView key, uint64_t hash, Group group) {
    if ((groups.size() + 1) * 2 > slots_.size()) grow();
    const auto number = static_cast<uint32_t>(groups.size());
    key_at_.emplace_back(key_bytes_.size(), key.size());
    key_bytes_.insert(key_bytes_.end(), key.begin(), key.end());
    groups.push_back(std::move(group));
    place(Slot{hash, number});
    return groups.back();
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t group = kEmpty;
  };
  ByteView key_of(uint32_t group) const {
    const auto [at, size] = key_at_[group];
    return ByteView(key_bytes_.data() + at, size);
  }
  void place(Slot slot) {
    size_t i = slot.hash & mask_;
    while (slots_[i].group != kEmpty) i = (i + 1) & mask_;
    slots_[i] = slot;
  }
  // Doubles the slots (at most half of them used), placing every group again by its hash.
  void grow() {
    std::vector<Slot> old =
        std::exchange(slots_, std::vector<Slot>(std::max<size_t>(16, slots_.size() * 2)));
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.group != kEmpty) place(slot);
    }
  }

  GroupKeyHash hasher_;  // its seed: random per table
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  Bytes key_bytes_;
  std::vector<std::pair<size_t, size_t>> key_at_;  // each group's offset and length there
};

namespace {

using Group = AggregateIterator::GroupTable::Group;

// A per-row input of the aggregation: a plain column is read in place, so a row costs no copy
// of its values; anything else is evaluated into a caller's slot.
class AggregateInput {
 public:
  explicit AggregateInput(const TypedExpr& expr) : prepared_(expr) {
    if (const auto* c = expr.as<TypedExprKind::ColumnRef>()) column_ = c->column_index;
  }

  Result<const SqlValue*, ExecutorError> read(const RowContext& rc, SqlValue& slot) const {
    if (column_ && *column_ < rc.values.size()) return &rc.values[*column_];
    slot = MORVEL_TRY(prepared_.evaluate(rc));
    return &slot;
  }

 private:
  PreparedExpr prepared_;
  std::optional<uint64_t> column_;
};

// Reads `inputs` into `buf`, copying only the values read in place.
Result<void, ExecutorError> read_inputs(const std::vector<AggregateInput>& inputs,
                                        const RowContext& rc, std::vector<SqlValue>& buf) {
  buf.resize(inputs.size());
  for (size_t k = 0; k < inputs.size(); ++k) {
    const SqlValue* v = MORVEL_TRY(inputs[k].read(rc, buf[k]));
    if (v != &buf[k]) buf[k] = *v;
  }
  return {};
}

// One aggregate call as the run feeds it: the call the accumulators are made from, and its
// FILTER, arguments and ORDER BY keys prepared once.
struct PreparedCall {
  AggregateExpr call;
  std::optional<PreparedExpr> filter;
  std::vector<AggregateInput> args;
  std::vector<AggregateInput> order_keys;
  size_t state_width = 0;
};

ExecutorError aggregate_error(std::string reason) {
  return invalid_operation_error("aggregate", std::move(reason));
}

Result<void, ExecutorError> feed_raw(Group& group, std::vector<PreparedCall>& calls,
                                     const RowContext& rc, std::vector<SqlValue>& arg_buf,
                                     std::vector<SqlValue>& key_buf) {
  for (size_t j = 0; j < calls.size(); ++j) {
    PreparedCall& c = calls[j];
    if (c.filter) {
      const bool pass = MORVEL_TRY(c.filter->evaluate_predicate(rc));
      if (!pass) continue;
    }
    std::span<const SqlValue> args;
    if (c.args.size() == 1) {
      const SqlValue* v = MORVEL_TRY(c.args[0].read(rc, arg_buf.emplace_back()));
      args = std::span<const SqlValue>(v, 1);
    } else {
      MORVEL_TRY_VOID(read_inputs(c.args, rc, arg_buf));
      args = arg_buf;
    }
    if (c.order_keys.empty()) {
      MORVEL_TRY_VOID(group.accumulators[j]->update_ref(args));
    } else {
      MORVEL_TRY_VOID(read_inputs(c.order_keys, rc, key_buf));
      MORVEL_TRY_VOID(group.accumulators[j]->update_ref_ordered(args, key_buf));
    }
    arg_buf.clear();
  }
  return {};
}

Result<void, ExecutorError> feed_partial_row(Group& group, const std::vector<PreparedCall>& calls,
                                             std::span<const SqlValue> row, size_t n) {
  size_t pos = n;
  for (size_t j = 0; j < calls.size(); ++j) {
    const size_t w = calls[j].state_width;
    if (row.size() - pos < w) {
      return unexpected(aggregate_error(
          fmt::format("partial state row is missing state values for aggregate {}", j)));
    }
    MORVEL_TRY_VOID(group.accumulators[j]->merge_partial_state(row.subspan(pos, w)));
    pos += w;
  }
  if (pos < row.size()) {
    return unexpected(aggregate_error(
        fmt::format("partial state row has {} trailing value(s)", row.size() - pos)));
  }
  return {};
}

// Appends the group row `out` to `output` unless HAVING drops it. Its row id counts the groups
// HAVING drops too.
Result<void, ExecutorError> emit_group(const std::optional<PreparedExpr>& having, RowContext& rc,
                                       Row out, std::vector<Row>& output) {
  if (having) {
    rc.values = out.values;
    const bool keep = MORVEL_TRY(having->evaluate_predicate(rc));
    if (!keep) return {};
  }
  output.push_back(std::move(out));
  return {};
}

bool rolled_up(uint64_t mask, size_t n, size_t i) { return ((mask >> (n - 1 - i)) & 1u) != 0; }

}  // namespace

AggregateIterator::AggregateIterator(std::unique_ptr<RowIterator> input,
                                     std::vector<TypedExpr> group_keys,
                                     std::vector<AggregateExpr> aggregates, TypedExprBox having,
                                     std::optional<std::vector<uint64_t>> grouping_sets,
                                     std::vector<ColumnMetadata> schema, Options options)
    : having_(std::move(having)),
      group_keys_(std::move(group_keys)),
      aggregates_(std::move(aggregates)),
      schema_(std::move(schema)),
      grouping_sets_(std::move(grouping_sets)),
      input_(std::move(input)),
      options_(options) {}

AggregateIterator::~AggregateIterator() = default;

Result<std::optional<Row>, ExecutorError> AggregateIterator::next_row() {
  if (!groups_) MORVEL_TRY_VOID(hash_aggregate(*this));
  if (next_ < output_.size()) return std::optional<Row>(std::move(output_[next_++]));
  return std::optional<Row>();
}

Result<void, ExecutorError> hash_aggregate(AggregateIterator& s) {
  s.groups_.reset();
  s.output_.clear();
  s.next_ = 0;
  const AggregateMode mode = s.options_.mode;
  const size_t n = s.group_keys_.size();
  const std::vector<uint64_t>* sets = s.grouping_sets_ ? &*s.grouping_sets_ : nullptr;

  std::vector<PreparedCall> calls;
  calls.reserve(s.aggregates_.size());
  for (const AggregateExpr& a : s.aggregates_) {
    PreparedCall& c = calls.emplace_back();
    c.call = a;
    // Partial states carry no DISTINCT set, so only a full run may filter duplicates.
    if (mode != AggregateMode::Full) c.call.distinct = false;
    c.state_width = partial_state_types(a).size();
  }
  // Prepared only once `calls` no longer moves: the prepared forms borrow the expressions.
  for (PreparedCall& c : calls) {
    if (c.call.filter) c.filter.emplace(*c.call.filter);
    if (c.call.arg) c.args.emplace_back(*c.call.arg);
    for (const TypedExpr& e : c.call.extra_args) c.args.emplace_back(e);
    for (const SortExpr& k : c.call.order_by) c.order_keys.emplace_back(k.expr);
  }
  std::vector<AggregateInput> keys;
  keys.reserve(n);
  for (const TypedExpr& e : s.group_keys_) keys.emplace_back(e);

  auto table = std::make_unique<AggregateIterator::GroupTable>();
  // The usual shapes fold the input's column batches instead of its rows.
  if (mode == AggregateMode::Full && !sets && !s.options_.borrowed_rows &&
      !s.options_.shared_group_count && s.input_) {
    if (auto batched =
            aggregate_batches(*s.input_, s.group_keys_, s.aggregates_, s.options_.group_limit)) {
      std::vector<Row> rows = MORVEL_TRY(std::move(*batched));
      std::optional<PreparedExpr> having;
      if (s.having_) having.emplace(*s.having_);
      RowContext rc{{}, current_statement_time()};
      uint64_t position = 0;
      for (Row& out : rows) {
        out.row_id = position++;
        MORVEL_TRY_VOID(emit_group(having, rc, std::move(out), s.output_));
      }
      s.groups_ = std::move(table);
      return {};
    }
  }
  auto& groups = *table;
  auto new_group = [&](std::optional<uint64_t> grouping_id, std::vector<SqlValue> values) {
    Group g;
    g.grouping_id = grouping_id;
    g.keys = std::move(values);
    g.accumulators.reserve(calls.size());
    for (const PreparedCall& c : calls) g.accumulators.push_back(create_accumulator(c.call));
    return g;
  };

  RowContext rc{{}, current_statement_time()};
  Bytes key;
  std::vector<SqlValue> key_slots(n);
  std::vector<const SqlValue*> key_values(n);
  std::vector<SqlValue> arg_buf;
  std::vector<SqlValue> order_buf;
  const SqlValue null_value;
  const size_t entries = sets ? sets->size() : 1;
  // Pulled into one row, so a producer that builds its rows reuses the storage.
  Row pulled;
  const std::optional<std::span<const Row>> borrowed = s.options_.borrowed_rows;
  size_t next_borrowed = 0;
  // With no keys and no grouping sets every row feeds one group, found once.
  const bool one_group = n == 0 && !sets;
  Group* only = nullptr;
  while (true) {
    const Row* row = nullptr;
    if (borrowed) {
      if (next_borrowed == borrowed->size()) break;
      row = &(*borrowed)[next_borrowed++];
    } else {
      const bool got = MORVEL_TRY(s.input_->next_row_into(pulled));
      if (!got) break;
      row = &pulled;
    }
    rc.values = row->values;
    if (mode == AggregateMode::Merge) {
      if (row->values.size() < n) {
        return unexpected(aggregate_error("partial state row is missing group key values"));
      }
      for (size_t i = 0; i < n; ++i) key_values[i] = &row->values[i];
    } else {
      for (size_t i = 0; i < n; ++i) key_values[i] = MORVEL_TRY(keys[i].read(rc, key_slots[i]));
    }
    for (size_t e = 0; e < entries; ++e) {
      if (only != nullptr) {
        MORVEL_TRY_VOID(feed_raw(*only, calls, rc, arg_buf, order_buf));
        continue;
      }
      const uint64_t mask = sets ? (*sets)[e] : 0;
      key.clear();
      if (sets) append_le<uint32_t>(key, static_cast<uint32_t>(e));
      for (size_t i = 0; i < n; ++i) {
        const bool rolled = sets && rolled_up(mask, n, i);
        MORVEL_TRY_VOID(encode_group_key(rolled ? null_value : *key_values[i], key));
      }
      const uint64_t hash = groups.hash(key);
      Group* group = groups.find(key, hash);
      if (!group) {
        const uint64_t count = s.options_.shared_group_count
                                   ? s.options_.shared_group_count->fetch_add(1)
                                   : static_cast<uint64_t>(groups.size());
        if (count >= s.options_.group_limit) {
          return unexpected(ExecutorError::ResourceExhausted{fmt::format(
              "GROUP BY result exceeds memory limit (max groups: {})", s.options_.group_limit)});
        }
        std::vector<SqlValue> values;
        values.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          values.push_back(sets && rolled_up(mask, n, i) ? SqlValue() : *key_values[i]);
        }
        std::optional<uint64_t> id;
        if (sets) id = mask;
        MORVEL_TRY_VOID(charge_query_memory(key.size() + row_holding_bytes(values)));
        group = &groups.add(key, hash, new_group(id, std::move(values)));
      }
      if (one_group && mode != AggregateMode::Merge) only = group;
      if (mode == AggregateMode::Merge) {
        MORVEL_TRY_VOID(feed_partial_row(*group, calls, row->values, n));
      } else {
        MORVEL_TRY_VOID(feed_raw(*group, calls, rc, arg_buf, order_buf));
      }
    }
  }

  // No rows: the grand-total sets still give their one row, and so does a query without keys.
  if (groups.empty()) {
    const uint64_t all = n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    if (sets) {
      for (size_t e = 0; e < sets->size(); ++e) {
        const uint64_t mask = (*sets)[e];
        if ((mask & all) != all) continue;
        key.clear();
        append_le<uint32_t>(key, static_cast<uint32_t>(e));
        for (size_t i = 0; i < n; ++i) MORVEL_TRY_VOID(encode_group_key(null_value, key));
        groups.add(key, groups.hash(key), new_group(mask, std::vector<SqlValue>(n)));
      }
    } else if (n == 0) {
      groups.add(Bytes{}, groups.hash(Bytes{}), new_group(std::nullopt, {}));
    }
  }

  std::optional<PreparedExpr> having;
  if (s.having_ && mode != AggregateMode::Partial) having.emplace(*s.having_);
  uint64_t position = 0;
  for (const uint32_t number : groups.slot_order()) {
    Group& g = groups.groups[number];
    Row out;
    out.row_id = position++;  // counts the groups HAVING drops too
    out.values = std::move(g.keys);
    for (const auto& acc : g.accumulators) {
      if (mode == AggregateMode::Partial) {
        std::vector<SqlValue> state = MORVEL_TRY(acc->partial_state());
        for (SqlValue& v : state) out.values.push_back(std::move(v));
      } else {
        SqlValue v = MORVEL_TRY(acc->finalize());
        out.values.push_back(std::move(v));
      }
    }
    if (g.grouping_id)
      out.values.push_back(SqlValue::big_int(static_cast<int64_t>(*g.grouping_id)));
    MORVEL_TRY_VOID(emit_group(having, rc, std::move(out), s.output_));
  }
  s.groups_ = std::move(table);
  return {};
}

}  // namespace morvel::sql
