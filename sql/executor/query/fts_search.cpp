#include "sql/executor/query/fts_search.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <set>

#include "common/endian.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/knn.h"
#include "sql/executor/query/name_lookups.h"
#include "sql/executor/select/row_table_scan.h"
#include "sql/fts/fts_index.h"
#include "sql/fts/fts_match.h"
#include "sql/values/relational_keys.h"

namespace morvel::sql {
namespace fts_search_detail {

ExecutorError fts_search_error(std::string message) {
  return ExecutorError::InvalidOperation{"FTS_SEARCH", std::move(message)};
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The rows of `node` as the postings see them: a term's listed rows, the intersection for AND
// and followed-by (a match needs both sides), the union for OR. Each term is looked up once;
// lists are ascending row ids.
Result<std::vector<uint64_t>, ExecutorError> posting_rows(
    KvTransaction& txn, const IndexMetadata& index, const TsQuery& node,
    std::map<std::string_view, std::vector<uint64_t>>& looked_up) {
  if (node.kind == TsQuery::Kind::Term) {
    auto at = looked_up.find(node.text);
    if (at == looked_up.end()) {
      std::vector<uint64_t> ids = MORVEL_TRY(lookup_index_row_ids(
          index.column_indices, txn, index.index_id, SqlValue::text(node.text)));
      at = looked_up.emplace(node.text, std::move(ids)).first;
    }
    return at->second;
  }
  std::vector<uint64_t> left = MORVEL_TRY(posting_rows(txn, index, *node.left, looked_up));
  std::vector<uint64_t> right = MORVEL_TRY(posting_rows(txn, index, *node.right, looked_up));
  std::vector<uint64_t> out;
  if (node.kind == TsQuery::Kind::Or) {
    out.reserve(left.size() + right.size());
    std::set_union(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
  } else {
    out.reserve(std::min(left.size(), right.size()));
    std::set_intersection(left.begin(), left.end(), right.begin(), right.end(),
                          std::back_inserter(out));
  }
  return out;
}

// The candidate rows of an indexed search, ascending, or none when the query is not plain terms
// (a negation or a prefix term needs every row).
Result<std::optional<std::vector<uint64_t>>, ExecutorError> index_candidates(
    KvTransaction& txn, const IndexMetadata& index, const TsQuery& query) {
  std::set<std::string> terms;
  if (!collect_query_terms(query, terms)) return std::optional<std::vector<uint64_t>>();
  std::map<std::string_view, std::vector<uint64_t>> looked_up;
  std::vector<uint64_t> rows = MORVEL_TRY(posting_rows(txn, index, query, looked_up));
  return std::optional<std::vector<uint64_t>>(std::move(rows));
}

// The query flattened for testing many documents: its distinct term leaves, and its operators
// in post-order over them. A document's tokens are compared with each leaf once; the operators
// then combine per-leaf positions exactly as tsquery_matches combines them.
class CompiledQuery {
 public:
  explicit CompiledQuery(const TsQuery& query) {
    compile(query, false);
    positions_.resize(leaves_.size());
    present_.resize(leaves_.size());
  }

  // Tokenises `text` and tests it; the tokens, and which of them the query wants, stay for
  // headline() and rank() until the next call.
  Result<bool, std::string> test(std::string_view config, std::string_view text) {
    MORVEL_TRY_VOID(fts_tokenize_spans(config, text, tokens_));
    const size_t n = tokens_.size();
    wanted_.assign(n, 0);
    wanted_count_ = 0;
    for (size_t l = 0; l < leaves_.size(); ++l) {
      positions_[l].clear();
      present_[l] = 0;
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string_view term = tokens_.terms.term(i);
      bool wanted = false;
      for (size_t l = 0; l < leaves_.size(); ++l) {
        const Leaf& leaf = leaves_[l];
        if (!(leaf.prefix ? term.starts_with(leaf.text) : term == leaf.text)) continue;
        present_[l] = 1;
        if (positional_) positions_[l].push_back(i + 1);
        wanted = wanted || leaf.wanted;
      }
      if (wanted) {
        wanted_[i] = 1;
        ++wanted_count_;
      }
    }
    return positional_ ? matches_by_position() : matches_by_presence();
  }

  // The share of the tokens the query wants (the rank of a matching document).
  double rank() const {
    const size_t n = tokens_.size();
    return n == 0 ? 0.0 : double(wanted_count_) / double(n);
  }

  // The document with every wanted word wrapped in <b>…</b> and its own text HTML-escaped
  // (headline_from_marks).
  Result<std::string, std::string> headline(std::string_view document) const {
    return headline_from_marks(document, tokens_, wanted_);
  }

 private:
  struct Leaf {
    std::string_view text;
    bool prefix = false;
    bool wanted = false;  // some occurrence is not below a Not (term_in_query)
  };
  struct Op {
    TsQuery::Kind kind;
    uint32_t leaf = 0;
  };

  void compile(const TsQuery& node, bool below_not) {
    switch (node.kind) {
      case TsQuery::Kind::Term: {
        size_t l = 0;
        while (l < leaves_.size() &&
               !(leaves_[l].text == node.text && leaves_[l].prefix == node.prefix)) {
          ++l;
        }
        if (l == leaves_.size()) leaves_.push_back(Leaf{node.text, node.prefix, false});
        leaves_[l].wanted = leaves_[l].wanted || !below_not;
        ops_.push_back(Op{node.kind, uint32_t(l)});
        return;
      }
      case TsQuery::Kind::Not:
        compile(*node.left, true);
        break;
      case TsQuery::Kind::Phrase:
        positional_ = true;
        [[fallthrough]];
      default:
        compile(*node.left, below_not);
        compile(*node.right, below_not);
    }
    ops_.push_back(Op{node.kind, 0});
  }

  // Without a followed-by operator only whether a side matches counts.
  bool matches_by_presence() {
    flags_.clear();
    for (const Op& op : ops_) {
      switch (op.kind) {
        case TsQuery::Kind::Term:
          flags_.push_back(present_[op.leaf] != 0);
          break;
        case TsQuery::Kind::Not:
          flags_.back() = !flags_.back();
          break;
        default: {
          const bool right = flags_.back();
          flags_.pop_back();
          flags_.back() =
              op.kind == TsQuery::Kind::Or ? (flags_.back() || right) : (flags_.back() && right);
        }
      }
    }
    return flags_.back();
  }

  // The positions of tsquery_matches: 0 stands for a satisfied Not, AND keeps its left side's
  // positions, OR unites, followed-by keeps the right positions that follow a left one.
  bool matches_by_position() {
    size_t top = 0;  // stack_[0, top) in use; vectors past it keep their capacity
    auto push = [&]() -> std::vector<uint64_t>& {
      if (top == stack_.size()) stack_.emplace_back();
      std::vector<uint64_t>& v = stack_[top++];
      v.clear();
      return v;
    };
    for (const Op& op : ops_) {
      switch (op.kind) {
        case TsQuery::Kind::Term: {
          std::vector<uint64_t>& v = push();
          v.assign(positions_[op.leaf].begin(), positions_[op.leaf].end());
          break;
        }
        case TsQuery::Kind::Not: {
          std::vector<uint64_t>& v = stack_[top - 1];
          const bool child = !v.empty();
          v.clear();
          if (!child) v.push_back(0);
          break;
        }
        case TsQuery::Kind::And: {
          std::vector<uint64_t>& left = stack_[top - 2];
          if (stack_[top - 1].empty()) left.clear();
          --top;
          break;
        }
        case TsQuery::Kind::Or: {
          std::vector<uint64_t>& left = stack_[top - 2];
          std::vector<uint64_t>& right = stack_[top - 1];
          merged_.clear();
          std::set_union(left.begin(), left.end(), right.begin(), right.end(),
                         std::back_inserter(merged_));
          left.swap(merged_);
          --top;
          break;
        }
        case TsQuery::Kind::Phrase: {
          const std::vector<uint64_t>& left = stack_[top - 2];
          const std::vector<uint64_t>& right = stack_[top - 1];
          merged_.clear();
          for (uint64_t p : right) {
            if (p >= 1 && std::binary_search(left.begin(), left.end(), p - 1)) {
              merged_.push_back(p);
            }
          }
          stack_[top - 2].swap(merged_);
          --top;
          break;
        }
      }
    }
    return !stack_[0].empty();
  }

  std::vector<Leaf> leaves_;
  std::vector<Op> ops_;
  bool positional_ = false;
  // Per document:
  FtsTermSpans tokens_;
  std::vector<uint8_t> wanted_;
  size_t wanted_count_ = 0;
  std::vector<std::vector<uint64_t>> positions_;
  std::vector<uint8_t> present_;
  std::vector<bool> flags_;
  std::vector<std::vector<uint64_t>> stack_;
  std::vector<uint64_t> merged_;
};

struct Search {
  std::string config;
  std::optional<CompiledQuery> query;
  uint64_t column = 0;
  std::vector<Row> out;

  // Tests one row and appends its output row when it matches; the row's text moves into it.
  Result<void, ExecutorError> offer(uint64_t row_id, std::vector<SqlValue>& values) {
    if (column >= values.size()) return {};
    if (values[column].kind() != SqlValueKind::Text) return {};  // NULL and others pass over
    std::string* text = &values[column].get<SqlValueKind::Text>();
    auto matched = query->test(config, *text);
    if (!matched) return unexpected(fts_search_error(std::move(matched).error()));
    if (!*matched) return {};
    if (row_id > uint64_t(std::numeric_limits<int64_t>::max())) {
      return unexpected(fts_search_error("row id exceeds BIGINT"));
    }
    auto headline = query->headline(*text);
    if (!headline) return unexpected(fts_search_error(std::move(headline).error()));
    if (out.size() >= kFtsSearchRowLimit) {
      return unexpected(fts_search_error("result exceeds 100000 rows"));
    }
    const double rank = query->rank();
    // Built in place: a braced list would copy both texts once more.
    Row& row = out.emplace_back();
    row.row_id = row_id;
    row.values.reserve(4);
    row.values.push_back(SqlValue::big_int(int64_t(row_id)));
    row.values.push_back(SqlValue::text(std::move(*text)));
    row.values.push_back(SqlValue::float64(rank));
    row.values.push_back(SqlValue::text(std::move(*headline)));
    return {};
  }
};

}  // namespace fts_search_detail

Result<std::string, ExecutorError> fts_text_argument(std::span<const SqlValue> args, size_t i) {
  using namespace fts_search_detail;
  if (i >= args.size()) return unexpected(fts_search_error("missing argument"));
  const std::string* text = args[i].get_if<SqlValueKind::Text>();
  if (!text) {
    return unexpected(fts_search_error("expected TEXT, found " + std::string(args[i].type_name())));
  }
  return *text;
}

const IndexMetadata* find_fts_index(std::span<const IndexMetadata* const> indexes, uint64_t column,
                                    std::string_view config) {
  using namespace fts_search_detail;
  for (const IndexMetadata* index : indexes) {
    if (index->method != IndexMethod::Fts || index->column_indices.size() != 1 ||
        index->column_indices[0] != column) {
      continue;
    }
    if (ascii_equal_ignoring_case(fts_index_config(index->options), config)) return index;
  }
  return nullptr;
}

Result<std::vector<uint64_t>, ExecutorError> lookup_index_row_ids(
    std::span<const uint64_t> index_columns, KvTransaction& txn, uint32_t index_id,
    const SqlValue& value) {
  if (index_columns.size() != 1) {
    return unexpected(ExecutorError(StorageError(StorageErrorKinds::TypeMismatch{
        "single-column index", std::to_string(index_columns.size()) + " columns"})));
  }
  auto prefix = encode_index_key_prefix(index_id, value);
  if (!prefix) return unexpected(ExecutorError(std::move(prefix).error()));
  auto scan = txn.scan_prefix(*prefix);
  if (!scan) return unexpected(ExecutorError(StorageError(std::move(scan).error())));
  std::vector<uint64_t> ids;
  while (std::optional<std::pair<ByteView, ByteView>> entry = scan->next_view()) {
    const ByteView key = entry->first;
    if (key.size() <= 12 || key[0] != 0x02 || load_be<uint32_t>(key.data() + 1) != index_id) {
      return unexpected(ExecutorError(StorageError(StorageErrorKinds::InvalidKeyFormat{})));
    }
    // A longer key under the prefix belongs to another value.
    if (key.size() != prefix->size() + 8) continue;
    ids.push_back(load_be<uint64_t>(key.data() + key.size() - 8));
  }
  return ids;
}

Result<std::vector<Row>, ExecutorError> fts_search(const QueryContext& ctx,
                                                   std::span<const SqlValue> args) {
  using namespace fts_search_detail;
  const std::string table_name = MORVEL_TRY(fts_text_argument(args, 0));
  const std::string column_name = MORVEL_TRY(fts_text_argument(args, 1));
  const std::string query_text = MORVEL_TRY(fts_text_argument(args, 2));
  std::string config = "simple";
  if (args.size() == 4) {
    std::string given = MORVEL_TRY(fts_text_argument(args, 3));
    config = std::move(given);
  }
  const TableMetadata* found = ctx.lookup_table(table_name);
  if (!found) return unexpected(ExecutorError::TableNotFound{table_name});
  const TableMetadata table = *found;
  const std::optional<uint64_t> column = find_column_index(table.columns, column_name);
  if (!column) return unexpected(ExecutorError::ColumnNotFound{column_name});
  if (!(table.columns[*column].data_type == ResolvedType::text())) {
    return unexpected(fts_search_error("the searched column must be TEXT"));
  }
  const std::vector<const IndexMetadata*> indexes =
      CatalogOverlay::indexes_for_table(ctx.catalog, ctx.context.overlay, table.name);
  const IndexMetadata* index = find_fts_index(indexes, *column, config);
  if (index) {
    const std::pair<std::string, std::string>* version = nullptr;
    for (const auto& o : index->options) {
      if (o.first == "fts_format_version") {
        version = &o;
        break;
      }
    }
    if (!version || version->second != "1") {
      return unexpected(fts_search_error("unsupported or missing FTS index format version"));
    }
  }
  auto parsed = TsQuery::parse(config, query_text);
  if (!parsed) return unexpected(fts_search_error(std::move(parsed).error()));

  Search search;
  search.config = config;
  search.query.emplace(*parsed);
  search.column = *column;
  std::optional<std::vector<uint64_t>> candidates;
  if (index) {
    std::optional<std::vector<uint64_t>> listed =
        MORVEL_TRY(index_candidates(ctx.txn(), *index, *parsed));
    candidates = std::move(listed);
  }
  if (candidates && table.storage_options.storage_type == StorageType::Row) {
    // Only the listed rows are read, by id, in row-id order: an indexed search costs what its
    // matches cost, not what the table holds.
    for (uint64_t id : *candidates) {
      std::optional<std::vector<SqlValue>> values =
          MORVEL_TRY(fetch_row_by_id(ctx.txn(), table.table_id, id));
      if (values) MORVEL_TRY_VOID(search.offer(id, *values));
    }
    return std::move(search.out);
  }
  std::unique_ptr<RowIterator> rows;
  if (table.storage_options.storage_type == StorageType::Columnar) {
    ColumnarScanRequest request;
    request.columns = {*column};
    request.table_id = table.table_id;
    rows = open_columnar_scan(ctx.txn(), table, std::move(request));
  } else {
    rows = open_row_table_scan(ctx.txn(), table);
  }
  while (true) {
    std::optional<Row> row = MORVEL_TRY(rows->next_row());
    if (!row) break;
    if (candidates && !std::binary_search(candidates->begin(), candidates->end(), row->row_id)) {
      continue;
    }
    MORVEL_TRY_VOID(search.offer(row->row_id, row->values));
  }
  return std::move(search.out);
}

}  // namespace morvel::sql
