#include "sql/executor/query/query_plan.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "common/calendar.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/aggregate/aggregate_iterator.h"
#include "sql/executor/query/aggregate/parallel_aggregate.h"
#include "sql/executor/query/columnar_aggregate.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/distinct_on_iterator.h"
#include "sql/executor/query/filter_iterator.h"
#include "sql/executor/query/fts_search.h"
#include "sql/executor/query/join.h"
#include "sql/executor/query/join_chain.h"
#include "sql/executor/query/lateral_join.h"
#include "sql/executor/query/limit_iterator.h"
#include "sql/executor/query/materialized_rows.h"
#include "sql/executor/query/projection_columns.h"
#include "sql/executor/query/query_memory.h"
#include "sql/executor/query/recursive_cte.h"
#include "sql/executor/query/row_lists.h"
#include "sql/executor/query/set_operation.h"
#include "sql/executor/query/sorted_rows.h"
#include "sql/executor/query/subquery_eval.h"
#include "sql/executor/query/subquery_operators.h"
#include "sql/executor/query/subquery_tests.h"
#include "sql/executor/query/table_function.h"
#include "sql/executor/query/values_rows.h"
#include "sql/executor/query/window/window_operator.h"
#include "sql/executor/select/index_probe.h"
#include "sql/executor/select/row_table_scan.h"
#include "sql/executor/select/scan_request.h"
#include "sql/functions/scalar_function_catalog.h"
#include "sql/planner/aggregate/aggregate_collection.h"
#include "sql/planner/optimizer/conjuncts.h"
#include "sql/planner/relation_metadata.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql {
namespace {

using Kind = LogicalPlan::Kind;
using Output = Result<PlanOutput, ExecutorError>;

std::atomic<bool> query_shortcuts{true};

std::vector<std::string> column_names(const std::vector<ColumnMetadata>& schema) {
  std::vector<std::string> names;
  names.reserve(schema.size());
  for (const ColumnMetadata& c : schema) names.push_back(c.name);
  return names;
}

PlanOutput materialized(Projection projection, std::vector<ColumnMetadata> schema,
                        std::vector<Row> rows) {
  auto it = std::make_unique<MaterializedRows>(schema, std::move(rows));
  return PlanOutput{std::move(projection), std::move(it), std::move(schema)};
}

PlanOutput materialized_all(std::vector<ColumnMetadata> schema, std::vector<Row> rows) {
  Projection all = Projection::all(column_names(schema));
  return materialized(std::move(all), std::move(schema), std::move(rows));
}

// Which columns of a columnar scan's rows the operators between the scan and the point where
// its projection is applied read: Sort and DISTINCT ON keys and the like evaluate over the
// scan's rows, not over its projection. Unknown consumers read every column.
struct ScanReads {
  bool all = true;
  std::set<uint64_t> columns;
  // The scan's projection is never applied above it (an aggregate reads the scan's rows by its
  // own expressions), so only `columns` and a filter's columns are decoded.
  bool without_projection = false;

  static ScanReads projection_only() { return ScanReads{false, {}}; }
  ScanReads with_keys(const std::vector<SortExpr>& keys) const {
    ScanReads out = *this;
    for (const SortExpr& k : keys) out.add(k.expr);
    return out;
  }
  // What a subquery reads of the row is not tracked.
  void add(const TypedExpr& e) {
    if (all) return;
    if (contains_subquery(e)) {
      *this = ScanReads{};
      return;
    }
    collect_column_refs(e, columns);
  }
};

// The columns a row table's scan decodes: every column (none), or the projection's unless it is
// never applied above, and the columns read above.
std::optional<std::vector<uint64_t>> row_scan_columns(const Projection& projection,
                                                      const ScanReads& reads,
                                                      const TableMetadata& table) {
  if (reads.all || !query_shortcuts.load(std::memory_order_relaxed)) return std::nullopt;
  std::vector<uint64_t> out;
  if (!reads.without_projection) out = needed_columns_of_projection(projection, table);
  for (uint64_t c : reads.columns) {
    if (c < table.columns.size() && std::find(out.begin(), out.end(), c) == out.end()) {
      out.push_back(c);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The columns a columnar scan decodes: every column, or `base` and the columns read above.
// `base` is the projection's and `predicate`'s columns; without the projection only the
// predicate's. A scan needs one column at least to count its rows.
void add_scan_reads(std::vector<uint64_t>& base, const ScanReads& reads, const TableMetadata& table,
                    const TypedExpr* predicate = nullptr) {
  if (reads.all) {
    base.clear();  // every column
    return;
  }
  if (reads.without_projection) {
    std::set<uint64_t> refs;
    if (predicate) collect_column_refs(*predicate, refs);
    base.clear();
    for (uint64_t c : refs) {
      if (c < table.columns.size()) base.push_back(c);
    }
    if (base.empty() && reads.columns.empty() && !table.columns.empty()) base.push_back(0);
  }
  for (uint64_t c : reads.columns) {
    if (c < table.columns.size() && std::find(base.begin(), base.end(), c) == base.end()) {
      base.push_back(c);
    }
  }
  std::sort(base.begin(), base.end());
}

Output execute_node(LogicalPlan plan, const QueryContext& ctx, const Row* outer,
                    const WorkingTables& working, const ScanReads& reads);

// The stored table `scan` reads: none for no scan, for the one-row literal input, or for a name
// the transaction does not see.
const TableMetadata* stored_table(const LogicalPlan::Scan* scan, const QueryContext& ctx) {
  if (!scan || scan->table == kLiteralTableName) return nullptr;
  return ctx.lookup_table(scan->table);
}

Output run_scan(LogicalPlan::Scan& node, const QueryContext& ctx, const ScanReads& reads) {
  if (node.table == kLiteralTableName) {
    std::vector<Row> one(1);
    return materialized(std::move(node.projection), {}, std::move(one));
  }
  const TableMetadata* table = ctx.lookup_table(node.table);
  if (!table) return unexpected(ExecutorError::TableNotFound{node.table});
  if (table->storage_options.storage_type == StorageType::Columnar) {
    ColumnarScanRequest request;
    request.columns = needed_columns_of_projection(node.projection, *table);
    add_scan_reads(request.columns, reads, *table);
    request.table_id = table->table_id;
    std::unique_ptr<RowIterator> scan = open_columnar_scan(ctx.txn(), *table, std::move(request));
    return PlanOutput{std::move(node.projection), std::move(scan), table->columns};
  }
  std::unique_ptr<RowIterator> scan =
      open_row_table_scan(ctx.txn(), *table, row_scan_columns(node.projection, reads, *table));
  return PlanOutput{std::move(node.projection), std::move(scan), table->columns};
}

Output run_values(LogicalPlan::Values& node, const Row* outer) {
  std::vector<SqlValue> outer_values;
  if (outer) outer_values = outer->values;
  Projection all = Projection::all(column_names(node.schema));
  auto rows =
      std::make_unique<ValuesRows>(std::move(node.rows), node.schema, std::move(outer_values));
  return PlanOutput{std::move(all), std::move(rows), std::move(node.schema)};
}

bool is_true_value(const SqlValue& v) {
  const bool* b = v.get_if<SqlValueKind::Boolean>();
  return b && *b;
}

// Keeps the rows for which the predicate, over the row extended with the outer row, is TRUE.
Result<std::vector<Row>, ExecutorError> filter_eagerly(std::unique_ptr<RowIterator> input,
                                                       const TypedExpr& predicate,
                                                       const QueryContext& ctx, const Row* outer) {
  SubqueryExpr pred(predicate, ctx);
  std::vector<Row> kept;
  // One buffer holds each row's values (moved in and back) followed by the outer values, so a
  // correlated filter, run once per outer row, copies the outer values once.
  std::vector<SqlValue> extended;
  RowContext rc{{}, current_statement_time()};
  while (true) {
    std::optional<Row> row = MORVEL_TRY(input->next_row());
    if (!row) break;
    bool keep = false;
    if (outer) {
      const size_t n = row->values.size();
      if (extended.size() != n + outer->values.size()) {
        extended.assign(n, SqlValue());
        extended.insert(extended.end(), outer->values.begin(), outer->values.end());
      }
      std::move(row->values.begin(), row->values.end(), extended.begin());
      rc.values = extended;
      Result<SqlValue, ExecutorError> v = pred.evaluate(rc);
      std::move(extended.begin(), extended.begin() + static_cast<ptrdiff_t>(n),
                row->values.begin());
      if (!v) return unexpected(std::move(v).error());
      keep = is_true_value(*v);
    } else {
      rc.values = row->values;
      const SqlValue v = MORVEL_TRY(pred.evaluate(rc));
      keep = is_true_value(v);
    }
    if (keep) kept.push_back(std::move(*row));
  }
  return kept;
}

// A filter straight over a columnar table's scan: the predicate goes into the scan (its
// row-group form skips row groups), unless it needs the outer row or a subquery, in which case
// the scan decodes the columns the predicate reads and the rows are filtered here.
std::optional<Output> run_columnar_filter(LogicalPlan::Filter& node, const QueryContext& ctx,
                                          const Row* outer, const ScanReads& reads) {
  auto* scan = node.input.get_mut().as<LogicalPlan::Scan>();
  const TableMetadata* table = stored_table(scan, ctx);
  if (!table || table->storage_options.storage_type != StorageType::Columnar) return std::nullopt;
  if (!outer && !contains_subquery(node.predicate)) {
    ColumnarScanRequest request =
        scan_request_with_predicate(*table, scan->projection, node.predicate);
    add_scan_reads(request.columns, reads, *table, &node.predicate);
    std::unique_ptr<RowIterator> rows = open_columnar_scan(ctx.txn(), *table, std::move(request));
    return Output(PlanOutput{std::move(scan->projection), std::move(rows), table->columns});
  }
  ColumnarScanRequest request =
      scan_request_without_predicate(*table, scan->projection, node.predicate);
  // What a subquery reads of the row is not tracked.
  add_scan_reads(request.columns, contains_subquery(node.predicate) ? ScanReads{} : reads, *table,
                 &node.predicate);
  auto kept = filter_eagerly(open_columnar_scan(ctx.txn(), *table, std::move(request)),
                             node.predicate, ctx, outer);
  if (!kept) return Output(unexpected(std::move(kept).error()));
  return Output(materialized(std::move(scan->projection), table->columns, std::move(*kept)));
}

// A filter straight over a row table's scan reads only the rows an index names for it when
// the predicate pins indexed columns; the filter still runs over every row read. Named rows
// that lie close together (a key range over ascending row ids) are read as one filtered scan
// of their row-id span (`filtered`: the filter is already applied).
struct ProbedInput {
  PlanOutput output;
  bool filtered = false;
};

Result<std::optional<ProbedInput>, ExecutorError> index_probed_input(LogicalPlan::Filter& node,
                                                                     const QueryContext& ctx,
                                                                     const Row* outer,
                                                                     const ScanReads& reads) {
  auto* scan = node.input.get_mut().as<LogicalPlan::Scan>();
  const TableMetadata* table = stored_table(scan, ctx);
  if (!table) return std::nullopt;
  std::span<const SqlValue> outer_values;
  if (outer) outer_values = outer->values;
  std::optional<std::vector<uint64_t>> ids =
      MORVEL_TRY(index_probed_row_ids(ctx, *table, node.predicate, outer_values));
  if (!ids) return std::nullopt;
  const std::optional<RowIdSpan> span = dense_row_id_span(*ids);
  if (span && !outer && !contains_subquery(node.predicate) &&
      query_shortcuts.load(std::memory_order_relaxed)) {
    ScanReads below = reads;
    below.add(node.predicate);
    std::unique_ptr<RowIterator> rows = open_filtered_row_table_scan(
        ctx.txn(), *table, row_scan_columns(scan->projection, below, *table),
        std::move(node.predicate), *span);
    return std::optional<ProbedInput>(ProbedInput{
        PlanOutput{std::move(scan->projection), std::move(rows), table->columns}, true});
  }
  std::unique_ptr<RowIterator> rows = open_row_id_scan(ctx.txn(), *table, std::move(*ids));
  return std::optional<ProbedInput>(
      ProbedInput{PlanOutput{std::move(scan->projection), std::move(rows), table->columns}});
}

// A filter straight over a row table's scan runs inside the scan, so the rows it drops are
// decoded into one reused buffer (same rows, order and errors as a FilterIterator above it).
std::optional<PlanOutput> filtered_row_scan(LogicalPlan::Filter& node, const QueryContext& ctx,
                                            const Row* outer, const ScanReads& reads) {
  if (outer || contains_subquery(node.predicate) ||
      !query_shortcuts.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  auto* scan = node.input.get_mut().as<LogicalPlan::Scan>();
  const TableMetadata* table = stored_table(scan, ctx);
  if (!table || table->storage_options.storage_type == StorageType::Columnar) return std::nullopt;
  ScanReads below = reads;
  below.add(node.predicate);
  std::unique_ptr<RowIterator> rows = open_filtered_row_table_scan(
      ctx.txn(), *table, row_scan_columns(scan->projection, below, *table),
      std::move(node.predicate));
  return PlanOutput{std::move(scan->projection), std::move(rows), table->columns};
}

Output run_filter(LogicalPlan::Filter& node, const QueryContext& ctx, const Row* outer,
                  const WorkingTables& working, const ScanReads& reads) {
  if (std::optional<Output> fused = run_columnar_filter(node, ctx, outer, reads)) {
    return std::move(*fused);
  }
  std::optional<ProbedInput> probed = MORVEL_TRY(index_probed_input(node, ctx, outer, reads));
  PlanOutput input;
  if (probed && probed->filtered) return std::move(probed->output);
  if (probed) {
    input = std::move(probed->output);
  } else if (std::optional<PlanOutput> fused = filtered_row_scan(node, ctx, outer, reads)) {
    return std::move(*fused);
  } else {
    ScanReads below = reads;
    below.add(node.predicate);
    input = MORVEL_TRY(execute_node(std::move(node.input.get_mut()), ctx, outer, working, below));
  }
  if (!outer && !contains_subquery(node.predicate)) {
    input.rows = std::make_unique<FilterIterator>(std::move(node.predicate), std::move(input.rows));
    return input;
  }
  std::vector<Row> kept =
      MORVEL_TRY(filter_eagerly(std::move(input.rows), node.predicate, ctx, outer));
  return materialized(std::move(input.projection), std::move(input.schema), std::move(kept));
}

// A result set's rows as operator rows, their positions as row ids.
std::vector<Row> rows_of(std::vector<std::vector<SqlValue>> values) {
  std::vector<Row> rows;
  rows.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) rows.push_back(Row{std::move(values[i]), i});
  return rows;
}

std::vector<ColumnMetadata> schema_of(const std::vector<ResultColumn>& columns) {
  std::vector<ColumnMetadata> schema;
  schema.reserve(columns.size());
  for (const ResultColumn& c : columns) schema.push_back(column_metadata(c.name, c.data_type));
  return schema;
}

// What each input of a join reads: the condition's columns and those read above. Column
// numbers above the left input's width are passed to it too (its width is known only once it
// runs); they name no column of it, and the scans below drop them.
std::pair<ScanReads, ScanReads> join_input_reads(const LogicalPlan::Join& node,
                                                 const ScanReads& reads) {
  if (reads.all || !reads.without_projection) return {};
  ScanReads combined = reads;
  if (node.condition) combined.add(*node.condition);
  if (combined.all) return {};
  return {combined, combined};
}

// Shifts the right input's reads from joined-row numbers to its own.
ScanReads right_input_reads(ScanReads reads, size_t left_width) {
  if (reads.all) return reads;
  std::set<uint64_t> own;
  for (uint64_t c : reads.columns) {
    if (c >= left_width) own.insert(c - left_width);
  }
  reads.columns = std::move(own);
  return reads;
}

// Another operator's rows under the columns of the projection they were made for.
class ProjectedRows final : public RowIterator {
 public:
  ProjectedRows(std::unique_ptr<RowIterator> rows, std::vector<ColumnMetadata> schema)
      : rows_(std::move(rows)), schema_(std::move(schema)) {}
  Result<std::optional<Row>, ExecutorError> next_row() override { return rows_->next_row(); }
  Result<bool, ExecutorError> next_row_into(Row& row) override { return rows_->next_row_into(row); }
  const std::vector<ColumnMetadata>& schema() const override { return schema_; }

 private:
  std::unique_ptr<RowIterator> rows_;
  std::vector<ColumnMetadata> schema_;
};

struct JoinedRows {
  std::vector<Row> rows;
  std::vector<ColumnMetadata> schema;  // the left input's columns, then the right input's
  // A join chain's rows instead of `rows`, made as they are pulled.
  std::unique_ptr<RowIterator> pulled;
};

bool evaluates_alike(std::vector<const TypedExpr*> stack);

// Whether a join may pull its left input's rows only after collecting the right input's: the
// left is a scan or a join (whose rows are made before the first is pulled), or filters over
// one whose predicates give the same whenever they run, so nothing it computes depends on what
// the right input ran first.
bool pulls_alike(const LogicalPlan& plan) {
  if (!query_shortcuts.load(std::memory_order_relaxed)) return false;
  const LogicalPlan* at = &plan;
  while (const auto* filter = at->as<LogicalPlan::Filter>()) {
    if (!evaluates_alike({&filter->predicate})) return false;
    at = &filter->input.get();
  }
  return at->as<LogicalPlan::Scan>() != nullptr || at->as<LogicalPlan::Join>() != nullptr;
}

// The join's rows; with `picks` (never under a condition holding a subquery) each row holds
// only the joined values at those positions. `drained`: the consumer pulls every row (or stops
// at the first error), so an inner equi-join may make its rows as they are pulled.
Result<JoinedRows, ExecutorError> join_rows(LogicalPlan::Join& node, const QueryContext& ctx,
                                            const Row* outer, const WorkingTables& working,
                                            const ScanReads& reads, std::span<const uint64_t> picks,
                                            bool drained = false) {
  if (runs_as_join_chain(node)) {
    std::vector<uint64_t> chain_reads;
    const bool all = reads.all || !reads.without_projection;
    if (!all) chain_reads.assign(reads.columns.begin(), reads.columns.end());
    auto run_input = [&](LogicalPlan plan, const std::vector<uint64_t>* columns) {
      ScanReads input_reads;
      if (columns) input_reads = ScanReads{false, {columns->begin(), columns->end()}, true};
      return execute_node(std::move(plan), ctx, outer, working, input_reads);
    };
    auto charge = [](uint64_t bytes) { return charge_query_memory(bytes); };
    auto fits = [](uint64_t bytes) { return query_memory_fits(bytes); };
    JoinChainRows chain = MORVEL_TRY(execute_join_chain(
        node, run_input, all ? nullptr : &chain_reads, picks, charge, fits, pulls_alike, drained));
    return JoinedRows{{}, std::move(chain.schema), std::move(chain.rows)};
  }
  auto [left_reads, right_reads] = join_input_reads(node, reads);
  const bool left_pulls_alike = pulls_alike(node.left.get());
  PlanOutput left =
      MORVEL_TRY(execute_node(std::move(node.left.get_mut()), ctx, outer, working, left_reads));
  PlanOutput right = MORVEL_TRY(execute_node(std::move(node.right.get_mut()), ctx, outer, working,
                                             right_input_reads(right_reads, left.schema.size())));
  const size_t left_width = left.schema.size();
  const size_t right_width = right.schema.size();
  // The condition sees the joined row only, never the outer row.
  JoinedRows out;
  const bool plain_condition = !node.condition || !contains_subquery(*node.condition);
  if (plain_condition && left_pulls_alike && drained && !picks.empty() &&
      joins_as_stream(node.join_type, node.condition.get(), left_width)) {
    std::vector<ColumnMetadata> picked;
    for (uint64_t c : picks) {
      picked.push_back(c < left_width                 ? left.schema[c]
                       : c - left_width < right_width ? right.schema[c - left_width]
                                                      : ColumnMetadata{});
    }
    std::vector<uint64_t> positions(picks.begin(), picks.end());
    out.pulled =
        MORVEL_TRY(execute_join_stream(std::move(left.rows), *right.rows, *node.condition,
                                       left_width, std::move(positions), std::move(picked)));
  } else if (plain_condition && left_pulls_alike) {
    // A consumer that reads only some columns gets only those filled.
    std::vector<bool> wanted;
    if (picks.empty() && !reads.all && reads.without_projection &&
        query_shortcuts.load(std::memory_order_relaxed)) {
      wanted.assign(left_width + right_width, false);
      for (uint64_t c : reads.columns) {
        if (c < wanted.size()) wanted[c] = true;
      }
    }
    auto flags = std::make_unique<bool[]>(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) flags[i] = wanted[i];
    out.rows = MORVEL_TRY(execute_join_pulled(*left.rows, *right.rows, node.join_type,
                                              node.condition.get(), left_width, right_width, picks,
                                              std::span<const bool>(flags.get(), wanted.size())));
  } else if (!plain_condition) {
    std::vector<Row> left_rows = MORVEL_TRY(collect_rows(std::move(left.rows)));
    std::vector<Row> right_rows = MORVEL_TRY(collect_rows(std::move(right.rows)));
    out.rows = MORVEL_TRY(join_with_subquery_condition(ctx, std::move(left_rows),
                                                       std::move(right_rows), node.join_type,
                                                       *node.condition, left_width, right_width));
  } else {
    std::vector<Row> left_rows = MORVEL_TRY(collect_rows(std::move(left.rows)));
    std::vector<Row> right_rows = MORVEL_TRY(collect_rows(std::move(right.rows)));
    out.rows = MORVEL_TRY(execute_join(std::move(left_rows), std::move(right_rows), node.join_type,
                                       node.condition.get(), left_width, right_width, picks));
  }
  out.schema = std::move(left.schema);
  out.schema.insert(out.schema.end(), std::make_move_iterator(right.schema.begin()),
                    std::make_move_iterator(right.schema.end()));
  return out;
}

Output run_join(LogicalPlan::Join& node, const QueryContext& ctx, const Row* outer,
                const WorkingTables& working, const ScanReads& reads) {
  JoinedRows joined = MORVEL_TRY(join_rows(node, ctx, outer, working, reads, {}));
  if (joined.pulled) {
    Projection all = Projection::all(column_names(joined.schema));
    return PlanOutput{std::move(all), std::move(joined.pulled), std::move(joined.schema)};
  }
  return materialized_all(std::move(joined.schema), std::move(joined.rows));
}

// A projection straight over a join, whose output is its rows as they are: the join's inputs
// decode only the columns the projection and the condition read, and a projection of plain
// columns is made by the join as it builds its rows. None when neither applies.
std::optional<Output> project_join(LogicalPlan::Project& node, const QueryContext& ctx,
                                   const Row* outer, const WorkingTables& working) {
  auto* join = node.input.get_mut().as<LogicalPlan::Join>();
  const auto* cols = node.projection.as_columns();
  if (!join || !cols || outer || !query_shortcuts.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  ScanReads reads{false, {}, true};
  std::vector<uint64_t> picks;
  for (const ProjectedColumn& c : cols->columns) {
    reads.add(c.expr);
    const auto* ref = c.expr.as<TypedExprKind::ColumnRef>();
    if (ref) picks.push_back(ref->column_index);
  }
  if (picks.size() != cols->columns.size() || picks.empty() ||
      (join->condition && contains_subquery(*join->condition))) {
    picks.clear();
  }
  auto joined = join_rows(*join, ctx, outer, working, reads, picks);
  if (!joined) return Output(unexpected(std::move(joined).error()));
  if (joined->pulled && !picks.empty()) {
    auto columns = projection_columns(node.projection, joined->schema);
    if (!columns) return Output(unexpected(std::move(columns).error()));
    std::vector<ColumnMetadata> schema = schema_of(*columns);
    Projection all = Projection::all(column_names(schema));
    auto rows = std::make_unique<ProjectedRows>(std::move(joined->pulled), schema);
    return Output(PlanOutput{std::move(all), std::move(rows), std::move(schema)});
  }
  if (joined->pulled) {
    auto rows = collect_rows(std::move(joined->pulled));
    if (!rows) return Output(unexpected(std::move(rows).error()));
    joined->rows = std::move(*rows);
  }
  if (picks.empty()) {
    auto projected =
        project_rows(std::move(joined->rows), node.projection, joined->schema, ctx, outer);
    if (!projected) return Output(unexpected(std::move(projected).error()));
    return result_set_to_output(std::move(*projected));
  }
  auto columns = projection_columns(node.projection, joined->schema);
  if (!columns) return Output(unexpected(std::move(columns).error()));
  // The join numbered its rows 0, 1, 2, ..., as a result set's rows are numbered.
  return materialized_all(schema_of(*columns), std::move(joined->rows));
}

Output run_project(LogicalPlan::Project& node, const QueryContext& ctx, const Row* outer,
                   const WorkingTables& working) {
  if (std::optional<Output> joined = project_join(node, ctx, outer, working)) {
    return std::move(*joined);
  }
  // Over a Window node the projection is applied by the window stage as it builds its rows.
  if (auto* window = node.input.get_mut().as<LogicalPlan::Window>();
      window != nullptr && outer == nullptr && query_shortcuts.load(std::memory_order_relaxed) &&
      window_takes_projection(node.projection)) {
    PlanOutput input =
        MORVEL_TRY(execute_query_plan(std::move(window->input.get_mut()), ctx, outer, working));
    return execute_window(ctx, std::move(input), window->windows, outer, &node.projection);
  }
  ResultSet input = MORVEL_TRY(execute_query(std::move(node.input.get_mut()), ctx, outer, working));
  const std::vector<ColumnMetadata> schema = schema_of(input.columns);
  ResultSet projected =
      MORVEL_TRY(project_rows(rows_of(std::move(input.rows)), node.projection, schema, ctx, outer));
  return result_set_to_output(std::move(projected));
}

// Where a query's projected rows go, one at a time, in order: each is made in `values`, which
// the taker may take or leave (its storage then serves the next row).
using TakeRow = std::function<void(std::vector<SqlValue>& values)>;

// Runs `plan` and hands its projected rows to `take`; returns the result's columns, or the
// error execute_query would (after which the rows taken are to be dropped). `sized`, the list
// `take` appends to if there is one, is reserved for a source that knows its row count.
Result<std::vector<ResultColumn>, ExecutorError> pull_query_rows(
    LogicalPlan plan, const QueryContext& ctx, const Row* outer, const WorkingTables& working,
    const TakeRow& take, ValueRows* sized = nullptr);

// A chain of set operations nests down its left side as many levels as the SQL text has
// operators (the engine assembles chains itself, beyond the parser's tree height), so the left
// spine runs in a loop instead of a recursion per level. Each side's rows go into the
// operation as they are made (the left side runs to its end before the right side starts, as
// when both are collected first), so rows the operation drops are never kept.
Output run_set_operation(LogicalPlan::SetOperation& top, const QueryContext& ctx, const Row* outer,
                         const WorkingTables& working) {
  std::vector<LogicalPlan::SetOperation*> spine{&top};
  while (auto* next = spine.back()->left.get_mut().as<LogicalPlan::SetOperation>()) {
    spine.push_back(next);
  }
  const bool pulled = query_shortcuts.load(std::memory_order_relaxed);
  ResultSet acc;
  std::optional<SetOperationRows> first;
  if (pulled) {
    first.emplace(spine.back()->op, spine.back()->all);
    acc.columns = MORVEL_TRY(
        pull_query_rows(std::move(spine.back()->left.get_mut()), ctx, outer, working,
                        [&](std::vector<SqlValue>& values) { first->add_left(values); }));
  } else {
    acc = MORVEL_TRY(execute_query(std::move(spine.back()->left.get_mut()), ctx, outer, working));
  }
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    LogicalPlan::SetOperation& node = **it;
    if (!pulled) {
      ResultSet right =
          MORVEL_TRY(execute_query(std::move(node.right.get_mut()), ctx, outer, working));
      acc.rows = MORVEL_TRY(
          execute_set_operation(node.op, node.all, std::move(acc.rows), std::move(right.rows)));
      continue;
    }
    SetOperationRows rows = first ? std::move(*first) : SetOperationRows(node.op, node.all);
    if (!first) {
      for (std::vector<SqlValue>& row : acc.rows) rows.add_left(row);
    }
    first.reset();
    acc.rows = {};
    MORVEL_TRY_VOID(
        pull_query_rows(std::move(node.right.get_mut()), ctx, outer, working,
                        [&](std::vector<SqlValue>& values) { rows.add_right(values); }));
    acc.rows = MORVEL_TRY(rows.finish());
  }
  return result_set_to_output(std::move(acc));
}

// Whether evaluating `exprs` gives the same whenever and however often it runs: no subquery and
// only built-in functions whose value depends on their arguments alone (a sequence or random
// call would see the calls of other operators in between).
bool evaluates_alike(std::vector<const TypedExpr*> stack) {
  using K = TypedExprKind;
  auto push = [&](const TypedExprBox& b) {
    if (b) stack.push_back(b.get());
  };
  while (!stack.empty()) {
    const TypedExpr& e = *stack.back();
    stack.pop_back();
    const bool ok = std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, K::Literal> || std::is_same_v<N, K::ColumnRef> ||
                        std::is_same_v<N, K::VectorLiteral>) {
            return true;
          } else if constexpr (std::is_same_v<N, K::BinaryOp>) {
            push(n.left);
            push(n.right);
          } else if constexpr (std::is_same_v<N, K::UnaryOp>) {
            push(n.operand);
          } else if constexpr (std::is_same_v<N, K::Cast> || std::is_same_v<N, K::TryCast> ||
                               std::is_same_v<N, K::IsNull>) {
            push(n.expr);
          } else if constexpr (std::is_same_v<N, K::Case>) {
            push(n.operand);
            push(n.else_expr);
            for (const auto& b : n.branches) {
              stack.push_back(&b.when);
              stack.push_back(&b.then);
            }
          } else if constexpr (std::is_same_v<N, K::Between>) {
            push(n.expr);
            push(n.low);
            push(n.high);
          } else if constexpr (std::is_same_v<N, K::Like>) {
            push(n.expr);
            push(n.pattern);
            push(n.escape);
          } else if constexpr (std::is_same_v<N, K::InList>) {
            push(n.expr);
            for (const TypedExpr& item : n.list) stack.push_back(&item);
          } else if constexpr (std::is_same_v<N, K::FunctionCall>) {
            if (n.filter || n.over || !n.order_by.empty()) return false;
            const ScalarFunctionSignature* fn =
                lookup_scalar_function(ScalarFunctionCatalog::builtin(), n.name);
            if (!fn || fn->flags[1] != 0) return false;
            for (const TypedExpr& a : n.args) stack.push_back(&a);
          } else {
            return false;  // a subquery
          }
          return true;
        },
        e.kind.value);
    if (!ok) return false;
  }
  return true;
}

// A projection may run while the rows are pulled (instead of after every row is collected) when
// its evaluation is the same whenever it runs.
bool projects_as_pulled(const Projection& projection, const Row* outer) {
  if (outer || !query_shortcuts.load(std::memory_order_relaxed)) return false;
  const auto* cols = projection.as_columns();
  if (!cols) return true;
  std::vector<const TypedExpr*> exprs;
  for (const ProjectedColumn& c : cols->columns) exprs.push_back(&c.expr);
  return evaluates_alike(std::move(exprs));
}

// WITH TIES over a sort by the same keys: the sort can keep only the first rows and their ties,
// the rows the limit reads. The limit also evaluates its keys over the row after the last tie,
// which the sort then drops; that evaluation must be one the sort made already.
bool sort_keeps_ties(const std::vector<SortExpr>& ties, const std::vector<SortExpr>& order_by) {
  if (ties.size() != order_by.size() || !query_shortcuts.load(std::memory_order_relaxed)) {
    return false;
  }
  std::vector<const TypedExpr*> exprs;
  for (size_t i = 0; i < ties.size(); ++i) {
    if (ties[i].asc != order_by[i].asc || ties[i].nulls_first != order_by[i].nulls_first ||
        typed_expr_key(ties[i].expr) != typed_expr_key(order_by[i].expr)) {
      return false;
    }
    exprs.push_back(&ties[i].expr);
  }
  return evaluates_alike(std::move(exprs));
}

Output run_sort(LogicalPlan::Sort& node, const QueryContext& ctx, const Row* outer,
                const WorkingTables& working, const ScanReads& reads,
                std::optional<uint64_t> first_rows, bool with_ties = false);

Output run_limit(LogicalPlan::Limit& node, const QueryContext& ctx, const Row* outer,
                 const WorkingTables& working, const ScanReads& reads) {
  const ScanReads below = node.ties ? reads.with_keys(*node.ties) : reads;
  const uint64_t offset = node.offset.value_or(0);
  PlanOutput input;
  auto* sort = node.input.get_mut().as<LogicalPlan::Sort>();
  const bool with_ties = node.ties.has_value();
  if (sort && node.limit && (!with_ties || sort_keeps_ties(*node.ties, sort->order_by))) {
    // The sort below needs to keep only the rows this limit can pass.
    const uint64_t first_rows =
        *node.limit > UINT64_MAX - offset ? UINT64_MAX : *node.limit + offset;
    input = MORVEL_TRY(run_sort(*sort, ctx, outer, working, below, first_rows, with_ties));
  } else {
    input = MORVEL_TRY(execute_node(std::move(node.input.get_mut()), ctx, outer, working, below));
  }
  if (node.ties && std::any_of(node.ties->begin(), node.ties->end(),
                               [](const SortExpr& k) { return contains_subquery(k.expr); })) {
    input.rows = limit_with_subquery_ties(std::move(input.rows), node.limit, offset,
                                          std::move(*node.ties), ctx, outer);
    return input;
  }
  if (!outer || !node.ties) {
    std::vector<SortExpr> ties = node.ties ? std::move(*node.ties) : std::vector<SortExpr>{};
    input.rows =
        std::make_unique<LimitIterator>(std::move(input.rows), node.limit, offset, std::move(ties));
    return input;
  }
  // Tie keys may read the outer row, so the list form runs over extended rows.
  std::vector<Row> rows = MORVEL_TRY(collect_rows_extended(std::move(input.rows), outer));
  auto limited = std::make_unique<LimitIterator>(input.schema, std::move(rows), node.limit, offset,
                                                 std::move(*node.ties));
  std::vector<Row> kept = MORVEL_TRY(collect_rows(std::move(limited)));
  kept = truncate_rows(std::move(kept), outer->values.size());
  return materialized(std::move(input.projection), std::move(input.schema), std::move(kept));
}

// Sorts `input` by `order_by`. Under an outer row the keys may read its values, so the sort runs
// over extended rows, which `wrap` (DISTINCT ON) may filter before the values are cut off again.
template <class Wrap>
Output sort_node(PlanOutput input, const std::vector<SortExpr>& order_by, const QueryContext& ctx,
                 const Row* outer, Wrap wrap, std::optional<uint64_t> first_rows = {},
                 bool with_ties = false) {
  if (!outer) {
    std::unique_ptr<SortedRows> sorted = MORVEL_TRY(
        SortedRows::from_input(std::move(input.rows), order_by, ctx.sort, first_rows, with_ties));
    input.rows = wrap(std::move(sorted));
    return input;
  }
  std::vector<Row> rows = MORVEL_TRY(collect_rows_extended(std::move(input.rows), outer));
  std::unique_ptr<SortedRows> sorted = MORVEL_TRY(SortedRows::from_rows(
      input.schema, std::move(rows), order_by, ctx.sort, first_rows, with_ties));
  std::vector<Row> out = MORVEL_TRY(collect_rows(wrap(std::move(sorted))));
  out = truncate_rows(std::move(out), outer->values.size());
  return materialized(std::move(input.projection), std::move(input.schema), std::move(out));
}

Output run_sort(LogicalPlan::Sort& node, const QueryContext& ctx, const Row* outer,
                const WorkingTables& working, const ScanReads& reads,
                std::optional<uint64_t> first_rows, bool with_ties) {
  PlanOutput input = MORVEL_TRY(execute_node(std::move(node.input.get_mut()), ctx, outer, working,
                                             reads.with_keys(node.order_by)));
  for (const SortExpr& key : node.order_by) {
    if (!contains_subquery(key.expr)) continue;
    std::vector<Row> sorted = MORVEL_TRY(
        sort_with_subquery_keys(std::move(input.rows), input.schema, node.order_by, ctx, outer));
    return materialized(std::move(input.projection), std::move(input.schema), std::move(sorted));
  }
  return sort_node(
      std::move(input), node.order_by, ctx, outer,
      [](std::unique_ptr<SortedRows> s) -> std::unique_ptr<RowIterator> { return s; }, first_rows,
      with_ties);
}

Output run_distinct_on(LogicalPlan::DistinctOn& node, const QueryContext& ctx, const Row* outer,
                       const WorkingTables& working, const ScanReads& reads) {
  PlanOutput input = MORVEL_TRY(execute_node(std::move(node.input.get_mut()), ctx, outer, working,
                                             reads.with_keys(node.order_by)));
  return sort_node(std::move(input), node.order_by, ctx, outer,
                   [&](std::unique_ptr<SortedRows> s) -> std::unique_ptr<RowIterator> {
                     return std::make_unique<DistinctOnIterator>(std::move(s), node.order_by,
                                                                 node.key_count);
                   });
}

// The scan request of a columnar table read straight by an aggregate: a Scan, or a Filter over
// one whose predicate the scan can take; none for any other input.
std::optional<std::pair<const TableMetadata*, ColumnarScanRequest>> columnar_aggregate_input(
    LogicalPlan& input, const QueryContext& ctx, const ScanReads& reads) {
  auto* filter = input.as<LogicalPlan::Filter>();
  auto* scan =
      filter ? filter->input.get_mut().as<LogicalPlan::Scan>() : input.as<LogicalPlan::Scan>();
  const TableMetadata* table = stored_table(scan, ctx);
  if (!table || table->storage_options.storage_type != StorageType::Columnar) return std::nullopt;
  if (filter && contains_subquery(filter->predicate)) return std::nullopt;
  ColumnarScanRequest request;
  if (filter) {
    request = scan_request_with_predicate(*table, scan->projection, filter->predicate);
    add_scan_reads(request.columns, reads, *table, &filter->predicate);
  } else {
    request.columns = needed_columns_of_projection(scan->projection, *table);
    add_scan_reads(request.columns, reads, *table);
    request.table_id = table->table_id;
  }
  return std::make_pair(table, std::move(request));
}

// count(*) alone, without groups, over a row table's scan (or a filter straight over one)
// counts the rows without collecting them; the answer and errors are the aggregate's. The
// filter's rows come from the filter's own road (an index probe, or the scan), pulled into one
// reused row.
std::optional<Output> counted_row_scan(LogicalPlan::Aggregate& node, const QueryContext& ctx,
                                       const WorkingTables& working, const ScanReads& reads) {
  if (!query_shortcuts.load(std::memory_order_relaxed) || node.grouping_sets ||
      !node.group_keys.empty() || node.aggregates.empty() ||
      (node.having && contains_subquery(*node.having))) {
    return std::nullopt;
  }
  for (const AggregateExpr& a : node.aggregates) {
    if (a.function.kind != AggregateFunction::Kind::Count || a.arg || !a.extra_args.empty() ||
        a.distinct || a.filter || !a.order_by.empty()) {
      return std::nullopt;
    }
  }
  auto* filter = node.input.get_mut().as<LogicalPlan::Filter>();
  if (filter && contains_subquery(filter->predicate)) return std::nullopt;
  auto* scan = filter ? filter->input.get_mut().as<LogicalPlan::Scan>()
                      : node.input.get_mut().as<LogicalPlan::Scan>();
  const TableMetadata* table = stored_table(scan, ctx);
  if (!table || table->storage_options.storage_type == StorageType::Columnar) return std::nullopt;
  uint64_t n = 0;
  if (filter) {
    Output input = execute_node(std::move(node.input.get_mut()), ctx, nullptr, working, reads);
    if (!input) return Output(unexpected(std::move(input).error()));
    Row row;
    while (true) {
      Result<bool, ExecutorError> got = input->rows->next_row_into(row);
      if (!got) return Output(unexpected(std::move(got).error()));
      if (!*got) break;
      ++n;
    }
  } else {
    Result<uint64_t, ExecutorError> counted = count_row_table_rows(ctx.txn(), *table);
    if (!counted) return Output(unexpected(std::move(counted).error()));
    n = *counted;
  }
  std::vector<ColumnMetadata> schema = aggregate_output_columns(node.group_keys, node.aggregates);
  Row out;
  const auto count = static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX));
  out.values.assign(node.aggregates.size(), SqlValue::big_int(count));
  std::vector<Row> rows;
  bool keep = true;
  if (node.having) {
    const PreparedExpr having(*node.having);
    const RowContext rc{out.values, current_statement_time()};
    Result<bool, ExecutorError> kept = having.evaluate_predicate(rc);
    if (!kept) return Output(unexpected(std::move(kept).error()));
    keep = *kept;
  }
  if (keep) rows.push_back(std::move(out));
  return Output(PlanOutput{std::move(node.projection),
                           std::make_unique<MaterializedRows>(schema, std::move(rows)), schema});
}

// An aggregate straight over a join reads only some of the joined columns: the join makes rows of
// just those (in column order), and the aggregate's expressions are renumbered to read them
// there, so no joined row carries the columns nobody reads. None when that does not apply.
std::optional<Output> aggregate_picked_join(LogicalPlan::Aggregate& node, const QueryContext& ctx,
                                            const WorkingTables& working, const ScanReads& reads) {
  auto* join = node.input.get_mut().as<LogicalPlan::Join>();
  if (!join || reads.all || !reads.without_projection ||
      !query_shortcuts.load(std::memory_order_relaxed) ||
      (join->condition && contains_subquery(*join->condition))) {
    return std::nullopt;
  }
  std::vector<uint64_t> picks(reads.columns.begin(), reads.columns.end());
  if (picks.empty()) {
    // An aggregate that reads no column (count(*)) still pulls the joined rows as they are
    // made: each holds one column the join reads anyway, its condition's first.
    std::set<uint64_t> keyed;
    if (join->condition) collect_column_refs(*join->condition, keyed);
    if (keyed.empty()) return std::nullopt;
    picks.push_back(*keyed.begin());
  }
  auto joined = join_rows(*join, ctx, nullptr, working, reads, picks, true);
  if (!joined) return Output(unexpected(std::move(joined).error()));
  std::vector<ColumnMetadata> schema;
  for (uint64_t c : picks) {
    if (c >= joined->schema.size()) {
      return Output(
          unexpected(ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{c}))));
    }
    schema.push_back(joined->schema[c]);
  }
  const auto renumber = [&](TypedExpr& e) {
    map_column_numbers(e, [&](uint64_t c) {
      return static_cast<uint64_t>(std::lower_bound(picks.begin(), picks.end(), c) - picks.begin());
    });
  };
  for (TypedExpr& k : node.group_keys) renumber(k);
  for (AggregateExpr& a : node.aggregates) {
    if (a.arg) renumber(*a.arg);
    for (TypedExpr& e : a.extra_args) renumber(e);
    for (SortExpr& o : a.order_by) renumber(o.expr);
    if (a.filter) renumber(*a.filter);
  }
  std::unique_ptr<RowIterator> rows =
      joined->pulled ? std::move(joined->pulled)
                     : std::make_unique<MaterializedRows>(schema, std::move(joined->rows));
  Projection all = Projection::all(column_names(schema));
  return Output(PlanOutput{std::move(all), std::move(rows), std::move(schema)});
}

// Groups and aggregates the input in full mode. Under an outer row the expressions may read its
// values, so the input rows are extended with them first.
Output run_aggregate(LogicalPlan::Aggregate& node, const QueryContext& ctx, const Row* outer,
                     const WorkingTables& working) {
  std::vector<TypedExpr*> inputs;
  for (TypedExpr& k : node.group_keys) inputs.push_back(&k);
  for (AggregateExpr& a : node.aggregates) {
    if (a.arg) inputs.push_back(a.arg.get());
    for (TypedExpr& e : a.extra_args) inputs.push_back(&e);
    for (SortExpr& o : a.order_by) inputs.push_back(&o.expr);
  }
  const bool computed = std::any_of(inputs.begin(), inputs.end(),
                                    [](const TypedExpr* e) { return contains_subquery(*e); });
  // The aggregate reads its input rows only through these expressions (and FILTERs), so a
  // columnar scan below decodes just their columns.
  ScanReads reads;
  if (!outer && !computed) {
    reads = ScanReads{false, {}, true};
    for (const TypedExpr* e : inputs) collect_column_refs(*e, reads.columns);
    for (const AggregateExpr& a : node.aggregates) {
      if (a.filter) {
        if (contains_subquery(*a.filter)) reads = ScanReads{};
        if (reads.all) break;
        collect_column_refs(*a.filter, reads.columns);
      }
    }
  }
  std::vector<ColumnMetadata> schema = aggregate_output_columns(node.group_keys, node.aggregates);
  // Over a columnar table the aggregate reads the decoded columns itself, on this thread.
  if (!outer && !computed && !node.grouping_sets &&
      !(node.having && contains_subquery(*node.having)) && !reads.all) {
    if (auto columnar = columnar_aggregate_input(node.input.get_mut(), ctx, reads);
        columnar &&
        columnar_aggregate_applies(*columnar->first, node.group_keys, node.aggregates)) {
      std::vector<Row> out =
          MORVEL_TRY(columnar_aggregate(ctx.txn(), *columnar->first, std::move(columnar->second),
                                        node.group_keys, node.aggregates, node.having.get()));
      return PlanOutput{std::move(node.projection),
                        std::make_unique<MaterializedRows>(schema, std::move(out)), schema};
    }
  }
  if (!outer && !computed) {
    if (std::optional<Output> counted = counted_row_scan(node, ctx, working, reads)) {
      return std::move(*counted);
    }
  }
  std::optional<Output> picked;
  if (!outer && !computed) picked = aggregate_picked_join(node, ctx, working, reads);
  Output produced = picked
                        ? std::move(*picked)
                        : execute_node(std::move(node.input.get_mut()), ctx, outer, working, reads);
  PlanOutput input = MORVEL_TRY(std::move(produced));
  std::unique_ptr<RowIterator> rows = std::move(input.rows);
  if (outer || computed) {
    std::vector<Row> extended = MORVEL_TRY(collect_rows_extended(std::move(rows), outer));
    // Keys and arguments holding a subquery are computed per row first, as extra columns.
    const size_t width = input.schema.size() + (outer ? outer->values.size() : 0);
    MORVEL_TRY(precompute_subquery_exprs(extended, width, inputs, ctx));
    rows = std::make_unique<MaterializedRows>(input.schema, std::move(extended));
  }
  if (node.grouping_sets) {
    schema.push_back(column_metadata("__grouping_id", ResolvedType::big_int()));
  }
  // A HAVING that holds a subquery filters the groups after the aggregation, which keeps the
  // row ids it gives (dropped groups counted).
  TypedExprBox having = std::move(node.having);
  TypedExprBox having_after;
  // So does one that reads the outer row (a correlated subquery's HAVING), which only the rows
  // after the aggregation are extended with.
  bool reads_outer = false;
  if (having && outer) {
    std::set<uint64_t> refs;
    collect_column_refs(*having, refs);
    reads_outer = !refs.empty() && *refs.rbegin() >= schema.size();
  }
  if (having && (contains_subquery(*having) || reads_outer)) std::swap(having, having_after);
  std::unique_ptr<RowIterator> it;
  const size_t workers = aggregate_worker_count();
  if (workers >= 2 && !node.grouping_sets && can_aggregate_in_parallel(node.aggregates)) {
    ParallelAggregatePlan plan{
        {}, std::move(node.group_keys), std::move(node.aggregates), std::move(having), schema};
    std::vector<Row> out = MORVEL_TRY(parallel_hash_aggregate(std::move(rows), std::move(plan),
                                                              workers, kParallelAggregateMinRows));
    it = std::make_unique<MaterializedRows>(schema, std::move(out));
  } else {
    it = std::make_unique<AggregateIterator>(
        std::move(rows), std::move(node.group_keys), std::move(node.aggregates), std::move(having),
        std::move(node.grouping_sets), schema, AggregateIterator::Options{});
  }
  if (having_after) it = subquery_filter(std::move(it), std::move(*having_after), ctx, outer);
  return PlanOutput{std::move(node.projection), std::move(it), std::move(schema)};
}

// The left side drained, then the right side run once per left row.
Output run_lateral_join(LogicalPlan::LateralJoin& node, const QueryContext& ctx, const Row* outer,
                        const WorkingTables& working) {
  PlanOutput left =
      MORVEL_TRY(execute_query_plan(std::move(node.left.get_mut()), ctx, outer, working));
  std::vector<Row> left_rows = MORVEL_TRY(collect_rows(std::move(left.rows)));
  std::vector<Row> joined = MORVEL_TRY(
      execute_lateral_join(ctx, std::move(left_rows), node.right.get(), node.join_type,
                           node.condition.get(), node.right_schema.size(), outer, working));
  std::vector<ColumnMetadata> schema = std::move(left.schema);
  schema.insert(schema.end(), node.right_schema.begin(), node.right_schema.end());
  return materialized_all(std::move(schema), std::move(joined));
}

Output run_window(LogicalPlan::Window& node, const QueryContext& ctx, const Row* outer,
                  const WorkingTables& working) {
  PlanOutput input =
      MORVEL_TRY(execute_query_plan(std::move(node.input.get_mut()), ctx, outer, working));
  return execute_window(ctx, std::move(input), node.windows, outer);
}

// FTS_SEARCH's arguments are evaluated once, over the outer row when there is one.
Output run_fts_search(LogicalPlan::TableFunction& node, const QueryContext& ctx, const Row* outer) {
  std::vector<SqlValue> args;
  args.reserve(node.args.size());
  const std::vector<SqlValue> outer_values = outer ? outer->values : std::vector<SqlValue>{};
  const RowContext rc{outer_values, current_statement_time()};
  for (const TypedExpr& arg : node.args) {
    SubqueryExpr prepared(arg, ctx);
    SqlValue v = MORVEL_TRY(prepared.evaluate(rc));
    args.push_back(std::move(v));
  }
  std::vector<Row> rows = MORVEL_TRY(fts_search(ctx, args));
  return materialized_all(std::move(node.schema), std::move(rows));
}

Output execute_node(LogicalPlan plan, const QueryContext& ctx, const Row* outer,
                    const WorkingTables& working, const ScanReads& reads) {
  switch (plan.kind()) {
    case Kind::Scan:
      return run_scan(*plan.as<LogicalPlan::Scan>(), ctx, reads);
    case Kind::Values:
      return run_values(*plan.as<LogicalPlan::Values>(), outer);
    case Kind::Filter:
      return run_filter(*plan.as<LogicalPlan::Filter>(), ctx, outer, working, reads);
    case Kind::Project:
      return run_project(*plan.as<LogicalPlan::Project>(), ctx, outer, working);
    case Kind::SetOperation:
      return run_set_operation(*plan.as<LogicalPlan::SetOperation>(), ctx, outer, working);
    case Kind::Limit:
      return run_limit(*plan.as<LogicalPlan::Limit>(), ctx, outer, working, reads);
    case Kind::Sort:
      return run_sort(*plan.as<LogicalPlan::Sort>(), ctx, outer, working, reads, {});
    case Kind::DistinctOn:
      return run_distinct_on(*plan.as<LogicalPlan::DistinctOn>(), ctx, outer, working, reads);
    case Kind::Join:
      return run_join(*plan.as<LogicalPlan::Join>(), ctx, outer, working, reads);
    case Kind::Aggregate:
      return run_aggregate(*plan.as<LogicalPlan::Aggregate>(), ctx, outer, working);
    case Kind::Window:
      return run_window(*plan.as<LogicalPlan::Window>(), ctx, outer, working);
    case Kind::LateralJoin:
      return run_lateral_join(*plan.as<LogicalPlan::LateralJoin>(), ctx, outer, working);
    case Kind::RecursiveCte: {
      ResultSet result = MORVEL_TRY(execute_recursive_cte(
          ctx, std::move(*plan.as<LogicalPlan::RecursiveCte>()), outer, working));
      return result_set_to_output(std::move(result));
    }
    case Kind::RecursiveReference:
      return recursive_reference_output(*plan.as<LogicalPlan::RecursiveReference>(), working);
    case Kind::TableFunction: {
      auto& node = *plan.as<LogicalPlan::TableFunction>();
      if (node.function == TableFunctionKind::FtsSearch) return run_fts_search(node, ctx, outer);
      std::vector<Row> rows =
          MORVEL_TRY(execute_table_function(ctx, node.function, node.args, outer));
      return materialized_all(std::move(node.schema), std::move(rows));
    }
    default:
      return unexpected(ExecutorError::UnsupportedOperation{unsupported_query_plan_text(plan)});
  }
}

}  // namespace

void set_query_shortcuts_enabled(bool enabled) {
  query_shortcuts.store(enabled, std::memory_order_relaxed);
}

Output execute_query_plan(LogicalPlan plan, const QueryContext& ctx, const Row* outer,
                          const WorkingTables& working) {
  return execute_node(std::move(plan), ctx, outer, working, ScanReads{});
}

namespace {

Result<std::vector<ResultColumn>, ExecutorError> pull_query_rows(
    LogicalPlan plan, const QueryContext& ctx, const Row* outer, const WorkingTables& working,
    const TakeRow& take, ValueRows* sized) {
  // The projection is applied right here, so a scan decodes what it and the operators between
  // read.
  PlanOutput out =
      MORVEL_TRY(execute_node(std::move(plan), ctx, outer, working, ScanReads::projection_only()));
  if (!projects_as_pulled(out.projection, outer)) {
    std::vector<Row> rows = MORVEL_TRY(collect_rows(std::move(out.rows)));
    ResultSet result =
        MORVEL_TRY(project_rows(std::move(rows), out.projection, out.schema, ctx, outer));
    for (std::vector<SqlValue>& values : result.rows) {
      MORVEL_TRY_VOID(charge_query_memory_row(values));
      take(values);
    }
    return std::move(result.columns);
  }
  // Each row is projected as it is pulled. The answer is the one of collecting first: a pull's
  // error still wins over a projection error of an earlier row, so after a projection error the
  // rows are still pulled (and dropped).
  Result<ResultRowProjector, ExecutorError> projector =
      ResultRowProjector::make(out.projection, out.schema);
  std::optional<ExecutorError> failed;
  if (!projector) failed = std::move(projector).error();
  // A materialised source (a join's rows among them) tells how many rows the taker's list
  // grows by, which then grows once instead of doubling its way there.
  if (const auto* m = dynamic_cast<const MaterializedRows*>(out.rows.get()); m && sized) {
    sized->reserve(sized->size() + m->remaining());
  }
  // Pulled into one row: a scan decodes into the storage the projection left behind.
  Row row;
  std::vector<SqlValue> values;
  while (true) {
    const bool got = MORVEL_TRY(out.rows->next_row_into(row));
    if (!got) break;
    if (failed) continue;
    Result<void, ExecutorError> made = projector->project_into(row, values);
    if (!made) {
      failed = std::move(made).error();
      continue;
    }
    if (Result<void, ExecutorError> held = charge_query_memory_row(values); !held) {
      failed = std::move(held).error();
      break;
    }
    take(values);
  }
  out.rows.reset();
  if (failed) return unexpected(std::move(*failed));
  return projector->take_columns();
}

}  // namespace

Result<ResultSet, ExecutorError> execute_query(LogicalPlan plan, const QueryContext& ctx,
                                               const Row* outer, const WorkingTables& working) {
  ResultSet result;
  result.columns = MORVEL_TRY(pull_query_rows(
      std::move(plan), ctx, outer, working,
      [&](std::vector<SqlValue>& values) { result.rows.push_back(std::move(values)); },
      &result.rows));
  return result;
}

Result<ResultSet, ExecutorError> project_rows(std::vector<Row> rows, const Projection& projection,
                                              const std::vector<ColumnMetadata>& schema,
                                              const QueryContext& ctx, const Row* outer) {
  const auto* cols = projection.as_columns();
  bool plain = cols == nullptr || outer == nullptr;
  if (cols && plain) {
    for (const ProjectedColumn& c : cols->columns) {
      if (contains_subquery(c.expr)) {
        plain = false;
        break;
      }
    }
  }
  if (plain) return project_result_rows(std::move(rows), projection, schema);

  ResultSet out;
  out.columns.reserve(cols->columns.size());
  std::vector<SubqueryExpr> exprs;
  exprs.reserve(cols->columns.size());
  for (size_t i = 0; i < cols->columns.size(); ++i) {
    out.columns.push_back(output_column_name(cols->columns[i], i));
    exprs.emplace_back(cols->columns[i].expr, ctx);
  }
  out.rows.reserve(rows.size());
  RowContext rc{{}, current_statement_time()};
  for (Row& row : rows) {
    if (outer) row.values.insert(row.values.end(), outer->values.begin(), outer->values.end());
    rc.values = row.values;
    std::vector<SqlValue> values;
    values.reserve(exprs.size());
    for (SubqueryExpr& e : exprs) {
      SqlValue v = MORVEL_TRY(e.evaluate(rc));
      values.push_back(std::move(v));
    }
    out.rows.push_back(std::move(values));
  }
  return out;
}

PlanOutput result_set_to_output(ResultSet result) {
  std::vector<ColumnMetadata> schema = schema_of(result.columns);
  return materialized_all(std::move(schema), rows_of(std::move(result.rows)));
}

}  // namespace morvel::sql
