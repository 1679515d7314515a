#include "sql/executor/select/row_table_scan.h"

#include <optional>

#include "sql/executor/query/row_lists.h"
#include "sql/storage/table_storage.h"

namespace morvel::sql {
namespace {

// Rows decoded per refill: enough to amortise the refill, few enough that a LIMIT 1 decodes
// almost nothing it does not hand out.
constexpr size_t kRowScanBatch = 64;

class RowTableScan final : public RowIterator {
 public:
  RowTableScan(KvTransaction& txn, const TableMetadata& table, std::vector<uint8_t> wanted)
      : txn_(txn), table_(table), wanted_(std::move(wanted)) {}

  Result<std::optional<Row>, ExecutorError> next_row() override {
    if (next_ == batch_.size()) {
      if (error_) return unexpected(std::move(*error_));
      if (finished_) return std::optional<Row>();
      refill();
      if (next_ == batch_.size()) {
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
    while (batch_.size() < kRowScanBatch) {
      auto item = scan_->next();
      if (!item) {
        // Rows already decoded go out first; the error ends the scan after them.
        error_ = ExecutorError(std::move(item).error());
        finish();
        return;
      }
      if (!*item) {
        finish();
        return;
      }
      batch_.push_back(Row{std::move((*item)->second), (*item)->first});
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
  std::optional<TableScanIterator> scan_;
  std::vector<Row> batch_;
  size_t next_ = 0;
  std::optional<ExecutorError> error_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<RowIterator> open_row_table_scan(KvTransaction& txn, const TableMetadata& table,
                                                 std::optional<std::vector<uint64_t>> columns) {
  std::vector<uint8_t> wanted;
  if (columns) {
    // Positions past the table's columns (values a row holds beyond them) stay decoded.
    wanted.assign(table.columns.size(), 0);
    for (uint64_t c : *columns) {
      if (c < wanted.size()) wanted[c] = 1;
    }
    // An empty mask means every column; a table of no columns has nothing to skip.
  }
  return std::make_unique<RowTableScan>(txn, table, std::move(wanted));
}

Result<std::vector<Row>, ExecutorError> scan_row_table(KvTransaction& txn,
                                                       const TableMetadata& table) {
  return collect_rows(open_row_table_scan(txn, table));
}

}  // namespace morvel::sql
