// Reading the keys of a small range: an equality probe of an index mostly finds no key or one,
// and a search for the next key costs less than opening a scan.
#pragma once

#include <optional>
#include <utility>

#include "core/kv/kv_store.h"

namespace morvel {

// Calls `visit(ByteView key)` for the keys of [start, end) that `txn` sees, ascending, until it
// returns false. The first few keys are found by KvTransaction::first_key searches, the rest by
// one streamed scan from there; the reads and conflicts are those of a streamed scan of the
// range read up to where `visit` stopped. Errors: the store's.
template <class Visit>
CoreResult<void> visit_range_keys(KvTransaction& txn, ByteView start, ByteView end, Visit&& visit) {
  constexpr int kSearches = 4;
  Bytes from(start.begin(), start.end());
  for (int i = 0; i < kSearches; ++i) {
    std::optional<Bytes> key = MORVEL_TRY(txn.first_key(from, end));
    if (!key || !visit(ByteView(*key))) return {};
    from = std::move(*key);
    from.push_back(0);  // the smallest key above the one found
  }
  KvScanIterator scan = MORVEL_TRY(txn.scan_range_streaming(from, end));
  while (const auto pair = scan.next_view()) {
    if (!visit(pair->first)) break;
  }
  return scan.status();
}

}  // namespace morvel
