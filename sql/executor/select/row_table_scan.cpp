#include "sql/executor/select/row_table_scan.h"

#include <optional>

#include "common/calendar.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/row_lists.h"
#include "sql/storage/table_storage.h"

namespace morvel::sql {
namespace {

// Rows decoded per refill: enough to amortise the refill, few enough that a LIMIT 1 decodes
// almost nothing it does not hand out.
constexpr size_t kRowScanBatch = 64;

class RowTableScan final : public RowIterator {
 public:
  RowTableScan(KvTransaction& txn, const TableMetadata& table, std::vector<uint8_t> wanted,
               std::optional<TypedExpr> predicate = std::nullopt)
      : txn_(txn), table_(table), wanted_(std::move(wanted)) {
    if (predicate) {
      predicate_ = std::make_unique<TypedExpr>(std::move(*predicate));
      prepared_.emplace(*predicate_);
    }
  }

  Result<std::optional<Row>, ExecutorError> next_row() override {
    if (next_ == batch_.size()) {
      if (!failed_row_ && !error_ && !finished_) refill();
      if (next_ == batch_.size()) {
        if (failed_row_) {
          // The predicate's error for the row after those handed out; the scan goes on after it.
          ExecutorError e = std::move(*failed_row_);
          failed_row_.reset();
          return unexpected(std::move(e));
        }
        if (error_) return unexpected(std::move(*error_));
        return std::optional<Row>();
      }
    }
    return std::optional<Row>(std::move(batch_[next_++]));
  }
  const std::vector<ColumnMetadata>& schema() const override { return table_.columns; }

 private:
  void refill() {
    batch_.clear();
    next_ = 0;
    if (!scan_) {
      TableStorage storage(txn_, table_);
      auto opened = storage.scan_rows(0, std::nullopt);
      if (!opened) {
        error_ = ExecutorError(std::move(opened).error());
        finished_ = true;
        return;
      }
      scan_.emplace(std::move(*opened));
      if (!wanted_.empty()) scan_->decode_only(std::move(wanted_));
    }
    RowContext rc{{}, prepared_ ? current_statement_time() : int64_t{0}};
    while (batch_.size() < kRowScanBatch) {
      auto id = scan_->next_into(values_);
      if (!id) {
        // Rows already decoded go out first; the error ends the scan after them.
        error_ = ExecutorError(std::move(id).error());
        finish();
        return;
      }
      if (!*id) {
        finish();
        return;
      }
      if (prepared_) {
        rc.values = values_;
        auto keep = prepared_->evaluate(rc);
        if (!keep) {
          failed_row_ = std::move(keep).error();
          return;
        }
        const bool* b = keep->get_if<SqlValueKind::Boolean>();
        if (!b || !*b) continue;
      }
      batch_.push_back(Row{std::move(values_), **id});
      values_ = {};
      // The predicate runs no further than the row handed out, as a filter pulling row by row.
      if (prepared_) return;
    }
  }
  // Releases the store's scan as soon as it is done with.
  void finish() {
    finished_ = true;
    scan_.reset();
  }

  KvTransaction& txn_;
  TableMetadata table_;
  std::vector<uint8_t> wanted_;
  std::unique_ptr<TypedExpr> predicate_;  // boxed so the prepared form's borrow stays valid
  std::optional<PreparedExpr> prepared_;
  std::optional<TableScanIterator> scan_;
  std::vector<SqlValue> values_;  // the row being decoded; its storage is reused
  std::vector<Row> batch_;
  size_t next_ = 0;
  std::optional<ExecutorError> error_;
  std::optional<ExecutorError> failed_row_;
  bool finished_ = false;
};

std::vector<uint8_t> wanted_mask(const TableMetadata& table,
                                 const std::optional<std::vector<uint64_t>>& columns) {
  std::vector<uint8_t> wanted;
  if (columns) {
    // Positions past the table's columns (values a row holds beyond them) stay decoded.
    wanted.assign(table.columns.size(), 0);
    for (uint64_t c : *columns) {
      if (c < wanted.size()) wanted[c] = 1;
    }
    // An empty mask means every column; a table of no columns has nothing to skip.
  }
  return wanted;
}

}  // namespace

std::unique_ptr<RowIterator> open_row_table_scan(KvTransaction& txn, const TableMetadata& table,
                                                 std::optional<std::vector<uint64_t>> columns) {
  return std::make_unique<RowTableScan>(txn, table, wanted_mask(table, columns));
}

std::unique_ptr<RowIterator> open_filtered_row_table_scan(
    KvTransaction& txn, const TableMetadata& table, std::optional<std::vector<uint64_t>> columns,
    TypedExpr predicate) {
  return std::make_unique<RowTableScan>(txn, table, wanted_mask(table, columns),
                                        std::move(predicate));
}

Result<uint64_t, ExecutorError> count_row_table_rows(KvTransaction& txn,
                                                     const TableMetadata& table) {
  TableStorage storage(txn, table);
  TableScanIterator scan = MORVEL_TRY(storage.scan_rows(0, std::nullopt));
  std::vector<uint8_t> wanted = wanted_mask(table, std::vector<uint64_t>{});
  if (!wanted.empty()) scan.decode_only(std::move(wanted));
  std::vector<SqlValue> values;
  uint64_t n = 0;
  while (true) {
    std::optional<uint64_t> id = MORVEL_TRY(scan.next_into(values));
    if (!id) return n;
    ++n;
  }
}

Result<std::vector<Row>, ExecutorError> scan_row_table(KvTransaction& txn,
                                                       const TableMetadata& table) {
  return collect_rows(open_row_table_scan(txn, table));
}

}  // namespace morvel::sql
