#include "sql/executor/query/subquery_probe.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/calendar.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/query_plan.h"
#include "sql/executor/query/value_size.h"
#include "sql/executor/select/index_probe.h"
#include "sql/planner/relation_metadata.h"

namespace morvel::sql {

// Values that compare with each other without error; None for the rest.
enum class ProbeFamily : uint8_t { None, Integer, Number, Text, Boolean, Date, Timestamp, Time };

namespace {

using Family = ProbeFamily;

using K = TypedExprKind;
using BO = ast::BinaryOperator;
using RK = ResolvedType::Kind;
using VK = SqlValueKind;

// The table is kept for the operator's run only up to this estimate of its values.
constexpr uint64_t kProbeTableBytes = uint64_t{64} << 20;
// The working-table name the kept rows go by; no CTE can be named with a control byte.
constexpr std::string_view kProbeRows = "\x01probe rows";

Family family_of(const ResolvedType& t) {
  switch (t.kind()) {
    case RK::Integer:
    case RK::BigInt:
      return Family::Integer;
    case RK::Float:
    case RK::Double:
      return Family::Number;
    case RK::Text:
      return Family::Text;
    case RK::Boolean:
      return Family::Boolean;
    case RK::Date:
      return Family::Date;
    case RK::Timestamp:
      return Family::Timestamp;
    case RK::Time:
      return Family::Time;
    default:
      return Family::None;
  }
}

bool comparable(Family a, Family b) {
  if (a == Family::None || b == Family::None) return false;
  const auto numeric = [](Family f) { return f == Family::Integer || f == Family::Number; };
  return a == b || (numeric(a) && numeric(b));
}

bool is_leaf(const TypedExpr& e) { return e.as<K::ColumnRef>() || e.as<K::Literal>(); }

bool is_comparison(BO op) {
  return op == BO::Eq || op == BO::Neq || op == BO::Lt || op == BO::Gt || op == BO::LtEq ||
         op == BO::GtEq;
}

// A condition that evaluates without error over values of its declared types: comparisons of
// columns and literals of comparable types, joined by AND, OR, NOT and IS NULL. Skipping a row
// for such a condition can hide no error the scan would have met.
bool cannot_fail(const TypedExpr& e, int depth = 0) {
  if (depth > 64) return false;
  if (is_leaf(e)) return e.resolved_type.kind() == RK::Boolean;
  if (const auto* b = e.as<K::BinaryOp>()) {
    if (!b->left || !b->right) return false;
    if (b->op == BO::And || b->op == BO::Or) {
      return cannot_fail(*b->left, depth + 1) && cannot_fail(*b->right, depth + 1);
    }
    return is_comparison(b->op) && is_leaf(*b->left) && is_leaf(*b->right) &&
           comparable(family_of(b->left->resolved_type), family_of(b->right->resolved_type));
  }
  if (const auto* u = e.as<K::UnaryOp>()) {
    return u->op == ast::UnaryOperator::Not && u->operand && cannot_fail(*u->operand, depth + 1);
  }
  if (const auto* n = e.as<K::IsNull>()) return n->expr && is_leaf(*n->expr);
  return false;
}

void conjuncts(const TypedExpr& e, std::vector<const TypedExpr*>& out) {
  if (const auto* b = e.as<K::BinaryOp>(); b && b->op == BO::And && b->left && b->right) {
    conjuncts(*b->left, out);
    conjuncts(*b->right, out);
    return;
  }
  out.push_back(&e);
}

// The hash key of a value of the key's family: Integer and BigInt alike by their value (they are
// equal across the two kinds), the other kinds by their stored bytes; none for another kind.
std::optional<std::string> probe_key(Family f, const SqlValue& v) {
  const auto bits = [](auto x) {
    std::string out(sizeof(x), '\0');
    std::memcpy(out.data(), &x, sizeof(x));
    return out;
  };
  switch (f) {
    case Family::Integer:
      if (const int32_t* i = v.get_if<VK::Integer>()) return bits(int64_t{*i});
      if (const int64_t* b = v.get_if<VK::BigInt>()) return bits(*b);
      return std::nullopt;
    case Family::Text:
      if (const std::string* s = v.get_if<VK::Text>()) return *s;
      return std::nullopt;
    case Family::Boolean:
      if (const bool* b = v.get_if<VK::Boolean>()) return bits(*b);
      return std::nullopt;
    case Family::Date:
      if (const int32_t* d = v.get_if<VK::Date>()) return bits(*d);
      return std::nullopt;
    case Family::Timestamp:
      if (const int64_t* t = v.get_if<VK::Timestamp>()) return bits(*t);
      return std::nullopt;
    case Family::Time:
      if (const int64_t* t = v.get_if<VK::Time>()) return bits(*t);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The filter over a table scan reached from the root through nodes of one input, or null.
LogicalPlan* filter_over_scan(LogicalPlan& root) {
  LogicalPlan* at = &root;
  for (int depth = 0; depth < 256; ++depth) {
    if (auto* f = at->as<LogicalPlan::Filter>()) {
      return f->input && f->input.get().as<LogicalPlan::Scan>() ? at : nullptr;
    }
    LogicalPlanBox* next = nullptr;
    if (auto* n = at->as<LogicalPlan::Project>()) next = &n->input;
    if (auto* n = at->as<LogicalPlan::Limit>()) next = &n->input;
    if (auto* n = at->as<LogicalPlan::Sort>()) next = &n->input;
    if (auto* n = at->as<LogicalPlan::Aggregate>()) next = &n->input;
    if (auto* n = at->as<LogicalPlan::Window>()) next = &n->input;
    if (auto* n = at->as<LogicalPlan::DistinctOn>()) next = &n->input;
    if (!next || !*next) return nullptr;
    at = &next->get_mut();
  }
  return nullptr;
}

std::atomic<bool> g_correlated_probes{true};

}  // namespace

void set_correlated_probes_enabled(bool enabled) { g_correlated_probes.store(enabled); }

struct CorrelatedProbe::State {
  LogicalPlan plan;  // the subquery with the filter and its scan replaced by the kept rows
  TypedExpr predicate;
  PreparedExpr prepared;
  std::vector<ColumnMetadata> schema;  // the table's columns
  std::vector<std::vector<SqlValue>> rows;
  std::unordered_map<std::string, std::vector<uint32_t>> by_key;
  ProbeFamily family = ProbeFamily::None;
  size_t outer_at = 0;  // the key's position in the evaluated row
  std::vector<SqlValue> extended;

  State(LogicalPlan p, TypedExpr pred)
      : plan(std::move(p)), predicate(std::move(pred)), prepared(predicate) {}
};

CorrelatedProbe::CorrelatedProbe(std::unique_ptr<State> s) : state_(std::move(s)) {}
CorrelatedProbe::~CorrelatedProbe() = default;

Result<std::unique_ptr<CorrelatedProbe>, ExecutorError> CorrelatedProbe::build(
    const LogicalPlan& subquery, const QueryContext& ctx, std::span<const SqlValue> row) {
  using None = std::unique_ptr<CorrelatedProbe>;
  if (!g_correlated_probes.load(std::memory_order_relaxed)) return None();
  LogicalPlan plan = subquery;
  LogicalPlan* at = filter_over_scan(plan);
  if (!at) return None();
  auto& filter = *at->as<LogicalPlan::Filter>();
  const auto& scan = *filter.input.get().as<LogicalPlan::Scan>();
  if (scan.table == kLiteralTableName) return None();
  const TableMetadata* table = ctx.lookup_table(scan.table);
  if (!table) return None();
  const size_t width = table->columns.size();
  // The kept rows stand in for the filter: they hand on every column, so the scan's own
  // projection must do the same, or be applied over them where nothing sits above the filter.
  const Projection::All* all = scan.projection.as_all();
  bool hands_on_all = all && all->columns.size() == width;
  for (size_t i = 0; hands_on_all && i < width; ++i) {
    hands_on_all = all->columns[i] == table->columns[i].name;
  }
  if (!hands_on_all && at != &plan) return None();
  if (!cannot_fail(filter.predicate)) return None();
  std::vector<const TypedExpr*> parts;
  conjuncts(filter.predicate, parts);
  std::optional<size_t> inner_at;
  size_t outer_at = 0;
  Family family = Family::None;
  for (const TypedExpr* c : parts) {
    const auto* eq = c->as<K::BinaryOp>();
    if (!eq || eq->op != BO::Eq) continue;
    const auto* l = eq->left->as<K::ColumnRef>();
    const auto* r = eq->right->as<K::ColumnRef>();
    if (!l || !r) continue;
    const Family fl = family_of(eq->left->resolved_type);
    if (fl == Family::None || fl == Family::Number || fl != family_of(eq->right->resolved_type)) {
      continue;
    }
    size_t inner = l->column_index;
    size_t outer = r->column_index;
    if (inner >= width) std::swap(inner, outer);
    if (inner >= width || outer < width || outer - width >= row.size()) continue;
    inner_at = inner;
    outer_at = outer - width;
    family = fl;
    break;
  }
  if (!inner_at) return None();
  // An index that serves the filter already reads only the matching rows.
  if (table->storage_options.storage_type != StorageType::Columnar) {
    std::unique_ptr<RowIterator> probed =
        MORVEL_TRY(open_index_probed_scan(ctx, *table, filter.predicate, row));
    if (probed) return None();
  }

  // Every column is read, whatever the subquery's own projection needs.
  std::vector<std::string> names;
  for (const ColumnMetadata& c : table->columns) names.push_back(c.name);
  LogicalPlan scan_plan{LogicalPlan::Scan{scan.table, Projection::all(std::move(names))}};
  const WorkingTables no_working;
  PlanOutput out = MORVEL_TRY(execute_query_plan(std::move(scan_plan), ctx, nullptr, no_working));
  auto state = std::make_unique<State>(LogicalPlan{}, filter.predicate);
  uint64_t bytes = 0;
  while (true) {
    std::optional<Row> r = MORVEL_TRY(out.rows->next_row());
    if (!r) break;
    if (r->values.size() != width || state->rows.size() >= UINT32_MAX) return None();
    for (const SqlValue& v : r->values) bytes += estimate_value_bytes(v);
    if (bytes > kProbeTableBytes) return None();  // also ends the sum long before it could wrap
    const SqlValue& key = r->values[*inner_at];
    // A NULL key never equals the outer value, so its row can never pass.
    if (!key.is_null()) {
      std::optional<std::string> k = probe_key(family, key);
      if (!k) return None();
      state->by_key[std::move(*k)].push_back(static_cast<uint32_t>(state->rows.size()));
    }
    state->rows.push_back(std::move(r->values));
  }
  state->schema = table->columns;
  state->family = family;
  state->outer_at = outer_at;
  LogicalPlan kept{LogicalPlan::RecursiveReference{std::string(kProbeRows), table->columns}};
  if (hands_on_all) {
    *at = std::move(kept);
  } else {
    Projection projection = scan.projection;
    *at = LogicalPlan{LogicalPlan::Project{LogicalPlanBox(std::move(kept)), std::move(projection)}};
  }
  state->plan = std::move(plan);
  return std::unique_ptr<CorrelatedProbe>(new CorrelatedProbe(std::move(state)));
}

Result<ResultSet, ExecutorError> CorrelatedProbe::run(const QueryContext& ctx,
                                                      std::span<const SqlValue> row) {
  State& s = *state_;
  const size_t width = s.schema.size();
  WorkingTable kept{{}, s.schema};
  const SqlValue& probe = row[s.outer_at];
  const std::vector<uint32_t>* hits = nullptr;
  std::vector<uint32_t> every;
  if (!probe.is_null()) {
    if (std::optional<std::string> k = probe_key(s.family, probe)) {
      const auto it = s.by_key.find(*k);
      if (it != s.by_key.end()) hits = &it->second;
    } else {
      // A value of another kind: every row is tested, as the scan would.
      every.resize(s.rows.size());
      for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint32_t>(i);
      hits = &every;
    }
  }
  if (hits) {
    s.extended.assign(width, SqlValue());
    s.extended.insert(s.extended.end(), row.begin(), row.end());
    const RowContext rc{s.extended, current_statement_time()};
    for (const uint32_t i : *hits) {
      std::copy(s.rows[i].begin(), s.rows[i].end(), s.extended.begin());
      const SqlValue v = MORVEL_TRY(s.prepared.evaluate(rc));
      const bool* b = v.get_if<VK::Boolean>();
      if (b && *b) kept.rows.push_back(s.rows[i]);
    }
  }
  WorkingTables working;
  working.emplace(std::string(kProbeRows), std::move(kept));
  const Row outer{std::vector<SqlValue>(row.begin(), row.end()), 0};
  return execute_query(LogicalPlan(s.plan), ctx, &outer, working);
}

}  // namespace morvel::sql
