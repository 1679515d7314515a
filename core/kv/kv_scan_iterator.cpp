#include "core/kv/kv_scan_iterator.h"

#include "core/kv/memory_scan_iter.h"

namespace morvel {

KvScanIterator KvScanIterator::from_lsm_view(LsmScanView view) {
  KvScanIterator it;
  it.form_ = Lsm{std::move(view)};
  return it;
}

KvScanIterator KvScanIterator::from_pairs(std::vector<KvPair> pairs) {
  KvScanIterator it;
  it.form_ = Owned{std::move(pairs), 0};
  return it;
}

KvScanIterator::KvScanIterator(std::unique_ptr<MemoryScanIter> iter) : form_(std::move(iter)) {}
KvScanIterator::KvScanIterator(KvScanIterator&&) noexcept = default;
KvScanIterator& KvScanIterator::operator=(KvScanIterator&&) noexcept = default;
KvScanIterator::~KvScanIterator() = default;

std::optional<KvPair> KvScanIterator::next() {
  if (auto* lsm = std::get_if<Lsm>(&form_)) {
    while (!lsm->view.empty()) {
      auto node = lsm->view.extract(lsm->view.begin());
      if (node.mapped()) return KvPair{std::move(node.key()), std::move(*node.mapped())};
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
  return std::nullopt;
}

size_t KvScanIterator::skip(size_t n) {
  size_t done = 0;
  while (done < n && next()) ++done;
  return done;
}

std::optional<KvPair> KvScanIterator::nth(size_t n) {
  if (skip(n) < n) return std::nullopt;
  return next();
}

std::pair<size_t, std::optional<size_t>> KvScanIterator::size_hint() const {
  if (auto* lsm = std::get_if<Lsm>(&form_)) return {0, lsm->view.size()};
  if (auto* owned = std::get_if<Owned>(&form_)) {
    const size_t left = owned->pairs.size() - owned->pos;
    return {left, left};
  }
  if (auto* mem = std::get_if<std::unique_ptr<MemoryScanIter>>(&form_); mem && !*mem) {
    return {0, 0};
  }
  return {0, std::nullopt};
}

}  // namespace morvel
