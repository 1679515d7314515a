// What a thread keeps between statements: what INSERT and UPDATE look up about their target
// table that depends on the catalog alone (the table, its constraint checker, its indexes), for
// the next statement under the same committed catalog version (SqlCatalog::version(), a stamp no
// other catalog state had; only statements that see the committed catalog as it stands keep or
// use them), and a kept INSERT's rows of expressions as the statement cache last filled them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/catalog/catalog_metadata.h"
#include "sql/executor/dml/constraints.h"
#include "sql/executor/dml/dml_context.h"
#include "sql/executor/dml/update.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner_catalog.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// On by default; tests turn it off for a twin database that looks everything up every time.
// Process-wide.
void set_dml_targets_kept(bool keep);

// The committed catalog's version when a statement over `catalog` may keep or use records:
// keeping on and no catalog change pending in the transaction's overlay; none otherwise.
std::optional<uint64_t> kept_catalog_version(const PlannerCatalog& catalog);

// A thread's few records of one kind, each valid under the version it was filled at. A slot is
// marked in use while a statement runs with it, so a statement run from inside another (a
// foreign-key action, a trigger) never refills the record its caller holds.
template <class Record, size_t N>
class KeptRecords {
 public:
  struct Slot {
    uint64_t version = 0;  // 0: empty
    bool in_use = false;
    Record record;
  };

  // The slot kept under `version` whose record `matches`, with `fresh` false; else a slot not in
  // use, emptied (version 0), for the caller to fill and stamp, with `fresh` true; null when every
  // slot is in use.
  template <class Match>
  Slot* find(uint64_t version, Match&& matches, bool& fresh) {
    for (Slot& slot : slots_) {
      if (slot.version == version && !slot.in_use && matches(slot.record)) {
        fresh = false;
        return &slot;
      }
    }
    for (size_t i = 0; i < N; ++i) {
      Slot& candidate = slots_[(next_ + i) % N];
      if (candidate.in_use) continue;
      next_ = (next_ + i + 1) % N;
      candidate.version = 0;
      fresh = true;
      return &candidate;
    }
    return nullptr;
  }

 private:
  std::array<Slot, N> slots_;
  size_t next_ = 0;  // the slot a miss takes
};

// Marks a slot in use for as long as the statement runs.
template <class Slot>
class KeptSlotUse {
 public:
  explicit KeptSlotUse(Slot* slot) : slot_(slot) {
    if (slot_) slot_->in_use = true;
  }
  ~KeptSlotUse() {
    if (slot_) slot_->in_use = false;
  }
  KeptSlotUse(const KeptSlotUse&) = delete;
  KeptSlotUse& operator=(const KeptSlotUse&) = delete;

 private:
  Slot* slot_;
};

// What an INSERT looks up about its target for one list of columns. The table is the catalog
// view's entry, which outlives the statement.
struct InsertTarget {
  const TableMetadata* table = nullptr;
  std::vector<size_t> positions;  // of the listed columns
  std::vector<bool> listed;       // per column of the table
};

struct KeptInsertTarget {
  std::string table;
  std::vector<std::string> columns;
  InsertTarget target;
  TableIndexes indexes;
  std::optional<RowConstraintChecker> checker;
};

struct KeptUpdateTarget {
  std::string name;
  const TableMetadata* table = nullptr;  // the catalog's entry
  std::optional<RowConstraintChecker> checker;
  TableIndexes indexes;
  // The filter's index may narrow the rows read (no foreign-key chain back to the table).
  bool narrows = false;
  // Some table's foreign key may reference the table (SqlCatalog::tables_referencing lists one).
  bool referenced = true;
  // Per column, the index a probe of `column = integer` reads: the first unique B-tree index over
  // that column alone, the one the general probe chooses for such a filter.
  std::vector<const IndexMetadata*> key_index;
};

// A kept INSERT's rows of expressions with the literals last written in, and its rows of values
// with the bound values last written in, each with the cache entry it was copied from (held, so
// that a freed entry's address is never taken for it). `in_use` while a statement runs from it:
// a statement started meanwhile on the thread takes a scratch of its own.
struct KeptRowScratch {
  bool in_use = false;
  std::shared_ptr<const void> owner;
  std::vector<std::vector<TypedExpr>> rows;
  std::shared_ptr<const void> values_owner;
  std::vector<std::vector<SqlValue>> values;
  // A kept UPDATE's or DELETE's plan with the literals last written in, and its literal nodes in
  // the order the cache's slots count them.
  std::shared_ptr<const void> plan_owner;
  LogicalPlan plan;
  std::vector<TypedExpr*> plan_literals;
  // Per assignment of that plan when it is an UPDATE, whether the assignment takes the bound
  // value in `plan_values` (its literal's text then left unwritten): only the thread's own
  // scratch carries them, and only execute_update reads an assignment's value.
  std::vector<uint8_t> plan_bound;
  std::vector<SqlValue> plan_values;
  // A long text or vector was written in during the statement: its copies are dropped when the
  // statement ends instead of kept for the next, so the thread holds no long value between
  // statements (held memory no limit counts).
  bool holds_long = false;

  void drop_copies() {
    owner.reset();
    std::vector<std::vector<TypedExpr>>().swap(rows);
    values_owner.reset();
    std::vector<std::vector<SqlValue>>().swap(values);
    plan_owner.reset();
    plan = LogicalPlan();
    std::vector<TypedExpr*>().swap(plan_literals);
    std::vector<uint8_t>().swap(plan_bound);
    std::vector<SqlValue>().swap(plan_values);
    holds_long = false;
  }
};

// Marks a scratch in use for as long as it lives (or until moved from).
class KeptScratchUse {
 public:
  KeptScratchUse() = default;
  explicit KeptScratchUse(KeptRowScratch* scratch) : scratch_(scratch) { scratch_->in_use = true; }
  KeptScratchUse(KeptScratchUse&& other) noexcept : scratch_(std::exchange(other.scratch_, {})) {}
  KeptScratchUse& operator=(KeptScratchUse&& other) noexcept {
    if (this != &other) {
      release();
      scratch_ = std::exchange(other.scratch_, {});
    }
    return *this;
  }
  ~KeptScratchUse() { release(); }

 private:
  void release() {
    if (scratch_) {
      if (scratch_->holds_long) scratch_->drop_copies();
      scratch_->in_use = false;
    }
    scratch_ = nullptr;
  }
  KeptRowScratch* scratch_ = nullptr;
};

// A kept UPDATE's one row: its old and new values, their storage kept from statement to
// statement. In use while a statement runs with it; emptied when it ends, so no value (a long
// text) stays held, and its vectors given back when they grew past a narrow row's.
struct KeptUpdateRow {
  bool in_use = false;
  RowUpdate change;

  class Use {
   public:
    explicit Use(KeptUpdateRow& row) : row_(row) { row_.in_use = true; }
    ~Use() {
      release(row_.change.old_values);
      release(row_.change.new_values);
      row_.in_use = false;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    static void release(std::vector<SqlValue>& values) {
      constexpr size_t kKeptValues = 64;
      if (values.capacity() > kKeptValues) {
        std::vector<SqlValue>().swap(values);
      } else {
        values.clear();
      }
    }
    KeptUpdateRow& row_;
  };
};

struct ThreadKeptState {
  KeptRecords<KeptInsertTarget, 4> inserts;
  KeptRecords<KeptUpdateTarget, 4> updates;
  KeptRowScratch rows;
  std::vector<uint64_t> key_ids;  // a kept UPDATE's key probe's row ids
  KeptUpdateRow update_row;
};

// The calling thread's state, made at its first use (on the heap: the module's static TLS block
// is small). Not to be shared with other threads.
ThreadKeptState& thread_kept_state();

// The value bound to assignment `i` of `update` in place of its literal's text, when `update` is
// the plan of the thread's kept scratch and that assignment took one; null otherwise.
inline const SqlValue* kept_assigned_value(const ThreadKeptState& state,
                                           const LogicalPlan::Update& update, size_t i) {
  const KeptRowScratch& scratch = state.rows;
  if (i >= scratch.plan_bound.size() || !scratch.plan_bound[i] ||
      scratch.plan.as<LogicalPlan::Update>() != &update) {
    return nullptr;
  }
  return &scratch.plan_values[i];
}

}  // namespace morvel::sql
