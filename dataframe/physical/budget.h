// ResourceBudget: the accountant of one bounded stream. Sources and operators ask it for bytes
// and in-flight batches before they allocate; a request is granted at once as a
// BudgetReservation or refused at once with ResourceLimit, never waited for. Copies of a handle
// share one state; a reservation gives its amounts back exactly once, however it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/poison_lock.h"
#include "dataframe/error.h"

namespace morvel::dataframe {

class BudgetReservation;

// Additions saturate at the largest 64-bit value instead of wrapping.
inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

class ResourceBudget {
 public:
  ResourceBudget(uint64_t byte_limit, uint64_t batch_limit);

  // A reservation of exactly `bytes` and `batches`, or ResourceLimit in `scope` reporting both
  // totals (counters unchanged). Totals equal to a limit are granted.
  DfResult<BudgetReservation> try_reserve(ResourceScope scope, uint64_t bytes,
                                          uint64_t batches) const;
  // Subtracts, stopping at 0. The holder lowers its reservation's amounts to match.
  void release(uint64_t bytes, uint64_t batches) const;
  // (reserved bytes, in-flight batches), read together.
  std::pair<uint64_t, uint64_t> usage() const;
  // The most bytes ever reserved at once.
  uint64_t peak_bytes() const;
  // Makes a live reservation without a batch count as one in-flight batch (scope output).
  DfResult<void> reserve_batch(BudgetReservation& reservation) const;

  uint64_t byte_limit() const { return byte_limit_; }
  uint64_t batch_limit() const { return batch_limit_; }

 private:
  struct Counters {
    uint64_t bytes = 0;
    uint64_t batches = 0;
    uint64_t peak = 0;
  };
  Mutex<Counters>::Guard lock() const { return state_->lock_or_throw(); }
  DataFrameError limit_error(ResourceScope scope, uint64_t bytes, uint64_t batches) const;

  std::shared_ptr<Mutex<Counters>> state_;
  uint64_t byte_limit_;
  uint64_t batch_limit_;
};

class BudgetReservation {
 public:
  BudgetReservation() = default;  // holds nothing, already released
  BudgetReservation(BudgetReservation&& o) noexcept { *this = std::move(o); }
  BudgetReservation& operator=(BudgetReservation&& o) noexcept;
  BudgetReservation(const BudgetReservation&) = delete;
  BudgetReservation& operator=(const BudgetReservation&) = delete;
  ~BudgetReservation() { release(); }

  // Gives the amounts back once and drops the budget handle.
  void release();
  // Gives back `bytes` of this reservation (at most what it holds) and keeps the rest.
  void shrink_to(uint64_t bytes);

  uint64_t bytes() const { return bytes_; }
  uint64_t batches() const { return batches_; }
  bool released() const { return !budget_; }

 private:
  friend class ResourceBudget;
  BudgetReservation(ResourceBudget budget, uint64_t bytes, uint64_t batches)
      : budget_(std::move(budget)), bytes_(bytes), batches_(batches) {}
  std::optional<ResourceBudget> budget_;
  uint64_t bytes_ = 0;
  uint64_t batches_ = 0;
};

}  // namespace morvel::dataframe
