// What INSERT and UPDATE look up about their target table that depends on the catalog alone
// (the table, its constraint checker, its indexes), kept per thread for the next statement under
// the same committed catalog version (SqlCatalog::version(), a stamp no other catalog state
// had). Only statements that see the committed catalog as it stands keep or use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sql/planner/planner_catalog.h"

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

}  // namespace morvel::sql
