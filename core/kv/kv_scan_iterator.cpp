/*
 * Gives one single-pass interface over several sources of sorted pairs: a prebuilt LSM view, a
 * memory scan, a collected list or an engine's stream. The variant form_ records which one is
 * held, and each call tests it and advances that source's own position. next, next_view and
 * next_views therefore share one position and may be mixed, each pair being handed out once. An
 * iterator holding no source behaves as one at its end.
 */
#include "core/kv/kv_scan_iterator.h"

#include "core/kv/memory_scan_iter.h"

namespace morvel {

KvScanIterator KvScanIterator::from_lsm_view(LsmScanView view) {
  KvScanIterator it;
  it.form_ = Lsm{std::move(view), 0};
  return it;
}

KvScanIterator KvScanIterator::from_pairs(std::vector<KvPair> pairs) {
  KvScanIterator it;
  it.form_ = Owned{std::move(pairs), 0};
  return it;
}

KvScanIterator KvScanIterator::from_stream(std::unique_ptr<KvScanStream> stream) {
  KvScanIterator it;
  it.form_ = std::move(stream);
  return it;
}

// The constructor, moves and destructor are defined here, where MemoryScanIter is a complete type;
// the header only declares it, and unique_ptr needs the full type to destroy it.
KvScanIterator::KvScanIterator(std::unique_ptr<MemoryScanIter> iter) : form_(std::move(iter)) {}
KvScanIterator::KvScanIterator(KvScanIterator&&) noexcept = default;
KvScanIterator& KvScanIterator::operator=(KvScanIterator&&) noexcept = default;
KvScanIterator::~KvScanIterator() = default;

std::optional<KvPair> KvScanIterator::next() {
  if (auto* lsm = std::get_if<Lsm>(&form_)) {
    while (lsm->pos < lsm->view.size()) {
      // The position moves on even for a deletion: a view of a, deleted b, c yields a and then c,
      // leaving pos at 3. The bytes are moved out, so an entry is not readable again.
      auto& [key, value] = lsm->view[lsm->pos++];
      if (value) return KvPair{std::move(key), std::move(*value)};
    }
    return std::nullopt;
  }
  if (auto* mem = std::get_if<std::unique_ptr<MemoryScanIter>>(&form_)) {
    if (!*mem) return std::nullopt;
    auto p = (*mem)->next();
    // Release the committed read lock as soon as the end is reached.
    if (!p) mem->reset();
    return p;
  }
  if (auto* owned = std::get_if<Owned>(&form_)) {
    if (owned->pos >= owned->pairs.size()) return std::nullopt;
    return std::move(owned->pairs[owned->pos++]);
  }
  if (auto* stream = std::get_if<std::unique_ptr<KvScanStream>>(&form_)) {
    auto p = (*stream)->next_view();
    if (!p) return std::nullopt;
    // The stream's views last only until its next call, so the pair is copied to let the caller
    // keep it.
    return KvPair{Bytes(p->first.begin(), p->first.end()),
                  Bytes(p->second.begin(), p->second.end())};
  }
  return std::nullopt;
}

std::optional<std::pair<ByteView, ByteView>> KvScanIterator::next_view() {
  using View = std::pair<ByteView, ByteView>;
  if (auto* mem = std::get_if<std::unique_ptr<MemoryScanIter>>(&form_)) {
    if (!*mem) return std::nullopt;
    auto p = (*mem)->next_view();
    // The end releases the committed read lock at once; nothing is viewed then.
    if (!p) mem->reset();
    return p;
  }
  if (auto* lsm = std::get_if<Lsm>(&form_)) {
    while (lsm->pos < lsm->view.size()) {
      const auto& [key, value] = lsm->view[lsm->pos++];
      if (value) return View(key, *value);
    }
    return std::nullopt;
  }
  if (auto* owned = std::get_if<Owned>(&form_)) {
    if (owned->pos >= owned->pairs.size()) return std::nullopt;
    const KvPair& p = owned->pairs[owned->pos++];
    return View(p.first, p.second);
  }
  if (auto* stream = std::get_if<std::unique_ptr<KvScanStream>>(&form_)) {
    return (*stream)->next_view();
  }
  return std::nullopt;
}

std::span<const std::pair<ByteView, ByteView>> KvScanIterator::next_views() {
  // An empty run falls through to next_view, which either returns a single pair or finds the end
  // and releases the memory scan.
  if (auto* mem = std::get_if<std::unique_ptr<MemoryScanIter>>(&form_); mem && *mem) {
    const auto run = (*mem)->take_run();
    if (!run.empty()) return run;
  }
  if (auto* stream = std::get_if<std::unique_ptr<KvScanStream>>(&form_)) {
    return (*stream)->next_views();
  }
  const auto p = next_view();
  if (!p) return {};
  if (!one_) one_ = std::make_unique<std::pair<ByteView, ByteView>>();
  *one_ = *p;
  return {one_.get(), 1};
}

size_t KvScanIterator::skip(size_t n) {
  size_t done = 0;
  while (done < n && next()) ++done;
  return done;
}

std::optional<KvPair> KvScanIterator::nth(size_t n) {
  // Coming up short means the source has ended, so there is no pair to return.
  if (skip(n) < n) return std::nullopt;
  return next();
}

std::pair<size_t, std::optional<size_t>> KvScanIterator::size_hint() const {
  // The lower bound is 0 because the entries left may all be deletions; the upper bound counts
  // them as if they were all live.
  if (auto* lsm = std::get_if<Lsm>(&form_)) return {0, lsm->view.size() - lsm->pos};
  if (auto* owned = std::get_if<Owned>(&form_)) {
    const size_t left = owned->pairs.size() - owned->pos;
    return {left, left};
  }
  // A released memory scan has reached its end, so its count is known exactly; an open one gives
  // no upper bound.
  if (auto* mem = std::get_if<std::unique_ptr<MemoryScanIter>>(&form_); mem && !*mem) {
    return {0, 0};
  }
  return {0, std::nullopt};
}

CoreResult<void> KvScanIterator::status() const {
  if (auto* stream = std::get_if<std::unique_ptr<KvScanStream>>(&form_)) return (*stream)->status();
  return {};
}

}  // namespace morvel
