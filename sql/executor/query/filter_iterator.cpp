#include "sql/executor/query/filter_iterator.h"

#include "common/calendar.h"

namespace morvel::sql {

FilterIterator::FilterIterator(TypedExpr predicate, std::unique_ptr<RowIterator> input)
    : predicate_(std::make_unique<TypedExpr>(std::move(predicate))),
      prepared_(*predicate_),
      input_(std::move(input)) {}

Result<std::optional<Row>, ExecutorError> FilterIterator::next_row() {
  RowContext ctx{{}, current_statement_time()};
  while (true) {
    std::optional<Row> row = MORVEL_TRY(input_->next_row());
    if (!row) return row;
    const int quick = prepared_.quick_keeps(row->values);
    if (quick > 0) return row;
    if (quick == 0) continue;
    ctx.values = row->values;
    const bool keep = MORVEL_TRY(prepared_.evaluate_keeps(ctx));
    if (keep) return row;
  }
}

}  // namespace morvel::sql
