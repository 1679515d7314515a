// The k-way merge of a sort's runs (sort_run_file.h). The caller decodes each record into its
// own head type and orders heads by key; ties go to the lower run number. Runs are stable sorts
// of consecutive stretches of the input numbered in input order, so the merged output is a stable
// sort of the whole input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/core_error.h"
#include "core/sql/spill/sort_run_file.h"

namespace morvel::spill {

// Holds one decoded head per run, in a slot of its own that every record of the run is decoded
// into (so a head may keep buffers from record to record), and the run files (removed when the
// merge goes, on every outcome). Not thread-safe.
template <class Head, class Compare = std::function<int(const Head&, const Head&)>>
class RunMerge {
 public:
  // A record into its run's head (the record's buffers may be swapped with the head's); an
  // error ends the merge with it.
  using Decode = std::function<Result<void, CoreError>(SortRunRecord&, Head&)>;

  // Opens every run in `paths` (in the order written) and reads its first record. `compare`:
  // key order of two heads, negative, zero or positive. On failure every run file of the list
  // is removed, those not yet opened included.
  static Result<RunMerge, CoreError> open(std::vector<std::filesystem::path> paths, Decode decode,
                                          Compare compare) {
    RunMerge m(std::move(decode), std::move(compare));
    m.readers_.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      auto reader = SortRunReader::open(paths[i]);
      if (!reader) {
        for (size_t j = i + 1; j < paths.size(); ++j) {
          std::error_code ec;
          std::filesystem::remove(paths[j], ec);
        }
        return unexpected(std::move(reader.error()));
      }
      m.readers_.push_back(std::move(*reader));
    }
    // Readers own their files from here: a failed first read drops them all with `m`.
    m.heads_.resize(m.readers_.size());
    for (size_t i = 0; i < m.readers_.size(); ++i) {
      const bool more = MORVEL_TRY(m.read(i));
      if (more) m.heap_.push_back(static_cast<uint32_t>(i));
    }
    for (size_t i = m.heap_.size() / 2; i-- > 0;) m.sift_down(i);
    return m;
  }

  RunMerge(RunMerge&&) noexcept = default;
  RunMerge& operator=(RunMerge&&) noexcept = default;

  // The least head, none at the end; valid until pop().
  Head* top() { return heap_.empty() ? nullptr : &heads_[heap_[0]]; }
  // Moves past the top head, reading the next record of its run.
  Result<void, CoreError> pop() {
    if (heap_.empty()) return {};
    const bool more = MORVEL_TRY(read(heap_[0]));
    if (!more) {
      heap_[0] = heap_.back();
      heap_.pop_back();
    }
    if (!heap_.empty()) sift_down(0);
    return {};
  }

  size_t run_count() const { return readers_.size(); }

 private:
  RunMerge(Decode decode, Compare compare)
      : decode_(std::move(decode)), compare_(std::move(compare)) {}

  // Run a's head comes out before run b's.
  bool before(uint32_t a, uint32_t b) const {
    const int c = compare_(heads_[a], heads_[b]);
    return c != 0 ? c < 0 : a < b;
  }

  void sift_down(size_t at) {
    const size_t n = heap_.size();
    const uint32_t run = heap_[at];
    for (;;) {
      size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], run)) break;
      heap_[at] = heap_[child];
      at = child;
    }
    heap_[at] = run;
  }

  // The next record of `run` into its head; false at the end of the run.
  Result<bool, CoreError> read(size_t run) {
    const bool more = MORVEL_TRY(readers_[run].next(record_));
    if (!more) return false;
    MORVEL_TRY_VOID(decode_(record_, heads_[run]));
    return true;
  }

  Decode decode_;
  Compare compare_;
  std::vector<SortRunReader> readers_;
  std::vector<Head> heads_;     // by run number
  std::vector<uint32_t> heap_;  // the runs that have a head, the least first
  SortRunRecord record_;
};

}  // namespace morvel::spill
