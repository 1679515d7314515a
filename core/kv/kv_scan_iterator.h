// KvScanIterator: the single-pass iterator that KvTransaction::scan_prefix and scan_range
// return. It yields (key, value) pairs in ascending key order, never a deleted key, and never
// fails once opened, except the streamed form, which reports a read failure through status().
// Four forms: a merge view built whole (LSM), a streaming merge over the in-memory store, a
// list collected from an owned transaction's cursor, and a stream an engine reads step by step.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/core_error.h"
#include "core/kv/txn_types.h"

namespace morvel {

class MemoryScanIter;

// A source that an engine streams a scan from (the LSM store's scans that read their sources
// step by step). Unlike the other forms it can fail while consumed: a failure ends the
// stream and is kept for status().
class KvScanStream {
 public:
  virtual ~KvScanStream() = default;
  // The next pair, viewing bytes that stay valid until the next call; nothing at the end or
  // once failed (and ever after).
  virtual std::optional<std::pair<ByteView, ByteView>> next_view() = 0;
  // The next pairs as a run (one or more; empty at the end or once failed), viewing bytes that
  // stay valid until the next call of either: the pairs of repeated next_view calls. By
  // default one next_view.
  virtual std::span<const std::pair<ByteView, ByteView>> next_views() {
    const auto p = next_view();
    if (!p) return {};
    one_ = *p;
    return {&one_, 1};
  }
  // The failure that ended the stream, if any.
  virtual CoreResult<void> status() const = 0;

 private:
  std::pair<ByteView, ByteView> one_;  // the run of one next_views hands out
};

// Key → optional value (absent = the newest visible version is a deletion), built by an LSM scan:
// strictly ascending keys, one entry per key. Built whole by merging sorted sources, so a sorted
// list serves where a tree would cost a node per key.
using LsmScanView = std::vector<std::pair<Bytes, std::optional<Bytes>>>;

class KvScanIterator {
 public:
  // The LSM form: hands the view out from the front, passing over deletions.
  static KvScanIterator from_lsm_view(LsmScanView view);
  // The owned form: hands out the collected pairs in order.
  static KvScanIterator from_pairs(std::vector<KvPair> pairs);
  // The memory form (built by MemoryTransaction's scans).
  explicit KvScanIterator(std::unique_ptr<MemoryScanIter> iter);
  // The streamed form.
  static KvScanIterator from_stream(std::unique_ptr<KvScanStream> stream);

  KvScanIterator(KvScanIterator&&) noexcept;
  KvScanIterator& operator=(KvScanIterator&&) noexcept;
  ~KvScanIterator();

  // Next pair, or nothing at the end (and ever after).
  std::optional<KvPair> next();
  // As next, without copying: views of the pair that stay valid until the next call on this
  // iterator (and, for a memory scan, while its transaction writes nothing).
  std::optional<std::pair<ByteView, ByteView>> next_view();
  // As next_view, a run of the next pairs at once (one or more; empty at the end), so that a
  // caller takes each without a call: the views stay valid until the next call on this
  // iterator. A memory scan hands out what it gathered in one walk; the other forms one pair.
  std::span<const std::pair<ByteView, ByteView>> next_views();
  // Passes over up to n pairs; returns how many were passed over.
  size_t skip(size_t n);
  // The pair after passing over n pairs (nth(0) == next()).
  std::optional<KvPair> nth(size_t n);
  // Lower and upper bound of the pairs left (upper absent = unknown).
  std::pair<size_t, std::optional<size_t>> size_hint() const;
  // Why a streamed scan ended early (a table read failed); success for every other form, and
  // for a streamed one that reached its end. A caller of a streamed scan checks it at the end.
  CoreResult<void> status() const;

 private:
  struct Lsm {
    LsmScanView view;
    size_t pos = 0;
  };
  struct Owned {
    std::vector<KvPair> pairs;
    size_t pos = 0;
  };
  KvScanIterator() = default;
  // The run of one that next_views hands out: boxed, so that a run stays where it is when the
  // iterator moves.
  std::unique_ptr<std::pair<ByteView, ByteView>> one_;
  std::variant<std::monostate, Lsm, std::unique_ptr<MemoryScanIter>, Owned,
               std::unique_ptr<KvScanStream>>
      form_;
};

}  // namespace morvel
