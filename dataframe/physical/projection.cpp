// The projection (select and with_columns) and the filter: one output batch per input batch,
// each evaluated with its own context.
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "dataframe/arrow_bridge.h"
#include "dataframe/physical/operators.h"

namespace morvel::dataframe {
namespace {

// Fails when there are no columns, as for an empty select list or a lone wildcard over a batch
// without fields. rows must equal the length of each column, because RecordBatch::Make does not
// check it.
DfResult<BatchRef> make_batch(arrow::FieldVector fields, arrow::ArrayVector columns, int64_t rows) {
  if (columns.empty())
    return unexpected(record_batch_error(
        "Invalid argument error: must either specify a row count or at least one column"));
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(columns));
  return batch;
}

// Works in two passes: the first names the outputs and gathers the expressions to evaluate, the
// second computes them in the same order. The context must see the whole list before it can tell
// which subexpressions are shared. With fields a and b, a wildcard followed by a + b gives three
// pairs: two by field index and one by expression.
DfResult<BatchRef> select_batch(const BatchRef& batch, const std::vector<FrameExpr>& exprs) {
  // Output pairs: a wildcard expands to this batch's own fields, each passed with its own column
  // (a name the schema repeats still gets each copy's data).
  struct Pair {
    std::string name;
    const FrameExpr* expr = nullptr;
    int field = -1;  // a wildcard's field, taken as it is
  };
  std::vector<Pair> pairs;
  std::vector<const FrameExpr*> to_eval;
  for (const FrameExpr& e : exprs) {
    if (e.as<FrameExpr::Wildcard>()) {
      for (int i = 0; i < batch->num_columns(); ++i)
        pairs.push_back({batch->schema()->field(i)->name(), nullptr, i});
    } else if (auto* c = e.as<FrameExpr::Column>()) {
      pairs.push_back({c->name, &e, -1});
      to_eval.push_back(&e);
    } else if (auto* a = e.as<FrameExpr::Alias>()) {
      pairs.push_back({a->name, &e, -1});
      to_eval.push_back(&e);
    } else {
      pairs.push_back({e.to_string(), &e, -1});
      to_eval.push_back(&e);
    }
  }
  FrameEvalContext ctx(*batch, to_eval);
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  fields.reserve(pairs.size());
  columns.reserve(pairs.size());
  for (const Pair& p : pairs) {
    ArrayRef array;
    if (p.field >= 0) {
      array = batch->column(p.field);
    } else {
      array = MORVEL_TRY(evaluate_frame_expr_cached(ctx, *p.expr));
    }
    // The type comes from the array and the field is always marked nullable, so even a wildcard's
    // column loses a non-null flag the input schema had.
    fields.push_back(arrow::field(p.name, array->type(), true));
    columns.push_back(std::move(array));
  }
  return make_batch(std::move(fields), std::move(columns), batch->num_rows());
}

// Expressions read the original batch, since the context is bound to it and only the copied lists
// change. With a = 1, the list a + 1 as a, a * 10 as b gives a = 2 and b = 10, not 20.
DfResult<BatchRef> with_columns_batch(const BatchRef& batch, const std::vector<FrameExpr>& exprs) {
  arrow::FieldVector fields = batch->schema()->fields();
  arrow::ArrayVector columns = batch->columns();
  std::vector<const FrameExpr*> to_eval;
  for (const FrameExpr& e : exprs) {
    const auto* a = e.as<FrameExpr::Alias>();
    // The alias is stripped here just as in the loop below, so the trees counted are the trees
    // evaluated.
    to_eval.push_back(a ? a->expr.get() : &e);
  }
  FrameEvalContext ctx(*batch, to_eval);
  for (const FrameExpr& e : exprs) {
    const std::string* name = nullptr;
    const FrameExpr* inner = &e;
    if (auto* c = e.as<FrameExpr::Column>()) {
      name = &c->name;
    } else if (auto* a = e.as<FrameExpr::Alias>()) {
      name = &a->name;
      inner = a->expr.get();
    } else {
      return unexpected(
          invalid_operation("with_columns requires alias for non-column expressions"));
    }
    ArrayRef array = MORVEL_TRY(evaluate_frame_expr_cached(ctx, *inner));
    auto field = arrow::field(*name, array->type(), true);
    size_t at = fields.size();
    // Only the first field of that name is replaced; a repeated name further on keeps its old
    // data. The search covers columns appended by earlier expressions, so of two expressions with
    // one new name the later wins.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i]->name() == *name) {
        at = i;
        break;
      }
    }
    if (at < fields.size()) {
      fields[at] = std::move(field);
      columns[at] = std::move(array);
    } else {
      fields.push_back(std::move(field));
      columns.push_back(std::move(array));
    }
  }
  return make_batch(std::move(fields), std::move(columns), batch->num_rows());
}

}  // namespace

DfResult<Batches> execute_projection(Batches input, const std::vector<FrameExpr>& exprs,
                                     bool with_columns) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  Batches out;
  out.reserve(input.size());
  for (const BatchRef& batch : input) {
    BatchRef b =
        MORVEL_TRY(with_columns ? with_columns_batch(batch, exprs) : select_batch(batch, exprs));
    out.push_back(std::move(b));
  }
  return out;
}

DfResult<Batches> execute_filter(Batches input, const FrameExpr& predicate) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  Batches out;
  out.reserve(input.size());
  for (const BatchRef& batch : input) {
    ArrayRef mask;
    {
      // The context ends with this block, so its cached arrays are released before the filter
      // allocates its output.
      FrameEvalContext ctx(*batch, {&predicate});
      mask = MORVEL_TRY(evaluate_frame_expr_cached(ctx, predicate));
    }
    if (mask->type_id() != arrow::Type::BOOL)
      return unexpected(type_mismatch("Boolean", type_text(*mask->type())));
    // Filter's default options drop the rows whose mask is null, so null counts as false here.
    auto filtered = from_arrow(arrow::compute::Filter(batch, mask));
    if (!filtered) return unexpected(std::move(filtered).error());
    out.push_back(filtered->record_batch());
  }
  return out;
}

}  // namespace morvel::dataframe
