/*
 * Answers "the k rows nearest to a vector" queries by one of two roads. knn_query_from_plan
 * recognises the plan shape, and execute_knn_query tries an HNSW index search when the index can
 * give the sort's leading rows, falling back to a scan that scores the rows and keeps the best k.
 * Both roads produce Candidates scored by score_against and ordered by CandidateOrder.
 * keep_knn_query prepares the index road once for repeated use, and run_kept_knn then runs it with
 * a new query vector, returning nothing when the scan road is needed.
 */
#include "sql/executor/query/knn.h"

#include <algorithm>
#include <queue>
#include <utility>

#include "common/calendar.h"
#include "common/endian.h"
#include "core/kv/row_key.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/projection_columns.h"
#include "sql/executor/query/query_plan.h"
#include "sql/executor/query/subquery_eval.h"
#include "sql/executor/query/subquery_tests.h"
#include "sql/executor/query/value_order.h"
#include "sql/executor/select/row_table_scan.h"
#include "sql/executor/select/scan_request.h"
#include "sql/functions/vector_scores.h"
#include "sql/planner/function_names.h"
#include "sql/values/row_codec.h"

namespace morvel::sql {
namespace knn_detail {

VectorMetric vector_metric(Metric m) {
  switch (m) {
    case Metric::L2:
      return VectorMetric::L2;
    case Metric::INNER_PRODUCT:
      return VectorMetric::Inner;
    default:
      return VectorMetric::Cosine;
  }
}

// One scored row; `seq` is its place in the read order, which breaks ties.
struct Candidate {
  Row row;
  SqlValue score;  // Double, or NULL for a row without a vector
  // scan_road fills this from a counter, index_road with the row id, because search hits do not
  // arrive in read order.
  uint64_t seq = 0;
};

// Orders candidates as the query's sort key orders them, earlier reads first among equals.
struct CandidateOrder {
  bool asc = true;
  bool nulls_first = false;
  // True when `a` belongs before `b`. As `seq` differs between the candidates of one road, no two
  // of them compare as equal and the result does not depend on the sorting algorithm.
  bool operator()(const Candidate& a, const Candidate& b) const {
    const Ordering o = compare_sort_values(a.score, b.score, asc, nulls_first);
    if (o != Ordering::Equal) return o == Ordering::Less;
    return a.seq < b.seq;
  }
};

// The best k candidates seen so far: the heap's top is the worst of them, dropped as soon as
// a k + 1st arrives.
class BestK {
 public:
  BestK(uint64_t k, CandidateOrder order) : k_(k), heap_(order) {}
  // Pushes first and trims after, so the heap briefly holds k + 1. With k = 2 ascending and scores
  // 0.5, 0.2, 0.3, the third push makes 0.5 the top and drops it.
  void offer(Candidate c) {
    heap_.push(std::move(c));
    if (heap_.size() > k_) heap_.pop();
  }
  // Empties the heap, hence the rvalue qualifier. Pops come worst first, so the list is reversed
  // at the end.
  std::vector<Candidate> sorted() && {
    std::vector<Candidate> out;
    out.reserve(heap_.size());
    while (!heap_.empty()) {
      // top() returns a const reference, and the cast allows the row to be moved out instead of
      // copied; the pop that follows removes the emptied candidate.
      out.push_back(std::move(const_cast<Candidate&>(heap_.top())));
      heap_.pop();
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  uint64_t k_;
  std::priority_queue<Candidate, std::vector<Candidate>, CandidateOrder> heap_;
};

// knn_score against `query_vector` in place of the pattern's.
Result<std::optional<double>, ExecutorError> score_against(const std::vector<SqlValue>& values,
                                                           uint64_t column, const KnnQuery& query,
                                                           std::span<const float> query_vector);

Result<SqlValue, ExecutorError> score_value(const std::vector<SqlValue>& values, uint64_t column,
                                            const KnnQuery& query,
                                            std::span<const float> query_vector) {
  // A missing score becomes NULL so that compare_sort_values can place the row by the query's NULL
  // order instead of the row being lost.
  std::optional<double> s = MORVEL_TRY(score_against(values, column, query, query_vector));
  return s ? SqlValue::float64(*s) : SqlValue::null();
}

// Whether the sort key puts the nearest rows under the metric first, as an index search does.
bool nearest_first(const KnnQuery& q) {
  // Distances and L2 scores are smaller for nearer rows, so ascending order is nearest first.
  // Cosine and inner product scores that were not turned into distances are larger for nearer
  // rows, so there it is descending order.
  const bool ascending = !q.pattern.descending;
  if (q.distance || q.pattern.metric == Metric::L2) return ascending;
  return !ascending;
}

CandidateOrder order_of(const KnnQuery& q) { return {!q.pattern.descending, q.nulls_first}; }

// Writes the bytes as decimal numbers for an error message: the bytes 1 and 255 give "[1, 255]".
std::string key_bytes_text(ByteView key) {
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) out += (i ? ", " : "") + std::to_string(key[i]);
  return out + "]";
}

// The index of `table` the index road may use: HNSW on the vector column (by name or first
// position), whose graph orders by the query's metric (an index takes its metric from the
// column's type). Null when there is none.
const IndexMetadata* usable_index(const KnnQuery& q, const SqlCatalog& catalog,
                                  const CatalogOverlay& overlay, const TableMetadata& table,
                                  uint64_t column) {
  const ResolvedType::Vector* type = table.columns[column].data_type.vector_payload();
  // A graph built for another metric would return other neighbours, and rescoring could reorder
  // those but not bring back the ones it missed.
  if (!type || vector_metric(q.pattern.metric) != type->metric) return nullptr;
  for (const IndexMetadata* index :
       CatalogOverlay::indexes_for_table(catalog, overlay, table.name)) {
    if (index->method != IndexMethod::Hnsw) continue;
    const bool on_column = std::find(index->columns.begin(), index->columns.end(),
                                     table.columns[column].name) != index->columns.end() ||
                           (!index->column_indices.empty() && index->column_indices[0] == column);
    if (on_column) return index;
  }
  return nullptr;
}

// Only what the projection and the rescoring read is decoded.
std::vector<uint8_t> index_road_modes(const KnnQuery& q, const TableMetadata& table,
                                      uint64_t column) {
  std::vector<uint8_t> modes(table.columns.size(), kColumnCheck);
  for (uint64_t c : needed_columns_of_projection(q.projection, table)) modes[c] = kColumnDecode;
  // The vector is needed for rescoring even when the projection does not select it.
  modes[column] = kColumnDecode;
  return modes;
}

// The index road's candidates for `query_vector` from index `index` of table `table_id`, or
// none when it cannot give the scan road's answer: fewer than k live rows came back (deleted
// rows, rows without a vector, which only the scan road places).
Result<std::optional<std::vector<Candidate>>, ExecutorError> index_road(
    const KnnQuery& q, std::span<const float> query_vector, KvTransaction& txn,
    HnswStateMap& states, uint32_t table_id, const std::string& index, uint64_t column,
    std::span<const uint8_t> modes) {
  auto loaded = states.index_for_search(txn, index);
  if (!loaded) return unexpected(ExecutorError(ExecutorError::Hnsw{std::move(loaded).error()}));
  // Shared ownership keeps the index alive through the search, whatever happens to the entry in
  // `states`.
  const std::shared_ptr<HnswIndex> hnsw = std::move(*loaded);
  auto found = hnsw->search(query_vector, q.pattern.k, std::nullopt);
  if (!found) return unexpected(ExecutorError(ExecutorError::Hnsw{std::move(found).error()}));
  std::vector<Candidate> out;
  out.reserve(found->hits.size());
  for (const HnswSearchHit& hit : found->hits) {
    // load_be reads 8 bytes, so the length must be checked first. The key is the row id in
    // big-endian order: seven bytes that end in 1 after zeros, then a byte 2, make 258.
    if (hit.key.size() != 8) {
      return unexpected(ExecutorError(ExecutorError::InvalidOperation{
          "HNSW search", "RowID フォーマットが不正です: " + key_bytes_text(hit.key)}));
    }
    const uint64_t row_id = load_be<uint64_t>(hit.key.data());
    std::optional<std::vector<SqlValue>> values =
        MORVEL_TRY(fetch_row_by_id(txn, table_id, row_id, modes));
    if (!values) continue;  // deleted since it was indexed
    // The score comes from the stored row, not from the hit, and must be computed before the
    // values are moved into the candidate.
    SqlValue score = MORVEL_TRY(score_value(*values, column, q, query_vector));
    out.push_back(Candidate{Row{std::move(*values), row_id}, std::move(score), row_id});
  }
  // With k = 10 and 8 rows left, the caller gets no list instead of a short one. A table with
  // fewer than k rows therefore ends up on the scan road too.
  if (out.size() < q.pattern.k) return std::optional<std::vector<Candidate>>();
  // Rescored exactly; equal scores keep the lower row id.
  std::stable_sort(out.begin(), out.end(), order_of(q));
  return std::optional<std::vector<Candidate>>(std::move(out));
}

// Whether the index knows every row the sort key puts first: it holds only rows with a vector.
bool index_road_first(const KnnQuery& q, const TableMetadata& table) {
  // A filter would discard hits after the search had already settled on k of them. The row storage
  // condition is there because hits are read back by row key, and NULLs first would lead with rows
  // the index does not hold.
  return !q.filter && table.storage_options.storage_type == StorageType::Row && !q.nulls_first &&
         nearest_first(q);
}

// The column of the pattern's vector in `table`, or none.
std::optional<uint64_t> knn_column(const KnnQuery& q, const TableMetadata& table) {
  for (uint64_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].name == q.pattern.column) return i;
  }
  return std::nullopt;
}

// Reads the table to its end, or as far as a pushed filter lets it, but holds at most k + 1
// candidates at a time. Unlike the index road it handles filters, either storage type, either
// direction and rows without a vector.
Result<std::vector<Candidate>, ExecutorError> scan_road(const KnnQuery& q, const QueryContext& ctx,
                                                        const TableMetadata& table,
                                                        uint64_t column) {
  const bool columnar = table.storage_options.storage_type == StorageType::Columnar;
  // Only a columnar scan takes the predicate with its request, and only when it has no subquery;
  // otherwise the filter is evaluated row by row below.
  const bool pushed = columnar && q.filter && !contains_subquery(*q.filter);
  std::unique_ptr<RowIterator> rows;
  if (columnar) {
    ColumnarScanRequest request;
    if (pushed) {
      request = scan_request_with_predicate(table, q.projection, *q.filter);
    } else if (q.filter) {
      request = scan_request_without_predicate(table, q.projection, *q.filter);
    } else {
      request.columns = needed_columns_of_projection(q.projection, table);
      request.table_id = table.table_id;
    }
    // Scoring reads the vector column even when neither the projection nor the filter does.
    // Sorting after the append keeps the column list in ascending order.
    if (std::find(request.columns.begin(), request.columns.end(), column) ==
        request.columns.end()) {
      request.columns.push_back(column);
      std::sort(request.columns.begin(), request.columns.end());
    }
    rows = open_columnar_scan(ctx.txn(), table, std::move(request));
  } else {
    rows = open_row_table_scan(ctx.txn(), table);
  }
  std::optional<SubqueryExpr> filter;
  // Left unset when the scan applies the predicate, so that it is not evaluated a second time
  // here.
  if (q.filter && !pushed) filter.emplace(*q.filter, ctx);
  // The statement time is read once, before the loop, so the filter sees the same time for each
  // row.
  RowContext rc{{}, current_statement_time()};
  BestK best(q.pattern.k, order_of(q));
  uint64_t seq = 0;
  while (true) {
    std::optional<Row> row = MORVEL_TRY(rows->next_row());
    if (!row) break;
    if (filter) {
      rc.values = row->values;
      const SqlValue keep = MORVEL_TRY(filter->evaluate(rc));
      // A filter result that is NULL or not Boolean drops the row just as false does.
      const bool* b = keep.get_if<SqlValueKind::Boolean>();
      if (!b || !*b) continue;
    }
    // Scored before the row is moved into the candidate. Rows the filter dropped do not use up a
    // `seq`.
    SqlValue score = MORVEL_TRY(score_value(row->values, column, q, q.pattern.query_vector));
    best.offer(Candidate{std::move(*row), std::move(score), seq++});
  }
  return std::move(best).sorted();
}

}  // namespace knn_detail

// Accepts exactly Limit over Sort over an optional Filter over Scan, with a single sort key that
// is a function call. Anything else gives nullopt, meaning that the plan is not a query for this
// code rather than that it failed.
std::optional<KnnQuery> knn_query_from_plan(const LogicalPlan& plan) {
  std::optional<KnnPattern> pattern = detect_knn_pattern(plan);
  if (!pattern) return std::nullopt;
  const auto* limit = plan.as<LogicalPlan::Limit>();
  if (!limit || !limit->input) return std::nullopt;
  const auto* sort = limit->input->as<LogicalPlan::Sort>();
  if (!sort || !sort->input || sort->order_by.size() != 1) return std::nullopt;
  KnnQuery q;
  const LogicalPlan* below = &sort->input.get();
  if (const auto* filter = below->as<LogicalPlan::Filter>()) {
    if (!filter->input) return std::nullopt;
    q.filter = filter->predicate;
    below = &filter->input.get();
  }
  const auto* scan = below->as<LogicalPlan::Scan>();
  if (!scan) return std::nullopt;
  const SortExpr& key = sort->order_by[0];
  const auto* call = key.expr.as<TypedExprKind::FunctionCall>();
  if (!call) return std::nullopt;
  q.projection = scan->projection;
  q.pattern = std::move(*pattern);
  // Records whether the key is a distance or a raw score; this decides both the sign of the score
  // and which direction counts as nearest.
  q.distance = ascii_lower(call->name) == "vector_distance";
  q.nulls_first = key.nulls_first;
  return q;
}

Result<std::optional<double>, ExecutorError> knn_score(const std::vector<SqlValue>& values,
                                                       uint64_t column, const KnnQuery& query) {
  return knn_detail::score_against(values, column, query, query.pattern.query_vector);
}

// Gives no score for a NULL or for a row too short to have the column, and a type mismatch error
// for a value that is not a vector. Errors from vector_score are passed on.
Result<std::optional<double>, ExecutorError> knn_detail::score_against(
    const std::vector<SqlValue>& values, uint64_t column, const KnnQuery& query,
    std::span<const float> query_vector) {
  if (column >= values.size() || values[column].is_null()) return std::optional<double>();
  const auto* v = values[column].get_if<SqlValueKind::Vector>();
  if (!v) {
    return unexpected(ExecutorError(EvaluationError(
        EvaluationErrorKinds::TypeMismatch{"VECTOR", std::string(values[column].type_name())})));
  }
  const VectorMetric metric = knn_detail::vector_metric(query.pattern.metric);
  auto score = vector_score(metric, *v, query_vector);
  if (!score) return unexpected(ExecutorError(EvaluationError(std::move(score).error())));
  float s = *score;
  // The same narrowing and sign as vector_distance, so the order is the sort key's own.
  if (query.distance) {
    // A cosine score of 0.75 becomes the distance 0.25 and an inner product of 3 becomes -3, while
    // L2 is left as it is. The arithmetic stays in float and is widened only on return.
    if (metric == VectorMetric::Cosine) s = 1.0f - s;
    if (metric == VectorMetric::Inner) s = -s;
  }
  return std::optional<double>(double(s));
}

// Tells three outcomes apart: an error for a failed read or decode, an empty optional for a row
// that is not stored, and otherwise the values. `modes` holds one entry per table column and says
// which of them to decode.
Result<std::optional<std::vector<SqlValue>>, ExecutorError> fetch_row_by_id(
    KvTransaction& txn, uint32_t table_id, uint64_t row_id, std::span<const uint8_t> modes) {
  RowKey::Buffer key;  // one per fetched row: built without an allocation
  RowKey::encode_into(table_id, row_id, key);
  auto stored = txn.get(key);
  if (!stored) return unexpected(ExecutorError(StorageError(std::move(stored).error())));
  if (!*stored) return std::optional<std::vector<SqlValue>>();
  std::vector<SqlValue> values;
  auto decoded = decode_row_columns_into(**stored, modes, values);
  if (!decoded) return unexpected(ExecutorError(std::move(decoded).error()));
  return std::optional<std::vector<SqlValue>>(std::move(values));
}

Result<ResultSet, ExecutorError> execute_knn_query(KnnQuery query, const QueryContext& ctx) {
  using namespace knn_detail;
  const TableMetadata* found = ctx.lookup_table(query.pattern.table);
  if (!found) return unexpected(ExecutorError::TableNotFound{query.pattern.table});
  // A copy, so the steps below do not depend on the catalog's pointer staying valid.
  const TableMetadata table = *found;
  // Returns before the column lookup, so a limit of 0 gives an empty result even if the vector
  // column does not exist.
  if (query.pattern.k == 0) return project_rows({}, query.projection, table.columns, ctx, nullptr);
  const std::optional<uint64_t> at = knn_column(query, table);
  if (!at) return unexpected(ExecutorError::ColumnNotFound{query.pattern.column});
  const uint64_t column = *at;
  std::optional<std::vector<Candidate>> candidates;
  if (index_road_first(query, table)) {
    if (const IndexMetadata* index =
            usable_index(query, ctx.catalog, ctx.context.overlay, table, column)) {
      const std::vector<uint8_t> modes = index_road_modes(query, table, column);
      std::optional<std::vector<Candidate>> by_index = MORVEL_TRY(
          index_road(query, query.pattern.query_vector, ctx.txn(), ctx.context.hnsw_states,
                     table.table_id, index->name, column, modes));
      // An empty result from the index road leaves `candidates` empty, which is what sends the
      // query to the scan below. An error, by contrast, has already been returned.
      candidates = std::move(by_index);
    }
  }
  if (!candidates) {
    std::vector<Candidate> scanned = MORVEL_TRY(scan_road(query, ctx, table, column));
    candidates = std::move(scanned);
  }
  std::vector<Row> rows;
  rows.reserve(candidates->size());
  // The candidates are already in final order, so the rows are moved out in sequence and the
  // scores dropped.
  for (Candidate& c : *candidates) rows.push_back(std::move(c.row));
  return project_rows(std::move(rows), query.projection, table.columns, ctx, nullptr);
}

// Makes the same checks as execute_knn_query's index road, but ahead of time and without a
// transaction. A nullopt means the query cannot be kept, not that it is invalid: an unknown table
// or column also ends here, without an error.
std::optional<KeptKnn> keep_knn_query(KnnQuery query, const SqlCatalog& catalog,
                                      const CatalogOverlay& overlay) {
  using namespace knn_detail;
  const TableMetadata* table = CatalogOverlay::lookup_table(catalog, query.pattern.table, overlay);
  if (!table || query.pattern.k == 0 || !index_road_first(query, *table)) return std::nullopt;
  const std::optional<uint64_t> column = knn_column(query, *table);
  if (!column) return std::nullopt;
  const IndexMetadata* index = usable_index(query, catalog, overlay, *table, *column);
  if (!index) return std::nullopt;
  // Only a projection that picks stored columns: project_rows then takes each output value
  // from its column, and no expression is evaluated.
  KeptKnn kept;
  if (const auto* all = query.projection.as_all()) {
    auto positions = all_positions(*all, table->columns);
    if (!positions) return std::nullopt;
    kept.picks = std::move(*positions);
  } else {
    for (const ProjectedColumn& c : query.projection.as_columns()->columns) {
      const auto* ref = c.expr.as<TypedExprKind::ColumnRef>();
      // The bound matters because run_kept_knn indexes the row's values with these positions and
      // does not check them again.
      if (!ref || ref->column_index >= table->columns.size()) return std::nullopt;
      kept.picks.push_back(static_cast<size_t>(ref->column_index));
    }
  }
  auto columns = projection_columns(query.projection, table->columns);
  if (!columns) return std::nullopt;
  kept.columns = std::move(*columns);
  // Ids, names and positions are stored rather than catalog pointers. run_kept_knn takes no
  // catalog, so these must still describe the table and index when it runs.
  kept.table_id = table->table_id;
  kept.column = *column;
  kept.index = index->name;
  kept.modes = index_road_modes(query, *table, *column);
  // run_kept_knn is handed a vector for each run, so the original is dropped. The kept query must
  // therefore not be given to knn_score, which reads the pattern's own vector.
  query.pattern.query_vector.clear();
  kept.query = std::move(query);
  return kept;
}

// An empty optional means the index road came up short of k rows and the query has to be answered
// another way; it does not mean that no rows matched.
Result<std::optional<ResultSet>, ExecutorError> run_kept_knn(const KeptKnn& knn,
                                                             std::span<const float> query_vector,
                                                             KvTransaction& txn,
                                                             HnswStateMap& states) {
  using namespace knn_detail;
  std::optional<std::vector<Candidate>> candidates = MORVEL_TRY(index_road(
      knn.query, query_vector, txn, states, knn.table_id, knn.index, knn.column, knn.modes));
  if (!candidates) return std::optional<ResultSet>();
  ResultSet out;
  out.columns = knn.columns;
  out.rows.reserve(candidates->size());
  for (Candidate& c : *candidates) {
    std::vector<SqlValue> values;
    values.reserve(knn.picks.size());
    // Copies instead of moving, since a projection may pick the same column twice: selecting the
    // first column two times gives the picks 0 and 0.
    for (const size_t at : knn.picks) values.push_back(c.row.values[at]);
    out.rows.push_back(std::move(values));
  }
  return std::optional<ResultSet>(std::move(out));
}

}  // namespace morvel::sql
