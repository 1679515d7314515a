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
  constexpr size_t kSearches = 4;
  Bytes from;
  bool going = true;
  auto take = [&](ByteView key) {
    going = visit(key);
    if (going) from.assign(key.begin(), key.end());
    return going;
  };
  const size_t found = MORVEL_TRY(txn.first_keys(start, end, kSearches, take));
  if (!going || found < kSearches) return {};
  from.push_back(0);  // the smallest key above the last one found
  KvScanIterator scan = MORVEL_TRY(txn.scan_range_streaming(from, end));
  while (const auto pair = scan.next_view()) {
    if (!visit(pair->first)) break;
  }
  return scan.status();
}

}  // namespace morvel
