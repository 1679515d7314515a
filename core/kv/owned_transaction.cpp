/*
 * Builds scan bounds and supplies the fallback behaviour of the transaction interface. The
 * optional fast paths answer nullopt, telling the caller to take the general route, while
 * write_view and drain do their work through the virtual calls an engine must implement.
 */
#include "core/kv/owned_transaction.h"

#include "core/kv/kv_scan_iterator.h"

namespace morvel {

ScanBounds ScanBounds::for_prefix(ByteView prefix) {
  // The prefix is itself the smallest key that starts with it, so it doubles as the start: "ab"
  // admits "ab" and "abz" but not "ac".
  Bytes p(prefix.begin(), prefix.end());
  return ScanBounds{p, p, std::nullopt};
}

ScanBounds ScanBounds::for_range(ByteView start, ByteView end) {
  return ScanBounds{Bytes(start.begin(), start.end()), std::nullopt, Bytes(end.begin(), end.end())};
}

ScanBounds ScanBounds::from(ByteView start) {
  return ScanBounds{Bytes(start.begin(), start.end()), std::nullopt, std::nullopt};
}

// Does not test start, so callers must seek there first. With bounds built by the functions above,
// an ascending walk may stop at the first refused key, as no later one fits.
bool ScanBounds::admits(ByteView key) const {
  if (end && compare_bytes(key, *end) >= 0) return false;
  if (prefix && !starts_with(key, *prefix)) return false;
  return true;
}

std::optional<CoreResult<KvScanIterator>> OwnedTransaction::open_plain_stream(ByteView, ByteView) {
  return std::nullopt;
}

CoreResult<void> OwnedTransaction::write_view(ByteView key, std::optional<ByteView> value) {
  // Only a missing value deletes; a present but empty one goes to put.
  if (!value) return delete_key(Bytes(key.begin(), key.end()));
  return put(Bytes(key.begin(), key.end()), Bytes(value->begin(), value->end()));
}

std::optional<CoreResult<std::optional<Bytes>>> OwnedTransaction::first_key(ByteView, ByteView) {
  // The outer nullopt means no such form; an empty range would be a result holding an inner
  // nullopt.
  return std::nullopt;
}

std::optional<CoreResult<size_t>> OwnedTransaction::first_keys(ByteView, ByteView, size_t, void*,
                                                               KeyVisit) {
  return std::nullopt;
}

std::optional<CoreResult<void>> OwnedTransaction::read_value(ByteView, void*, ValueVisit) {
  return std::nullopt;
}

std::optional<CoreResult<size_t>> OwnedTransaction::first_keys_or_claim(ByteView, ByteView, size_t,
                                                                        void*, KeyVisit,
                                                                        const RangeClaim&, bool&) {
  // Leaves `claimed` untouched, so it means something only when a result is returned.
  return std::nullopt;
}

std::optional<CoreResult<bool>> OwnedTransaction::put_if_absent(ByteView, ByteView, void*,
                                                                BeforeWrite) {
  return std::nullopt;
}

std::optional<CoreResult<void>> OwnedTransaction::get_ascending(
    std::span<const ByteView>, std::vector<std::optional<Bytes>>&) {
  return std::nullopt;
}

CoreResult<void> OwnedScanCursor::drain(std::vector<KvPair>& out) {
  while (true) {
    // An error returns from here; drain itself does not call close on either way out.
    auto next_pair = MORVEL_TRY(next());
    if (!next_pair) return {};
    out.push_back(std::move(*next_pair));
  }
}

}  // namespace morvel
