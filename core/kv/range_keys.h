// Reading the keys of a small range: an equality probe of an index mostly finds no key or one,
// and a search for the next key costs less than opening a scan.
#pragma once

#include <optional>
#include <utility>

#include "core/kv/kv_store.h"

namespace morvel {

// visit_range_keys (below), and when the range holds no key the writes of `claim` (when given) in
// the same step (KvTransaction::first_keys_or_claim): `claimed` tells whether they were made.
template <class Visit>
CoreResult<void> visit_range_keys_or_claim(KvTransaction& txn, ByteView start, ByteView end,
                                           const OwnedTransaction::RangeClaim* claim, bool& claimed,
                                           Visit&& visit) {
  constexpr size_t kSearches = 4;
  Bytes from;
  bool going = true;
  auto take = [&](ByteView key) {
    going = visit(key);
    if (going) from.assign(key.begin(), key.end());
    return going;
  };
  claimed = false;
  const auto call = [](void* fn, ByteView key) { return (*static_cast<decltype(take)*>(fn))(key); };
  size_t found = 0;
  if (claim) {
    found =
        MORVEL_TRY(txn.first_keys_or_claim(start, end, kSearches, &take, call, *claim, claimed));
  } else {
    found = MORVEL_TRY(txn.first_keys(start, end, kSearches, &take, call));
  }
  if (!going || found < kSearches) return {};
  from.push_back(0);  // the smallest key above the last one found
  KvScanIterator scan = MORVEL_TRY(txn.scan_range_streaming(from, end));
  while (const auto pair = scan.next_view()) {
    if (!visit(pair->first)) break;
  }
  return scan.status();
}

// Calls `visit(ByteView key)` for the keys of [start, end) that `txn` sees, ascending, until it
// returns false. The first few keys are found by KvTransaction::first_key searches, the rest by
// one streamed scan from there; the reads and conflicts are those of a streamed scan of the
// range read up to where `visit` stopped. Errors: the store's.
template <class Visit>
CoreResult<void> visit_range_keys(KvTransaction& txn, ByteView start, ByteView end, Visit&& visit) {
  bool claimed = false;
  return visit_range_keys_or_claim(txn, start, end, nullptr, claimed, visit);
}

}  // namespace morvel
