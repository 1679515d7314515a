// Opening SQL result streams and the per-row work of their cursor.
#include "embedded/owned_sql/sql_stream.h"

#include <algorithm>
#include <utility>

#include "common/calendar.h"
#include "common/endian.h"
#include "core/kv/row_key.h"
#include "embedded/database.h"
#include "embedded/owned_session/transaction.h"
#include "embedded/owned_session/transaction_state.h"
#include "embedded/sql_api/sql_execution.h"
#include "sql/executor/evaluator/evaluator.h"
#include "sql/executor/query/filter_iterator.h"
#include "sql/executor/query/limit_iterator.h"
#include "sql/executor/query/projection_columns.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/relation_metadata.h"
#include "sql/storage/row_decode_kinds.h"
#include "sql/values/row_codec.h"
#include "sql/values/row_decode_plan.h"

namespace morvel::embedded {

namespace {

using sql::LogicalPlan;
using sql::SqlError;

// Turns the text of one SELECT into a self-contained plan, then pulls stored entries through a
// chain of row iterators, one output row per call. Both open_sql_stream entries go through
// open_stream and differ only in the overlay and the table lookup they pass. with_table_row_prefix
// opens the cursor that fits the plan's table, and SqlStreamRows chains decoding, filter and
// limit, then projects the row that comes out. A decode error travels beside the chain in a shared
// optional, because the iterators can return only an ExecutorError.
constexpr const char* kShapeRefusal =
    "streaming supports only SELECT with one table, row-local WHERE, projection, LIMIT, and "
    "OFFSET";

// Yields one empty entry, then the end: the row source of a SELECT without FROM.
class LiteralRowCursor final : public OwnedScanCursor {
 public:
  CoreResult<std::optional<KvPair>> next() override {
    // exchange returns the old flag, so the first call sees false and yields the entry. next and
    // next_entry share done_, so one row comes out in total, whichever of them is called.
    if (std::exchange(done_, true)) return std::nullopt;
    return KvPair{};
  }
  CoreResult<std::optional<KvEntry>> next_entry() override {
    if (std::exchange(done_, true)) return std::nullopt;
    return KvEntry{Bytes{}, Bytes{}};
  }
  CoreResult<void> close() override {
    // Marks the row as spent, so a read after close gives the end and not the row.
    done_ = true;
    return {};
  }

 private:
  bool done_ = false;
};

// The table lookup of either entry: the committed map, or the overlay first.
using TableLookup = const sql::TableMetadata* (*)(const sql::SqlCatalog&, std::string_view,
                                                  const sql::CatalogOverlay*);

// The overlay parameter is unnamed and ignored; it is there so that both lookups fit TableLookup.
const sql::TableMetadata* committed_table(const sql::SqlCatalog& catalog, std::string_view name,
                                          const sql::CatalogOverlay*) {
  return catalog.find_table(name);
}

const sql::TableMetadata* overlay_table(const sql::SqlCatalog& catalog, std::string_view name,
                                        const sql::CatalogOverlay* overlay) {
  // The overlay is dereferenced without a check, so it must not be null; open_stream passes the
  // address of a reference.
  return sql::CatalogOverlay::lookup_table(catalog, name, *overlay);
}

EmbeddedResult<SqlStreamPlan> open_stream(EmbeddedDatabase& db, std::string_view text,
                                          const sql::CatalogOverlay& overlay, TableLookup lookup) {
  auto parsed = sql::parse_sql(text);
  if (!parsed) return unexpected(SqlError::from_parser_error(std::move(parsed).error()));
  // Any count other than one is refused, zero included, which also makes the index [0] below
  // valid.
  if (parsed->size() != 1) {
    return unexpected(SqlError::streaming_refusal("exactly one SELECT statement is required"));
  }
  // Planning holds the catalog lock on its own; the checks below take it again, so a DDL
  // commit in between can make them refuse.
  LogicalPlan plan = MORVEL_TRY(plan_in_view(db, (*parsed)[0], overlay));
  // The guard must stay alive while `table` is in use, since that pointer is obtained through the
  // guarded catalog; the plan keeps a copy instead.
  auto guard = MORVEL_TRY(read_catalog(db));

  const sql::TypedExpr* predicate = nullptr;
  SqlStreamPlan out;
  const LogicalPlan::Scan* scan =
      MORVEL_TRY(preflight_streaming_plan(plan, predicate, out.limit, out.offset));
  // Copies the expression because `predicate` points into the local `plan` and would dangle after
  // the return. The scan's projection is copied for the same reason.
  if (predicate != nullptr) out.predicate = *predicate;
  out.projection = scan->projection;
  // A SELECT without FROM scans kLiteralTableName, and out.table then stays empty. That emptiness
  // is what later selects the literal cursor and the empty row, so it must not be filled for this
  // case.
  if (scan->table != sql::kLiteralTableName) {
    const sql::TableMetadata* table = lookup(*guard, scan->table, &overlay);
    if (table == nullptr) return unexpected(EmbeddedErrorKinds::TableNotFound{scan->table});
    if (table->storage_options.storage_type == sql::StorageType::Columnar) {
      return unexpected(SqlError::streaming_refusal(
          "columnar tables require the LocalScan.columnar_segment streaming path"));
    }
    out.table = *table;
  }
  if (const auto* columns = scan->projection.as_columns()) {
    for (const sql::ProjectedColumn& c : columns->columns) {
      // The name falls back from the alias to the bare column name to this default: `a AS x` gives
      // x, `a` gives a, and `a + 1` gives ?column?.
      std::string name = "?column?";
      if (c.alias) {
        name = *c.alias;
      } else if (const auto* ref = c.expr.as<sql::TypedExprKind::ColumnRef>()) {
        name = ref->column;
      }
      out.columns.push_back({std::move(name), c.expr.resolved_type});
    }
  } else {
    static const std::vector<sql::ColumnMetadata> kNoColumns;
    const auto& stored = out.table ? out.table->columns : kNoColumns;
    // Finds each name by a linear search and records where it is stored: with stored columns id,
    // name, age, the projection age, id gives stored_positions 2, 0. A name can be missing if the
    // table changed between planning and the second catalog lock.
    for (const std::string& name : scan->projection.as_all()->columns) {
      size_t at = 0;
      while (at < stored.size() && stored[at].name != name) ++at;
      if (at == stored.size())
        return unexpected(SqlError::stream_error("column not found: " + name));
      out.columns.push_back({stored[at].name, stored[at].data_type});
      out.stored_positions.push_back(at);
    }
  }
  return out;
}

}  // namespace

// The out-parameters double as the loop's memory of what it has met, so the caller must pass a
// null predicate, an empty limit and offset 0. For a Limit over a Filter over a Scan, the loop
// fills limit and offset, then predicate, then returns the scan. On a refusal they may already be
// partly filled.
Result<const LogicalPlan::Scan*, SqlError> preflight_streaming_plan(
    const LogicalPlan& plan, const sql::TypedExpr*& predicate, std::optional<uint64_t>& limit,
    uint64_t& offset) {
  const LogicalPlan* node = &plan;
  for (;;) {
    if (const auto* scan = node->as<LogicalPlan::Scan>()) return scan;
    if (const auto* filter = node->as<LogicalPlan::Filter>()) {
      if (predicate != nullptr) {
        return unexpected(SqlError::streaming_refusal("multiple filter nodes are not streamable"));
      }
      predicate = &filter->predicate;
      node = &*filter->input;
      continue;
    }
    if (const auto* slice = node->as<LogicalPlan::Limit>()) {
      if (slice->ties) {
        return unexpected(SqlError::streaming_refusal("FETCH ... WITH TIES is not streamable"));
      }
      // Tests whether a limit is present, not its value, so LIMIT 0 counts as a first slice.
      if (limit || offset != 0) {
        return unexpected(SqlError::streaming_refusal("multiple slice nodes are not streamable"));
      }
      limit = slice->limit;
      offset = slice->offset.value_or(0);
      node = &*slice->input;
      continue;
    }
    return unexpected(SqlError::streaming_refusal(kShapeRefusal));
  }
}

EmbeddedResult<SqlStreamPlan> EmbeddedDatabase::open_sql_stream(std::string_view sql) {
  // The planner takes an overlay even when there are no changes, so one empty overlay is built
  // once and shared; committed_table ignores it.
  static const sql::CatalogOverlay kNoChanges;
  return open_stream(*this, sql, kNoChanges, committed_table);
}

EmbeddedResult<SqlStreamPlan> EmbeddedTransaction::open_sql_stream(std::string_view sql) {
  // The transaction's own overlay goes to both the planner and the lookup, so the two see the same
  // uncommitted catalog changes.
  return open_stream(*database_, sql, state_->overlay, overlay_table);
}

CoreResult<std::unique_ptr<OwnedScanCursor>> with_table_row_prefix(
    const std::optional<sql::TableMetadata>& table, OwnedTransaction& txn) {
  if (!table) return std::unique_ptr<OwnedScanCursor>(std::make_unique<LiteralRowCursor>());
  // Byte 0 is the row space and bytes 1 to 4 are the table id, highest byte first: id 258 is
  // written as 0, 0, 1, 2. The fixed width keeps one table's prefix from matching the rows of
  // another.
  uint8_t prefix[5] = {RowKey::kSpace};
  store_be<uint32_t>(prefix + 1, table->table_id);
  return txn.scan_prefix(ByteView(prefix, 5));
}

namespace {

// The stored entries as rows of the plan's table. A failed decode is kept in `failure` and
// reported to the operators above as a stand-in error, so that its code reaches the stream.
class StreamDecodeSource final : public sql::RowIterator {
 public:
  StreamDecodeSource(const SqlStreamPlan& plan, StreamEntrySource& entries,
                     std::optional<SqlError>& failure)
      : plan_(plan), entries_(entries), failure_(failure) {
    if (plan.table) {
      schema_ = plan.table->columns;
      // The kinds are derived from schema_, so schema_ must be filled first. Without a table both
      // stay empty and decode_into returns before using the plan.
      decode_plan_ = sql::RowDecodePlan({}, sql::row_decode_kinds(schema_));
    }
  }

  Result<std::optional<sql::Row>, sql::ExecutorError> next_row() override {
    sql::Row row;
    const bool got = MORVEL_TRY(next_row_into(row));
    if (!got) return std::optional<sql::Row>();
    return std::optional<sql::Row>(std::move(row));
  }

  // Decodes into `row`, reusing its storage: the filter above hands the same row back for each
  // row it drops.
  Result<bool, sql::ExecutorError> next_row_into(sql::Row& row) override {
    std::optional<KvPair> entry = entries_.next_entry();
    if (!entry) return false;
    if (auto decoded = decode_into(entry->first, entry->second, row); !decoded) {
      failure_ = std::move(decoded).error();
      return unexpected(sql::ExecutorError(
          sql::ExecutorError::InvalidOperation{"stream", "row does not decode"}));
    }
    return true;
  }
  const std::vector<sql::ColumnMetadata>& schema() const override { return schema_; }

 private:
  Result<void, SqlError> decode_into(ByteView key, ByteView value, sql::Row& row) const {
    if (!plan_.table) {
      // The row object is reused between calls, so values left from an earlier row are cleared
      // here.
      row.values.clear();
      row.row_id = 0;
      return {};
    }
    // Size and space are checked before the loads below, which read the table id from bytes 1 to 4
    // and the row id from bytes 5 to 12. A short key would otherwise be read past its end.
    if (key.size() != RowKey::kSize || key[0] != RowKey::kSpace) {
      return unexpected(SqlError::from_storage_error(sql::StorageError::InvalidKeyFormat{}));
    }
    if (load_be<uint32_t>(key.data() + 1) != plan_.table->table_id) {
      return unexpected(
          SqlError::stream_error("owned table cursor yielded a row from another table"));
    }
    if (auto decoded = decode_plan_.decode_into(value, row.values); !decoded) {
      return unexpected(SqlError::from_storage_error(std::move(decoded).error()));
    }
    row.row_id = load_be<uint64_t>(key.data() + 5);
    return {};
  }

  const SqlStreamPlan& plan_;
  StreamEntrySource& entries_;
  std::optional<SqlError>& failure_;
  std::vector<sql::ColumnMetadata> schema_;
  sql::RowDecodePlan decode_plan_;  // every column, as decode_row reads them
};

}  // namespace

// The decode source inside `rows` holds a reference to decode_failure. Members are destroyed in
// reverse order, so declaring decode_failure first keeps it alive until the iterators are gone.
struct SqlStreamRows::Pipeline {
  std::optional<SqlError> decode_failure;
  std::unique_ptr<sql::RowIterator> rows;
  // Made once: the plan's names were checked against its table when the stream opened.
  std::optional<sql::ResultRowProjector> projector;
  // The constructor has no result to return, so a failure to make the projector is kept here and
  // reported by next once a row has been pulled. A stream with no rows therefore ends without it.
  std::optional<SqlError> projector_failure;
  sql::Row row;
};

SqlStreamRows::SqlStreamRows(const SqlStreamPlan& plan, StreamEntrySource& entries)
    : plan_(plan), pipeline_(std::make_unique<Pipeline>()) {
  Pipeline& p = *pipeline_;
  std::unique_ptr<sql::RowIterator> rows =
      std::make_unique<StreamDecodeSource>(plan, entries, p.decode_failure);
  if (plan.predicate) {
    rows = std::make_unique<sql::FilterIterator>(*plan.predicate, std::move(rows));
  }
  // The limit wraps the filter, so OFFSET and LIMIT count only rows that passed WHERE: if rows 2,
  // 5, 7 and 9 match, OFFSET 1 LIMIT 2 gives 5 and 7.
  if (plan.limit || plan.offset != 0) {
    rows = std::make_unique<sql::LimitIterator>(std::move(rows), plan.limit, plan.offset,
                                                std::vector<sql::SortExpr>{});
  }
  static const std::vector<sql::ColumnMetadata> kNoColumns;
  auto projector =
      sql::ResultRowProjector::make(plan.projection, plan.table ? plan.table->columns : kNoColumns);
  if (projector) {
    p.projector.emplace(std::move(*projector));
  } else {
    p.projector_failure = SqlError::from_executor_error(std::move(projector).error());
  }
  p.rows = std::move(rows);
}

// Defined here, where Pipeline is complete, because the unique_ptr must be able to destroy it.
SqlStreamRows::~SqlStreamRows() = default;

bool SqlStreamRows::limit_reached() const { return plan_.limit && handed_out_ >= *plan_.limit; }

Result<std::optional<std::vector<sql::SqlValue>>, SqlError> SqlStreamRows::next() {
  if (limit_reached()) return std::optional<std::vector<sql::SqlValue>>();
  Pipeline& p = *pipeline_;
  // One instant for the filter and the projection of the row handed out.
  const int64_t now = current_statement_time();
  std::optional<StatementTimeGuard> pinned;
  // The filter reads the time through this guard, while the projector is given `now` directly, so
  // no guard is needed without a predicate. One pull may test many rows, and they all see the same
  // instant.
  if (plan_.predicate) pinned.emplace(now);
  auto pulled = p.rows->next_row_into(p.row);
  if (!pulled) {
    if (p.decode_failure) return unexpected(*std::exchange(p.decode_failure, std::nullopt));
    return unexpected(SqlError::from_executor_error(std::move(pulled).error()));
  }
  if (!*pulled) return std::optional<std::vector<sql::SqlValue>>();
  if (p.projector_failure) return unexpected(*p.projector_failure);
  if (plan_.projection.as_columns() == nullptr) {
    // A pass-through projection takes stored columns as they are, so the row must be exactly as
    // wide as the table copy: two values against three columns is refused. Without a table the
    // expected width is 0.
    const size_t stored = plan_.table ? plan_.table->columns.size() : 0;
    if (p.row.values.size() != stored) {
      return unexpected(
          SqlError::stream_error("owned stream projection no longer matches the table schema"));
    }
  }
  p.projector->set_statement_time(now);
  std::vector<sql::SqlValue> out;
  if (auto projected = p.projector->project_into(p.row, out); !projected) {
    return unexpected(SqlError::from_executor_error(std::move(projected).error()));
  }
  // Counted only after the projection succeeds, so limit_reached does not count a row that ended
  // in an error.
  ++handed_out_;
  return std::optional<std::vector<sql::SqlValue>>(std::move(out));
}

}  // namespace morvel::embedded
