// The statement cache: plans of single statements kept per SQL template (the text before its
// parameters are spliced in), so that executing the same template again skips parsing and
// planning. An entry is keyed by the template and the shape of each spliced literal (its kind
// and the type it is read as, not its length), so a 100-row INSERT hits whatever its numbers'
// digit counts: a copy of the plan takes the parameters' literal texts, and every span after a
// literal whose length differs moves along its line by the difference. Literals hold no line
// break, so lines never move. Only
// plans whose shape makes them independent of the literals' values are kept (see
// plan_reuse_slots); every catalog change drops them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "embedded/param_value.h"
#include "sql/ast/statement.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/executor/dml/kept_targets.h"
#include "sql/executor/query/knn.h"
#include "sql/executor/select/point_read.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/routing/route_statement.h"

namespace morvel::embedded {

// Where one parameter's literal goes in a kept plan: the `ordinal`-th literal or vector literal
// node of the plan's walk order receives the literal's text, less its sign when `negated` (the plan
// holds a negative number as a minus over the digits) or unquoted when `string`. `line`, `column`
// and `length` are where the literal stood in the text the plan was made from and its byte
// length there. A parameter whose literal is part of the key in full has no slot.
struct LiteralSlot {
  size_t parameter = 0;
  size_t ordinal = 0;
  bool negated = false;
  bool string = false;
  uint64_t line = 0;
  uint64_t column = 0;
  uint64_t length = 0;
  bool vector = false;  // a vector literal node, given the values its elements read as
};

// The key of a template spliced with `literals`, or none when one of them keeps the text from
// being reused (a line break inside a literal, a key over kMaxKeyBytes). Pure.
std::optional<std::string> statement_cache_key(std::string_view sql_template,
                                               std::span<const std::string> literals);
// The same key written into `key` (its storage reused); false where the other gives none.
// `vectors` (empty, or one per literal) gives the parameters bound as numbers (placeholders.h):
// a nonempty one is keyed as its vector literal's text would be, whatever `literals` holds there.
bool statement_cache_key_into(std::string& key, std::string_view sql_template,
                              std::span<const std::string> literals,
                              std::span<const std::vector<double>> vectors = {});
// The same key for bound values: each keyed as its literal (param_literal) is.
bool statement_cache_key_into(std::string& key, std::string_view sql_template,
                              std::span<const ParamValue> params,
                              std::span<const std::vector<double>> vectors = {});

// The slots through which a plan made from `text` (`literals` spliced at byte offsets
// `literal_at`) takes other literals of the same shapes, or none when the plan may depend on
// their values: a node other than a scan, filter, projection, a nearest-neighbour query
// (LIMIT over ORDER BY vector_distance or vector_similarity; its query vector a whole parameter
// or none), or a plain INSERT ... VALUES, UPDATE or DELETE of one table; an expression other than
// literals, column references, comparisons, AND/OR/NOT, IS NULL, BETWEEN and IN lists; a
// parameter's literal that is not exactly one literal node compared with a column, listed in IN or
// BETWEEN over a column, or a whole inserted, assigned or projected value; or a node whose text or
// type differs from what the literal reads as. Pure.
std::optional<std::vector<LiteralSlot>> plan_reuse_slots(const sql::LogicalPlan& plan,
                                                         std::string_view text,
                                                         std::span<const size_t> literal_at,
                                                         std::span<const std::string> literals);

// Writes `literals` into `plan` (a copy of the plan the slots were found in) through `slots`,
// and moves the plan's spans by the literals' changes in length. A parameter with a nonempty
// entry in `vectors` (empty, or one per literal) gives its vector slot those values as they are,
// the values its literal's text reads as, and moves no span: its text was never written, and
// spans are read only while planning, which a kept plan is past.
void fill_plan_literals(sql::LogicalPlan& plan, std::span<const LiteralSlot> slots,
                        std::span<const std::string> literals,
                        std::span<const std::vector<double>> vectors = {});

// The text size an entry's estimate counts for `text` spliced with `literals`: a vector literal
// as its element count, since the plan holds each element as one double, not as syntax nodes.
size_t kept_text_bytes(std::string_view text, std::span<const std::string> literals);

// The cache proper: bounded in entries and in (estimated) bytes, least recently used out
// first. Thread-safe; the lock is held only to find, copy out, insert or drop entries.
class StatementCache {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxBytes = size_t{4} << 20;

  // What every execution of an entry shares.
  struct Kept {
    // The statement as parsed from the first text; only its kind is read on a hit.
    std::vector<sql::ast::Statement> statements;
    // The plan's table references, for the statement's routing record.
    std::vector<sql::ResolvedReference> references;
    // Where that record was last written (under the cluster state's lock).
    mutable sql::RoutedMark routed;
  };
  // A plan that is a point read by a unique integer key (sql/executor/select/point_read.h):
  // run without the plan, its key taken from parameter `key_parameter` when there is one.
  struct Point {
    sql::PointRead read;
    std::optional<LiteralSlot> key_slot;
    bool key_negated = false;
  };
  // A plan that is a nearest-neighbour query its HNSW index answers
  // (sql/executor/query/knn.h): run without the plan, its query vector taken from parameter
  // `vector_parameter`, the only parameter of its text.
  struct Knn {
    sql::KeptKnn read;
    size_t vector_parameter = 0;
  };
  // A plan that is an INSERT ... VALUES, each value a literal or a minus over one, without ON
  // CONFLICT or RETURNING: run without a copy of the plan, the parameters' literals written into
  // a copy of its rows' expressions that the thread keeps between runs.
  struct Row {
    sql::LogicalPlan plan;
    std::vector<LiteralSlot> slots;
    // Where each slot's literal node is: its row and value (the node itself, or the operand of
    // the minus that is the value), so a fill goes straight to it.
    struct Place {
      uint32_t row = 0;
      uint32_t value = 0;
    };
    std::vector<Place> places;  // one per slot
    // The rows' values as evaluating them gives, when every value evaluates: a fill by bound
    // values writes each slot's value as its literal node would evaluate, `kinds` giving the
    // kind of value each slot's node holds.
    std::vector<std::vector<sql::SqlValue>> values;
    std::vector<sql::SqlValueKind> kinds;  // one per slot when `values` is set
  };
  // A plan that is an UPDATE or DELETE: run from the calling thread's copy of the plan, the
  // parameters' literals written into its literal nodes (their spans left as they are: they are
  // read only while planning), without a copy of the plan per run.
  struct Dml {
    sql::LogicalPlan plan;
    std::vector<LiteralSlot> slots;
    // Per slot of an UPDATE, the assignment whose whole value is its literal (or a minus over
    // it) and the kind of value that value evaluates to: a fill by a bound value of that kind
    // hands the executor the value instead of writing the literal's text. Empty otherwise.
    struct Assigned {
      std::optional<uint32_t> assignment;
      sql::SqlValueKind kind = sql::SqlValueKind::Null;
    };
    std::vector<Assigned> assigned;
  };
  struct Entry {
    std::shared_ptr<const Kept> kept;
    sql::LogicalPlan plan;
    std::vector<LiteralSlot> slots;
    std::shared_ptr<const Point> point;
    std::shared_ptr<const Row> row;
    std::shared_ptr<const Knn> knn;
    std::shared_ptr<const Dml> dml;
  };
  struct Hit {
    std::shared_ptr<const Kept> kept;
    sql::LogicalPlan plan;  // filled with the literals; left empty for a point read, a row or a
                            // KNN read
    uint64_t epoch = 0;
    std::shared_ptr<const Point> point;
    std::optional<int64_t> point_key;  // the point read's key (none: nothing can match)
    std::shared_ptr<const Row> row;
    // The rows' expressions with the literals written in, or (when every parameter in the rows
    // was bound as a value) `row_values`, the rows' values: the calling thread's, valid until
    // its next find.
    std::span<const std::vector<sql::TypedExpr>> row_exprs;
    std::span<const std::vector<sql::SqlValue>> row_values;
    std::shared_ptr<const Knn> knn;
    std::vector<float> knn_vector;  // the KNN read's query vector, as the plan's would be
    std::shared_ptr<const Dml> dml;
    // The UPDATE's or DELETE's plan with the literals written in: the calling thread's copy,
    // valid until its next find.
    const sql::LogicalPlan* dml_plan = nullptr;
    // The scratch row_exprs, row_values and dml_plan lie in, held in use while the hit lives: the
    // thread's, or one of the hit's own when the thread's was in use at the find.
    sql::KeptScratchUse scratch_use;
    std::unique_ptr<sql::KeptRowScratch> own_scratch;
  };
  struct Stats {
    size_t entries = 0;
    size_t bytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
  };

  // The current catalog epoch; an entry made from a plan planned after reading it is valid
  // until the next invalidate().
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // Drops every entry: the catalog (or anything else a plan depends on) changed.
  void invalidate();

  // The entry of `key` valid at the current epoch, its plan copied and filled with `literals`
  // and `vectors` (fill_plan_literals); with `point_reads`, an entry that is a point read gives
  // its key instead of a plan, with `rows`, an entry that is an INSERT of literals its rows, and
  // with `knn_reads` an entry that is a KNN read its query vector. A miss is counted unless
  // `count_miss` is false (a lookup the caller repeats on a miss).
  std::optional<Hit> find(std::string_view key, std::span<const ParamValue> params,
                          bool point_reads = false, bool count_miss = true,
                          std::span<const std::vector<double>> vectors = {}, bool rows = false,
                          bool knn_reads = false, bool dml_plans = false);
  // find into `hit` (a fresh Hit), without the hit moved out: false on a miss, `hit` untouched.
  bool find_into(Hit& hit, std::string_view key, std::span<const ParamValue> params,
                 bool point_reads, bool count_miss, std::span<const std::vector<double>> vectors,
                 bool rows, bool knn_reads, bool dml_plans);
  // find with literal texts.
  std::optional<Hit> find(std::string_view key, std::span<const std::string> literals,
                          bool point_reads = false, bool count_miss = true,
                          std::span<const std::vector<double>> vectors = {}, bool rows = false,
                          bool knn_reads = false);
  // Keeps `entry` under `key` when `epoch` is still current; evicts to stay within bounds.
  void insert(std::string key, Entry entry, uint64_t epoch, size_t text_bytes);

  Stats stats() const;

 private:
  struct Slot {
    Entry entry;
    uint64_t epoch = 0;
    size_t bytes = 0;
    std::list<std::string>::iterator age;
  };
  void drop_oldest_locked();

  mutable std::mutex mutex_;
  std::atomic<uint64_t> epoch_{0};
  // Looked up by a key's view, without a string made for it.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>> entries_;
  std::list<std::string> ages_;  // most recently used first
  size_t bytes_ = 0;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

// Sets `entry.point` when its plan is a point read over `catalog` and `overlay`, its key either
// a literal of the text or the literal of one slot.
void find_point_read(StatementCache::Entry& entry, const sql::SqlCatalog& catalog,
                     const sql::CatalogOverlay& overlay);
// Sets `entry.row` when its plan is an INSERT ... VALUES of literals (StatementCache::Row), and
// `entry.dml` when it is an UPDATE or DELETE.
void find_kept_row(StatementCache::Entry& entry);

// Sets `entry.knn` when its plan is a nearest-neighbour query that sql::keep_knn_query keeps over
// `catalog` and `overlay`, its only slot the query vector.
void find_knn_read(StatementCache::Entry& entry, const sql::SqlCatalog& catalog,
                   const sql::CatalogOverlay& overlay);

}  // namespace morvel::embedded
