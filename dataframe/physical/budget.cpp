/*
 * Keeps the running totals of bytes and in-flight batches behind one mutex and turns each request
 * into a reservation or a limit error. A BudgetReservation remembers its share and hands it back
 * through ResourceBudget::release when it is destroyed, shrunk or assigned over. The check and the
 * update of a request happen under one lock, so two threads can't both take the last free bytes.
 */
#include "dataframe/physical/budget.h"

namespace morvel::dataframe {

ResourceBudget::ResourceBudget(uint64_t byte_limit, uint64_t batch_limit)
    : state_(std::make_shared<Mutex<Counters>>(LockMessage{"resource budget mutex poisoned"})),
      byte_limit_(byte_limit),
      batch_limit_(batch_limit) {}

DataFrameError ResourceBudget::limit_error(ResourceScope scope, uint64_t bytes,
                                           uint64_t batches) const {
  return DataFrameErrorKinds::ResourceLimit{byte_limit_, bytes, batch_limit_, batches, scope};
}

DfResult<BudgetReservation> ResourceBudget::try_reserve(ResourceScope scope, uint64_t bytes,
                                                        uint64_t batches) const {
  uint64_t total_bytes = 0;
  uint64_t total_batches = 0;
  {
    auto g = lock();
    // With a limit of 100 bytes and 60 in use, a request for 40 is granted and one for 41 is
    // refused, reporting 101. Both totals must pass before either counter changes.
    total_bytes = sat_add(g->bytes, bytes);
    total_batches = sat_add(g->batches, batches);
    if (total_bytes <= byte_limit_ && total_batches <= batch_limit_) {
      g->bytes = total_bytes;
      g->batches = total_batches;
      if (total_bytes > g->peak) g->peak = total_bytes;
      return BudgetReservation(*this, bytes, batches);
    }
  }
  return unexpected(limit_error(scope, total_bytes, total_batches));
}

void ResourceBudget::release(uint64_t bytes, uint64_t batches) const {
  auto g = lock();
  g->bytes = g->bytes >= bytes ? g->bytes - bytes : 0;
  g->batches = g->batches >= batches ? g->batches - batches : 0;
}

std::pair<uint64_t, uint64_t> ResourceBudget::usage() const {
  auto g = lock();
  return {g->bytes, g->batches};
}

uint64_t ResourceBudget::peak_bytes() const { return lock()->peak; }

DfResult<void> ResourceBudget::reserve_batch(BudgetReservation& reservation) const {
  // A reservation that already counts a batch succeeds unchanged, so repeated calls count it once.
  if (reservation.released() || reservation.batches_ != 0) return {};
  uint64_t bytes = 0;
  uint64_t total = 0;
  {
    auto g = lock();
    total = sat_add(g->batches, 1);
    bytes = g->bytes;
    if (total <= batch_limit_) {
      g->batches = total;
      reservation.batches_ = 1;
      return {};
    }
  }
  return unexpected(limit_error(ResourceScope::Output, bytes, total));
}

BudgetReservation& BudgetReservation::operator=(BudgetReservation&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::move(o.budget_);
    // A moved-from optional stays engaged, so without this reset the source's destructor would
    // give the same amounts back again.
    o.budget_.reset();
    bytes_ = o.bytes_;
    batches_ = o.batches_;
    o.bytes_ = 0;
    o.batches_ = 0;
  }
  return *this;
}

void BudgetReservation::release() {
  if (!budget_) return;
  budget_->release(bytes_, batches_);
  budget_.reset();
}

void BudgetReservation::shrink_to(uint64_t bytes) {
  // Shrinking 100 to 30 gives back 70; a request to grow is ignored.
  if (!budget_ || bytes >= bytes_) return;
  budget_->release(bytes_ - bytes, 0);
  bytes_ = bytes;
}

}  // namespace morvel::dataframe
