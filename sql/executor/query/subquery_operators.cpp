/*
 * Runs filters, WITH TIES limits, nested-loop joins and sorts whose expressions hold subqueries.
 * The filter and the limit pull one row at a time from their input, while the join and the sort
 * work on collected rows. An expression is evaluated over the operator's row followed by the outer
 * row's values, and those extra values are removed before a row is handed on. The sort first turns
 * its subquery keys into plain columns through precompute_subquery_exprs, then leaves the ordering
 * to SortedRows.
 */
#include "sql/executor/query/subquery_operators.h"

#include <optional>
#include <utility>

#include "common/calendar.h"
#include "sql/executor/query/join.h"
#include "sql/executor/query/row_lists.h"
#include "sql/executor/query/sorted_rows.h"
#include "sql/executor/query/subquery_eval.h"
#include "sql/executor/query/value_order.h"

namespace morvel::sql {
namespace {

// NULL and values of other kinds both give false here, so in a join they mean no match and raise
// no error.
bool subquery_value_is_true(const SqlValue& v) {
  const bool* b = v.get_if<SqlValueKind::Boolean>();
  return b && *b;
}

class SubqueryFilter final : public RowIterator {
 public:
  SubqueryFilter(std::unique_ptr<RowIterator> input, TypedExpr predicate, const QueryContext& ctx,
                 const Row* outer)
      : input_(std::move(input)),
        predicate_(std::make_unique<TypedExpr>(std::move(predicate))),
        prepared_(*predicate_, ctx),
        outer_(outer) {}

  Result<std::optional<Row>, ExecutorError> next_row() override {
    while (true) {
      std::optional<Row> row = MORVEL_TRY(input_->next_row());
      if (!row) return row;
      // The row's own width is kept to undo the extension: 2 values with an outer row of 3 are
      // tested as 5, then cut back to 2.
      const size_t width = row->values.size();
      if (outer_) {
        row->values.insert(row->values.end(), outer_->values.begin(), outer_->values.end());
      }
      // The context views the row's values, so it is built only after the insert, which may move
      // them.
      const RowContext rc{row->values, current_statement_time()};
      const SqlValue v = MORVEL_TRY(prepared_.evaluate(rc));
      row->values.resize(width);
      // NULL has to be sorted out before the kind check, which would otherwise report it as a type
      // mismatch.
      if (v.is_null()) continue;
      const bool* b = v.get_if<SqlValueKind::Boolean>();
      if (!b) {
        return unexpected(ExecutorError(
            EvaluationError::TypeMismatch{"Boolean", std::string(sql_value_type_name(v.kind()))}));
      }
      if (*b) return row;
    }
  }
  const std::vector<ColumnMetadata>& schema() const override { return input_->schema(); }

 private:
  std::unique_ptr<RowIterator> input_;
  std::unique_ptr<TypedExpr> predicate_;  // boxed: prepared_ borrows it
  // Declared after predicate_, so it is built once the box is filled and destroyed before the box
  // is.
  SubqueryExpr prepared_;
  const Row* outer_;
};

// LimitIterator's streaming WITH TIES over keys that may hold subqueries: the keys are evaluated
// for the same rows (each emitted row, then the candidates after the limit), over the row
// extended with the outer row.
class SubqueryTiesLimit final : public RowIterator {
 public:
  SubqueryTiesLimit(std::unique_ptr<RowIterator> input, std::optional<uint64_t> limit,
                    uint64_t offset, std::vector<SortExpr> ties, const QueryContext& ctx,
                    const Row* outer)
      : input_(std::move(input)),
        limit_(limit),
        offset_(offset),
        ties_(std::make_unique<std::vector<SortExpr>>(std::move(ties))),
        outer_(outer) {
    keys_.reserve(ties_->size());
    // Each prepared key borrows an expression inside the boxed vector, so that vector must not
    // change while keys_ lives.
    for (const SortExpr& k : *ties_) keys_.emplace_back(k.expr, ctx);
  }

  Result<std::optional<Row>, ExecutorError> next_row() override {
    if (done_) return std::optional<Row>();
    if (limit_ && emitted_ >= *limit_) {
      // Under a limit of 0 no row was emitted, so there is nothing to tie with and the input is
      // not read at all.
      if (!last_) {
        done_ = true;
        return std::optional<Row>();
      }
      std::optional<Row> row = MORVEL_TRY(input_->next_row());
      if (!row) {
        done_ = true;
        return row;
      }
      std::vector<SqlValue> keys = MORVEL_TRY(evaluate_keys(*row));
      // Relies on the input being sorted by these keys, so the first difference ends the ties.
      // With limit 2 and keys 5, 7, 7, 8 the third row is still returned and the fourth ends the
      // run. last_ needs no update for a tie, since its keys are equal.
      if (compare_rows_by_sort_keys(keys, *last_, *ties_) != Ordering::Equal) {
        done_ = true;
        return std::optional<Row>();
      }
      return row;
    }
    while (true) {
      std::optional<Row> row = MORVEL_TRY(input_->next_row());
      if (!row) return row;
      // Skipped rows pass without key evaluation, so no subquery runs for them.
      if (skipped_ < offset_) {
        ++skipped_;
        continue;
      }
      std::vector<SqlValue> keys = MORVEL_TRY(evaluate_keys(*row));
      // Each emitted row overwrites the keys before it; the set left when the limit is reached is
      // the one ties are compared with.
      last_ = std::move(keys);
      ++emitted_;
      return row;
    }
  }
  const std::vector<ColumnMetadata>& schema() const override { return input_->schema(); }

 private:
  Result<std::vector<SqlValue>, ExecutorError> evaluate_keys(const Row& row) {
    // The extension is made in a reused buffer, so the row itself is returned with its own values
    // only.
    extended_.assign(row.values.begin(), row.values.end());
    if (outer_) extended_.insert(extended_.end(), outer_->values.begin(), outer_->values.end());
    const RowContext rc{extended_, current_statement_time()};
    std::vector<SqlValue> out;
    out.reserve(keys_.size());
    for (SubqueryExpr& k : keys_) {
      SqlValue v = MORVEL_TRY(k.evaluate(rc));
      out.push_back(std::move(v));
    }
    return out;
  }

  std::unique_ptr<RowIterator> input_;
  std::optional<uint64_t> limit_;
  uint64_t offset_;
  std::unique_ptr<std::vector<SortExpr>> ties_;  // boxed: keys_ borrow its expressions
  std::vector<SubqueryExpr> keys_;
  const Row* outer_;
  std::vector<SqlValue> extended_;
  std::optional<std::vector<SqlValue>> last_;  // the last emitted row's keys
  uint64_t skipped_ = 0;
  uint64_t emitted_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<RowIterator> limit_with_subquery_ties(std::unique_ptr<RowIterator> input,
                                                      std::optional<uint64_t> limit,
                                                      uint64_t offset, std::vector<SortExpr> ties,
                                                      const QueryContext& ctx, const Row* outer) {
  return std::make_unique<SubqueryTiesLimit>(std::move(input), limit, offset, std::move(ties), ctx,
                                             outer);
}

Result<std::vector<Row>, ExecutorError> join_with_subquery_condition(
    const QueryContext& ctx, std::vector<Row> left, std::vector<Row> right, ast::JoinType join_type,
    const TypedExpr& condition, size_t left_width, size_t right_width) {
  using JT = ast::JoinType;
  // One prepared condition serves every pair, so a subquery that can be reused runs once for the
  // whole join.
  SubqueryExpr cond(condition, ctx);
  const std::vector<SqlValue> left_nulls(left_width), right_nulls(right_width);
  std::vector<bool> right_matched(right.size(), false);
  std::vector<Row> out;
  for (const Row& l : left) {
    bool matched = false;
    for (size_t j = 0; j < right.size(); ++j) {
      // The row id is the next output position. A rejected pair adds nothing to the output, so the
      // next candidate takes the same id and the ids stay without gaps.
      Row joined = concat_row_values(l.values, right[j].values, out.size());
      const SqlValue v =
          MORVEL_TRY(cond.evaluate(RowContext{joined.values, current_statement_time()}));
      if (!subquery_value_is_true(v)) continue;
      matched = true;
      right_matched[j] = true;
      out.push_back(std::move(joined));
    }
    if (!matched && (join_type == JT::Left || join_type == JT::Full)) {
      out.push_back(concat_row_values(l.values, right_nulls, out.size()));
    }
  }
  // Unmatched right rows are known only after every left row was tried. A FULL join of 1, 2 with
  // 2, 3 on equality gives (1, NULL), (2, 2), (NULL, 3) with ids 0, 1, 2.
  if (join_type == JT::Right || join_type == JT::Full) {
    for (size_t j = 0; j < right.size(); ++j) {
      if (!right_matched[j])
        out.push_back(concat_row_values(left_nulls, right[j].values, out.size()));
    }
  }
  return out;
}

std::unique_ptr<RowIterator> subquery_filter(std::unique_ptr<RowIterator> input,
                                             TypedExpr predicate, const QueryContext& ctx,
                                             const Row* outer) {
  return std::make_unique<SubqueryFilter>(std::move(input), std::move(predicate), ctx, outer);
}

Result<size_t, ExecutorError> precompute_subquery_exprs(std::vector<Row>& rows, size_t width,
                                                        std::span<TypedExpr* const> exprs,
                                                        const QueryContext& ctx) {
  std::vector<SubqueryExpr> computed;
  std::vector<TypedExpr*> targets;
  for (TypedExpr* e : exprs) {
    SubqueryExpr prepared(*e, ctx);
    if (!prepared.has_subquery()) continue;
    computed.push_back(std::move(prepared));
    targets.push_back(e);
  }
  // Without subqueries both the rows and the expressions stay as they were.
  if (computed.empty()) return 0;
  std::vector<SqlValue> values(computed.size());
  for (Row& r : rows) {
    const RowContext rc{r.values, current_statement_time()};
    // All values are computed before any is appended, because the context views the row and each
    // expression expects its original width. After an error, earlier rows are already longer while
    // the expressions are unchanged, so the rows must not be used further.
    for (size_t i = 0; i < computed.size(); ++i) values[i] = MORVEL_TRY(computed[i].evaluate(rc));
    for (SqlValue& v : values) r.values.push_back(std::move(v));
  }
  // The prepared forms borrow the expressions they replace: done with them first.
  computed.clear();
  for (size_t i = 0; i < targets.size(); ++i) {
    TypedExpr& e = *targets[i];
    // Appended values start at position width, so with width 4 the second replaced expression
    // becomes column 5. This holds only if each row had exactly width values on entry. The type is
    // kept for the operators that read the column.
    e = TypedExpr{TypedExprKind{TypedExprKind::ColumnRef{"", "", width + i}}, e.resolved_type,
                  e.span};
  }
  return targets.size();
}

Result<std::vector<Row>, ExecutorError> sort_with_subquery_keys(
    std::unique_ptr<RowIterator> input, const std::vector<ColumnMetadata>& schema,
    std::span<const SortExpr> order_by, const QueryContext& ctx, const Row* outer) {
  std::vector<Row> rows = MORVEL_TRY(collect_rows_extended(std::move(input), outer));
  const size_t width = schema.size() + (outer ? outer->values.size() : 0);
  // The keys are copied because precompute_subquery_exprs rewrites them in place and order_by is
  // read-only.
  std::vector<SortExpr> keys(order_by.begin(), order_by.end());
  std::vector<TypedExpr*> exprs;
  for (SortExpr& k : keys) exprs.push_back(&k.expr);
  const size_t added = MORVEL_TRY(precompute_subquery_exprs(rows, width, exprs, ctx));
  // Extended rows carry the outer values between the row's own and the computed ones.
  std::vector<ColumnMetadata> columns = schema;
  // The filler columns cover the outer values as well as the computed keys: 3 own columns, 2 outer
  // values and 1 key give 6 columns.
  columns.resize(width + added, column_metadata("__sort_key", ResolvedType::null()));
  std::unique_ptr<SortedRows> sorted =
      MORVEL_TRY(SortedRows::from_rows(std::move(columns), std::move(rows), keys, ctx.sort));
  std::vector<Row> out = MORVEL_TRY(collect_rows(std::move(sorted)));
  // The count is what to cut from the end of each row, outer values and keys together: 6 less 3
  // own columns drops 3.
  return truncate_rows(std::move(out), width + added - schema.size());
}

}  // namespace morvel::sql
