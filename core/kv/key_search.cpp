/*
 * Answers one page of a key search: the request's limits are checked, the pattern is compiled, a
 * scan cursor is opened on the transaction, and entries are tested one by one until the page
 * fills, the keys run out or a limit fails the call. search_keys fixes that order and the
 * OwnedTransaction entry points lead into it. Nothing is kept between pages; a later page resumes
 * from the key carried in the request. translate_glob stands apart from this path and only builds
 * the expression form of a glob.
 */
#include "core/kv/key_search.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <limits>
#include <memory>
#include <optional>

#include "core/kv/glob_matcher.h"
#include "core/kv/owned_transaction.h"

namespace morvel {
namespace {

// Stays at the maximum instead of wrapping, so a huge total still compares above max_bytes. With a
// three below the maximum and b = 5, kMax - a is 3, so the result is kMax.
uint64_t sat_add(uint64_t a, uint64_t b) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

CoreError bad(const char* param, std::string reason) {
  return CoreError::InvalidParameter{param, std::move(reason)};
}

CoreResult<void> check_request(const KeySearchRequest& r) {
  if (r.pattern.size() > kKeySearchMaxPatternBytes) {
    return unexpected(
        bad("pattern", fmt::format("must be at most {} bytes", kKeySearchMaxPatternBytes)));
  }
  auto range = [](const char* name, uint64_t v, uint64_t max) -> CoreResult<void> {
    if (v < 1 || v > max)
      return unexpected(bad(name, fmt::format("must be between 1 and {}", max)));
    return {};
  };
  MORVEL_TRY_VOID(range("limit", r.limit, kKeySearchMaxLimit));
  MORVEL_TRY_VOID(range("scan_budget", r.scan_budget, kKeySearchMaxScanBudget));
  MORVEL_TRY_VOID(range("max_bytes", r.max_bytes, kKeySearchMaxBytes));
  return {};
}

// A glob runs on the glob matcher (linear in the key, stoppable inside a long key); a regular
// expression on RE2.
struct Compiled {
  std::optional<GlobMatcher> glob;
  std::unique_ptr<RE2> regex;
  Bytes literal_prefix;
};

// For a regular expression literal_prefix stays empty, so the first page scans from an empty
// prefix and run_page never stops on a prefix mismatch.
CoreResult<Compiled> compile(const KeySearchRequest& r) {
  Compiled c;
  if (r.kind == KeySearchKind::Glob) {
    c.glob = MORVEL_TRY(GlobMatcher::compile(r.pattern));
    c.literal_prefix = c.glob->literal_prefix();
    return c;
  }
  RE2::Options options;
  options.set_log_errors(false);
  c.regex = std::make_unique<RE2>(r.pattern, options);
  if (!c.regex->ok()) return unexpected(bad("pattern", c.regex->error()));
  return c;
}

// Closes the cursor on every path; a close error replaces only a successful result.
CoreResult<KeySearchPage> finish(OwnedScanCursor& cursor, CoreResult<KeySearchPage> result) {
  auto closed = cursor.close();
  if (result && !closed) return unexpected(std::move(closed).error());
  return result;
}

CoreResult<KeySearchPage> run_page(OwnedScanCursor& cursor, const KeySearchRequest& r,
                                   const Compiled& c, const SearchCancelFlag& cancel) {
  KeySearchPage page;
  page.entries.reserve(static_cast<size_t>(std::min<uint64_t>(r.limit, 1024)));
  uint64_t examined = 0, examined_bytes = 0, page_bytes = 0;
  while (true) {
    if (cancel.is_cancelled()) return unexpected(CoreError::KeySearchCancelled{});
    // Tested before the cursor is asked for more: with a budget of 3 and exactly three keys that
    // do not fill the page, the search fails here rather than finding the end.
    if (examined == r.scan_budget) {
      return unexpected(CoreError::SearchScanBudgetExceeded{r.scan_budget});
    }
    auto next = MORVEL_TRY(cursor.next_entry());
    if (!next) break;
    auto& [key, value] = *next;
    // A resumed page is opened with scan_from, which has no upper bound, so this ends it at the
    // first key outside the prefix; keys ascend, so none further on can match.
    if (!c.literal_prefix.empty() && !starts_with(key, c.literal_prefix)) break;
    ++examined;
    examined_bytes = sat_add(examined_bytes, key.size());
    // An entry without a value is never returned, yet it spends key budget and byte budget, which
    // bounds the walk over a long run of them.
    if (!value) {
      if (examined_bytes > r.max_bytes) {
        return unexpected(CoreError::SearchResponseSizeExceeded{r.max_bytes, examined_bytes});
      }
      continue;
    }
    examined_bytes = sat_add(examined_bytes, value->size());
    if (examined_bytes > r.max_bytes) {
      return unexpected(CoreError::SearchResponseSizeExceeded{r.max_bytes, examined_bytes});
    }
    if (c.glob) {
      const auto outcome = c.glob->match(key, cancel);
      if (outcome == GlobMatcher::Outcome::Cancelled) {
        return unexpected(CoreError::KeySearchCancelled{});
      }
      if (outcome == GlobMatcher::Outcome::NoMatch) continue;
    } else if (!RE2::PartialMatch(as_string_view(key), *c.regex)) {
      continue;
    }
    page_bytes = sat_add(page_bytes, sat_add(key.size(), value->size()));
    const bool fills = page.entries.size() + 1 == r.limit;
    // A full page returns its last key twice, in the entry and as next_cursor. With limit 1, a
    // 3-byte key and a 5-byte value, page_bytes is 8 but 11 bytes are required.
    const uint64_t required = fills ? sat_add(page_bytes, key.size()) : page_bytes;
    if (required > r.max_bytes) {
      return unexpected(CoreError::SearchResponseSizeExceeded{r.max_bytes, required});
    }
    page.entries.emplace_back(std::move(key), std::move(*value));
    if (fills) {
      // Read back from the stored entry because key has been moved from. It is set without looking
      // further, so the following page may turn out empty.
      page.next_cursor = page.entries.back().first;
      break;
    }
  }
  page.scanned_keys = examined;
  return page;
}

}  // namespace

CoreResult<GlobTranslation> translate_glob(std::string_view glob) {
  GlobTranslation t;
  t.expression = "^(?:";
  bool escape = false;
  bool in_prefix = true;
  bool after_star = false;
  for (unsigned char b : glob) {
    const bool star = !escape && b == '*';
    if (star) {
      // A run of stars matches what one star matches.
      if (!after_star) t.expression += "(?s:.*)";
      in_prefix = false;
    } else if (!escape && b == '?') {
      t.expression += "(?s:.)";
      in_prefix = false;
    } else if (!escape && b == '\\') {
      escape = true;
    } else {
      escape = false;
      // Hex escapes keep bytes such as `.` or `(` from acting as operators: the glob `a*?` becomes
      // `^(?:\x61(?s:.*)(?s:.))$` with the literal prefix `a`.
      t.expression += fmt::format("\\x{:02X}", b);
      if (in_prefix) t.literal_prefix.push_back(b);
    }
    after_star = star;
  }
  if (escape) return unexpected(bad("pattern", "glob ends with an escape byte"));
  t.expression += ")$";
  return t;
}

CoreResult<KeySearchPage> search_keys(OwnedTransaction& txn, const KeySearchRequest& request,
                                      const SearchCancelFlag& cancel) {
  MORVEL_TRY_VOID(check_request(request));
  Compiled compiled = MORVEL_TRY(compile(request));
  std::unique_ptr<OwnedScanCursor> cursor;
  if (request.cursor) {
    Bytes after = *request.cursor;
    after.push_back(0);  // the smallest key after the cursor
    cursor = MORVEL_TRY(txn.scan_from(after));
  } else {
    cursor = MORVEL_TRY(txn.scan_prefix(compiled.literal_prefix));
  }
  return finish(*cursor, run_page(*cursor, request, compiled, cancel));
}

CoreResult<KeySearchPage> OwnedTransaction::search(const KeySearchRequest& request) {
  return search_with_cancel(request, SearchCancelFlag{});
}

CoreResult<KeySearchPage> OwnedTransaction::search_with_cancel(const KeySearchRequest& request,
                                                               const SearchCancelFlag& cancel) {
  return search_keys(*this, request, cancel);
}

}  // namespace morvel
