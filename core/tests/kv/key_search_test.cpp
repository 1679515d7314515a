#include "core/kv/key_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <thread>

#include "common/testing/child_process.h"
#include "core/kv/glob_matcher.h"
#include "core/tests/kv/kv_test_util.h"

namespace morvel {
namespace {

using namespace kvtest;

KeySearchRequest glob(std::string pattern, uint64_t limit = 100) {
  KeySearchRequest r;
  r.kind = KeySearchKind::Glob;
  r.pattern = std::move(pattern);
  r.limit = limit;
  return r;
}

std::string keys(const KeySearchPage& p) {
  std::string out;
  for (size_t i = 0; i < p.entries.size(); ++i)
    out += (i ? "," : "") + to_string(p.entries[i].first);
  return out;
}

class KeySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(store, {{"", "e"},
                 {"a", "1"},
                 {"ab", "2"},
                 {"a*b", "3"},
                 {"a\nb", "4"},
                 {"abc", "5"},
                 {"b\\", "6"},
                 {"bx", "7"}});
    txn = std::move(*store.begin_owned_transaction(TxnMode::ReadOnly));
  }
  std::string search(const KeySearchRequest& r) {
    auto p = txn->search(r);
    return p ? keys(*p) : "error: " + p.error().message();
  }
  KvStore store = KvStore::in_memory();
  std::unique_ptr<OwnedTransaction> txn;
};

TEST_F(KeySearch, glob_semantics) {
  struct Case {
    std::string pattern, expected;
  } cases[] = {
      {"*", ",a,a\nb,a*b,ab,abc,b\\,bx"},
      {"", ""},  // only the empty key (shown as an empty name)
      {"a?b", "a\nb,a*b"},
      {"a\\*b", "a*b"},
      {"a*", "a,a\nb,a*b,ab,abc"},
      {"*\\\\", "b\\"},
      {"?", "a"},
      {"ab?", "abc"},
      {"zz*", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(search(glob(c.pattern)), c.expected) << c.pattern;
  auto empty_only = txn->search(glob(""));
  ASSERT_TRUE(empty_only);
  EXPECT_EQ(empty_only->entries.size(), 1u);
}

TEST_F(KeySearch, regex_matches_anywhere) {
  KeySearchRequest r;
  r.kind = KeySearchKind::Regex;
  r.pattern = "b$";
  EXPECT_EQ(search(r), "a\nb,a*b,ab");
  r.pattern = "(";
  EXPECT_EQ(search(r).rfind("error: invalid parameter pattern: ", 0), 0u);
}

TEST(GlobTranslation, literal_prefix_and_expression) {
  auto t = *translate_glob("a\\*b?c");
  EXPECT_EQ(t.literal_prefix, b("a*b"));
  EXPECT_EQ(t.expression, "^(?:\\x61\\x2A\\x62(?s:.)\\x63)$");
  EXPECT_EQ(translate_glob("abc")->literal_prefix, b("abc"));
  EXPECT_EQ(translate_glob("a***\\**b")->expression,
            "^(?:\\x61(?s:.*)\\x2A(?s:.*)\\x62)$");  // runs of stars become one
  EXPECT_EQ(err(translate_glob("ab\\")),
            "invalid parameter pattern: glob ends with an escape byte");
}

TEST_F(KeySearch, request_limits) {
  struct Case {
    std::string name;
    KeySearchRequest r;
    std::string error;
  };
  auto with = [](auto f) {
    KeySearchRequest r = glob("*");
    f(r);
    return r;
  };
  const Case cases[] = {
      {"max values", with([](auto& r) {
         r.limit = 10000;
         r.scan_budget = 1000000;
         r.max_bytes = 104857600;
       }),
       "ok"},
      {"pattern 4096", with([](auto& r) { r.pattern = std::string(4095, 'x') + "*"; }), "ok"},
      {"pattern 4097", with([](auto& r) { r.pattern = std::string(4097, 'x'); }),
       "invalid parameter pattern: must be at most 4096 bytes"},
      {"limit 0", with([](auto& r) { r.limit = 0; }),
       "invalid parameter limit: must be between 1 and 10000"},
      {"limit max+1", with([](auto& r) { r.limit = 10001; }),
       "invalid parameter limit: must be between 1 and 10000"},
      {"budget 0", with([](auto& r) { r.scan_budget = 0; }),
       "invalid parameter scan_budget: must be between 1 and 1000000"},
      {"budget max+1", with([](auto& r) { r.scan_budget = 1000001; }),
       "invalid parameter scan_budget: must be between 1 and 1000000"},
      {"bytes 0", with([](auto& r) { r.max_bytes = 0; }),
       "invalid parameter max_bytes: must be between 1 and 104857600"},
      {"bytes max+1", with([](auto& r) { r.max_bytes = 104857601; }),
       "invalid parameter max_bytes: must be between 1 and 104857600"},
      // Checks run in order: the pattern length comes before the limit.
      {"order", with([](auto& r) {
         r.pattern = std::string(5000, 'x');
         r.limit = 0;
       }),
       "invalid parameter pattern: must be at most 4096 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(txn->search(c.r)), c.error) << c.name;
}

TEST_F(KeySearch, paging_follows_key_order) {
  auto r = glob("*", 3);
  std::string all;
  int pages = 0;
  while (true) {
    auto p = *txn->search(r);
    ++pages;
    if (!all.empty() && !p.entries.empty()) all += "|";
    all += keys(p);
    if (!p.next_cursor) break;
    EXPECT_EQ(p.entries.size(), 3u);
    EXPECT_EQ(*p.next_cursor, p.entries.back().first);
    r.cursor = p.next_cursor;
  }
  EXPECT_EQ(all, ",a,a\nb|a*b,ab,abc|b\\,bx");
  EXPECT_EQ(pages, 3);

  // A page that fills on the last match still carries a cursor; the next page is empty.
  auto exact = glob("ab*", 2);
  auto p1 = *txn->search(exact);
  EXPECT_EQ(keys(p1), "ab,abc");
  ASSERT_TRUE(p1.next_cursor);
  exact.cursor = p1.next_cursor;
  auto p2 = *txn->search(exact);
  EXPECT_TRUE(p2.entries.empty());
  EXPECT_FALSE(p2.next_cursor);
}

TEST_F(KeySearch, scan_budget_counts_non_matching_keys) {
  auto r = glob("*x", 100);
  r.scan_budget = 9;  // every one of the 8 keys is examined, and the end is reached ...
  EXPECT_EQ(search(r), "bx");
  r.scan_budget = 8;  // ... with exactly 8 the budget is spent before the end is seen
  EXPECT_EQ(err(txn->search(r)), "search scan budget exceeded: limit=8");
  // Fails when the budget is used up even if no key is left.
  auto one = glob("bx");
  one.scan_budget = 1;
  EXPECT_EQ(err(txn->search(one)), "search scan budget exceeded: limit=1");
  auto p = *txn->search(glob("a*"));
  EXPECT_EQ(p.scanned_keys, 5u);
}

TEST(KeySearchBytes, byte_budget_includes_cursor_key) {
  auto store = KvStore::in_memory();
  seed(store, {{"0123456789", "abcde"}});
  auto txn = std::move(*store.begin_owned_transaction(TxnMode::ReadOnly));
  auto r = glob("*", 1);
  r.max_bytes = 25;
  EXPECT_TRUE(txn->search(r));
  r.max_bytes = 24;
  EXPECT_EQ(err(txn->search(r)), "search response size exceeded: limit=24, requested=25");
  // Examined bytes count keys that do not match too.
  auto miss = glob("zz*");
  miss.kind = KeySearchKind::Regex;
  miss.pattern = "^zz";
  miss.max_bytes = 14;
  EXPECT_EQ(err(txn->search(miss)), "search response size exceeded: limit=14, requested=15");
}

TEST_F(KeySearch, cancel_and_cursor_closed) {
  SearchCancelFlag flag;
  flag.cancel();
  EXPECT_EQ(err(txn->search_with_cancel(glob("*"), flag)), "key search cancelled");
  // The cursor was closed on the error path: the transaction is free again.
  EXPECT_TRUE(txn->search(glob("*")));
  auto open = *txn->scan_prefix(b(""));
  EXPECT_EQ(err(txn->search(glob("*"))), "transaction is closed");
}

TEST_F(KeySearch, sees_own_writes_and_skips_own_deletes) {
  auto t = std::move(*store.begin_owned_transaction(TxnMode::ReadWrite));
  ASSERT_TRUE(t->put(b("ac"), b("new")));
  ASSERT_TRUE(t->delete_key(b("ab")));
  auto p = *t->search(glob("a?"));
  EXPECT_EQ(keys(p), "ac");
}

// Patterns that make backtracking engines take exponential time run in linear time here.
TEST(KeySearchLinear, pathological_patterns_finish) {
  auto store = KvStore::in_memory();
  seed(store, {{std::string(3000, 'a'), "v"}});
  auto txn = std::move(*store.begin_owned_transaction(TxnMode::ReadOnly));
  KeySearchRequest r;
  r.kind = KeySearchKind::Regex;
  r.pattern = "(a*)*b";
  EXPECT_TRUE(txn->search(r));
  auto g = glob(std::string(40, '*') + "b");
  auto p = txn->search(g);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->entries.empty());
}

// The glob matcher against RE2 running the translated expression, on random globs and keys
// over a small alphabet, with segments long enough to need several mask words.
TEST(GlobMatcher, agrees_with_the_translated_expression) {
  std::mt19937 rng(7);
  const std::string pattern_bytes = "ab*?\\";
  const std::string key_bytes = "ab*?\\\n";
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  latin1.set_log_errors(false);
  SearchCancelFlag never;
  int matches = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string pattern;
    const size_t plen = round % 10 == 0 ? 60 + rng() % 140 : rng() % 9;
    for (size_t i = 0; i < plen; ++i) pattern += pattern_bytes[rng() % pattern_bytes.size()];
    auto matcher = GlobMatcher::compile(pattern);
    auto translated = translate_glob(pattern);
    ASSERT_EQ(matcher.has_value(), translated.has_value()) << pattern;
    if (!matcher) continue;
    EXPECT_EQ(matcher->literal_prefix(), translated->literal_prefix) << pattern;
    RE2 re(translated->expression, latin1);
    ASSERT_TRUE(re.ok()) << translated->expression;
    for (int k = 0; k < 20; ++k) {
      std::string key;
      const size_t klen = rng() % (plen + 12);
      for (size_t i = 0; i < klen; ++i) key += key_bytes[rng() % key_bytes.size()];
      // Keys built from the pattern itself, so that long patterns match now and then.
      if (k % 4 == 0) {
        key.clear();
        bool escape = false;
        for (char c : pattern) {
          if (!escape && c == '\\') {
            escape = true;
            continue;
          }
          if (!escape && c == '*') {
            key.append(rng() % 3, key_bytes[rng() % key_bytes.size()]);
          } else if (!escape && c == '?') {
            key += key_bytes[rng() % key_bytes.size()];
          } else {
            key += c;
          }
          escape = false;
        }
        if (k % 8 == 0 && !key.empty()) key[rng() % key.size()] = 'b';
      }
      const bool expected = RE2::FullMatch(key, re);
      const auto got = matcher->match(as_bytes(key), never);
      ASSERT_EQ(got, expected ? GlobMatcher::Outcome::Match : GlobMatcher::Outcome::NoMatch)
          << "pattern " << pattern << " key " << key;
      matches += expected;
    }
  }
  EXPECT_GT(matches, 1000);
}

// Matching one long key notices the cancel flag; the search then answers "cancelled".
TEST(GlobMatcher, long_key_match_stops_when_cancelled) {
  const Bytes key(1 << 20, 'a');
  SearchCancelFlag flag;
  for (const char* pattern : {"*b*", "*a?b*", "*ab*"}) {
    auto m = *GlobMatcher::compile(pattern);
    EXPECT_EQ(m.match(key, flag), GlobMatcher::Outcome::NoMatch) << pattern;
    flag.cancel();
    EXPECT_EQ(m.match(key, flag), GlobMatcher::Outcome::Cancelled) << pattern;
    flag = SearchCancelFlag{};
  }
  // Keys that only need the anchored ends are decided without walking the key.
  flag.cancel();
  EXPECT_EQ(GlobMatcher::compile("a*a")->match(key, flag), GlobMatcher::Outcome::Match);
}

// A 4095-byte glob of 2047 star runs over 50 keys of 10,000 bytes: the work is bounded by the
// bytes examined, not by their product with the pattern length. The child's deadline catches
// a search that is not.
TEST(KeySearchLinear, long_glob_over_long_keys_is_bounded_by_the_bytes) {
  std::string outcome = testutil::run_in_child({.deadline_seconds = 30}, [] {
    auto store = KvStore::in_memory();
    {
      auto txn = store.begin(TxnMode::ReadWrite);
      for (int i = 0; i < 50; ++i) {
        const std::string key = std::string(9989, 'a') + fmt::format("{:08}", i) + "aab";
        if (!txn.put(b(key), b("v"))) return false;
      }
      if (!txn.commit()) return false;
    }
    auto reader = std::move(*store.begin_owned_transaction(TxnMode::ReadOnly));
    std::string pattern;
    for (int i = 0; i < 2047; ++i) pattern += "*a";
    pattern += "b";
    auto page = reader->search(glob(pattern));
    std::string question;  // the same shape with `?` runs, on the shift-and path
    for (int i = 0; i < 1365; ++i) question += "*a?";
    question += "b";
    auto page2 = reader->search(glob(question));
    return page && page->entries.size() == 50 && page2 && page2->entries.size() == 50;
  });
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace morvel
