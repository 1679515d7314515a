// Paged key search: finds the keys of an owned transaction's view that match a glob or a
// regular expression and returns them with their values one bounded page at a time, under a
// key budget and a byte budget, cancellable from another thread. Globs run on GlobMatcher
// (linear in the key, and it notices cancellation inside a long key); regular expressions on
// RE2, whose matching time is linear in the key length.
#pragma once

#include <string>

#include "core/core_error.h"
#include "core/kv/key_search_types.h"

namespace morvel {

class OwnedTransaction;

// Limits of a request.
inline constexpr uint64_t kKeySearchMaxPatternBytes = 4096;
inline constexpr uint64_t kKeySearchMaxLimit = 10000;
inline constexpr uint64_t kKeySearchMaxScanBudget = 1000000;
inline constexpr uint64_t kKeySearchMaxBytes = 104857600;

// One page of the search over `txn`'s scans. Checks the request (InvalidParameter naming the
// field), then scans from the glob's literal prefix or after `cursor`. Fails with
// KeySearchCancelled, SearchScanBudgetExceeded or SearchResponseSizeExceeded; errors of the
// scans pass through. The scan cursor is closed on every path.
CoreResult<KeySearchPage> search_keys(OwnedTransaction& txn, const KeySearchRequest& request,
                                      const SearchCancelFlag& cancel);

// The RE2 expression equivalent to a glob, and its literal prefix. `*` → any run of bytes (a
// run of stars → one), `?` → one byte, backslash escapes the next byte; every other byte
// matches itself. The search matches globs with GlobMatcher; this form states what it must
// agree with (Latin-1 encoding, full match).
struct GlobTranslation {
  std::string expression;
  Bytes literal_prefix;
};
CoreResult<GlobTranslation> translate_glob(std::string_view glob);

}  // namespace morvel
