// The hash and encoding family: digests, the hex and Base64 codecs with their damaged inputs,
// simhash's counters, and the UUID texts (uuidv7 rising per thread under concurrency).
#include "sql/functions/hash_functions.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/bytes.h"

namespace morvel::sql {
namespace {

FunctionResult call_hash(std::string_view name, std::vector<SqlValue> args) {
  return evaluate_hash_function(name, args);
}
std::string hash_error(std::string_view name, std::vector<SqlValue> args) {
  auto r = call_hash(name, std::move(args));
  if (r) return "(no error)";
  std::string m = r.error().message();
  // The prefix is 18 characters long with its trailing space, so expected texts start at "invalid
  // argument". A call that succeeds yields "(no error)", which matches no expected message and so
  // fails the comparison visibly.
  return m.starts_with("evaluation error: ") ? m.substr(18) : m;
}
SqlValue HT(std::string s) { return SqlValue::text(std::move(s)); }

TEST(HashFunctions, digests_and_hex) {
  EXPECT_EQ(call_hash("md5", {HT("")})->get<SqlValueKind::Text>(),
            "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(to_hex(call_hash("sha256", {HT("abc")})->get<SqlValueKind::Blob>()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(
      to_hex(call_hash("sha256", {SqlValue::blob(to_bytes("abc"))})->get<SqlValueKind::Blob>()),
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_error("md5", {SqlValue::integer(1)}),
            "invalid argument for md5: expected Text or Blob, got Integer");
  const SqlValue blob = SqlValue::blob({0x0a, 0xff});
  // hex writes upper case and encode lower case for the same bytes, while encode accepts its
  // format name as HEX or Base64 and unhex reads digits of either case.
  EXPECT_EQ(call_hash("hex", {blob})->get<SqlValueKind::Text>(), "0AFF");
  EXPECT_EQ(call_hash("encode", {blob, HT("HEX")})->get<SqlValueKind::Text>(), "0aff");
  EXPECT_EQ(call_hash("encode", {blob, HT("Base64")})->get<SqlValueKind::Text>(), "Cv8=");
  EXPECT_EQ(call_hash("unhex", {HT("0aff")})->get<SqlValueKind::Blob>(),
            call_hash("unhex", {HT("0AFF")})->get<SqlValueKind::Blob>());
  EXPECT_EQ(hash_error("unhex", {HT("abc")}), "invalid argument for unhex: Odd number of digits");
  EXPECT_EQ(hash_error("unhex", {HT("zz")}),
            "invalid argument for unhex: Invalid character 'z' at position 0");
  EXPECT_EQ(hash_error("unhex", {HT("0g")}),
            "invalid argument for unhex: Invalid character 'g' at position 1");
  // A NULL input answers NULL before the format name is judged: the same 'nope' is an error as
  // soon as the input is not NULL.
  EXPECT_TRUE(call_hash("encode", {SqlValue::null(), HT("nope")})->is_null());
  EXPECT_EQ(hash_error("encode", {HT("x"), HT("nope")}),
            "invalid argument for encode: unsupported format 'nope'");
  EXPECT_EQ(hash_error("encode", {HT("x"), SqlValue::integer(1)}),
            "invalid argument for encode: format must be Text");
  EXPECT_EQ(hash_error("sha256", {}), "invalid argument for sha256: expected 1 argument(s), got 0");
  EXPECT_EQ(hash_error("decode", {SqlValue::blob({}), HT("hex")}),
            "invalid argument for decode: expected Text, got Blob");
}

TEST(HashFunctions, input_size_limit) {
  // The limit is inclusive: exactly 16777216 bytes (16 × 1024 × 1024) are hashed and one more is
  // refused.
  const std::string at(kHashInputLimit, 'a');
  EXPECT_TRUE(call_hash("md5", {HT(at)}));
  EXPECT_EQ(hash_error("md5", {HT(at + "a")}),
            "invalid argument for md5: input exceeds 16777216 bytes");
  EXPECT_EQ(hash_error("simhash", {HT(at + "a")}),
            "invalid argument for simhash: input exceeds 16777216 bytes");
}

TEST(HashFunctions, base64_damaged_inputs) {
  // There are three kinds of refusal. A length that is no multiple of four, or whitespace, gives
  // the padding message. A character outside the alphabet, or an equals sign where data is
  // expected, is reported by its character code and offset, so '*' is 42 and '=' is 61. Last, bits
  // of the final symbol that carry no data must be zero: in YWJ= the J stands for 9, binary
  // 001001, and two bytes leave its low two bits unused, so the trailing 1 is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"YWJ", "base64 must be padded and contain no whitespace"},
      {"YW J", "base64 must be padded and contain no whitespace"},
      {"YWJj\n", "base64 must be padded and contain no whitespace"},
      {"YW*j", "Invalid symbol 42, offset 2."},
      {"YW=j", "Invalid symbol 61, offset 2."},
      {"Y===", "Invalid symbol 61, offset 1."},
      {"YQ==YWJj", "Invalid symbol 61, offset 2."},
      {"YWJ=", "Invalid last symbol 74, offset 2."},
      {"YR==", "Invalid last symbol 82, offset 1."},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(hash_error("decode", {HT(text), HT("base64")}),
              "invalid argument for decode: " + message)
        << text;
  }
  EXPECT_EQ(to_string(call_hash("decode", {HT("YWJj"), HT("base64")})->get<SqlValueKind::Blob>()),
            "abc");
  EXPECT_TRUE(call_hash("decode", {HT(""), HT("base64")})->get<SqlValueKind::Blob>().empty());
}

TEST(HashFunctions, base64_round_trips_and_refuses_every_other_last_symbol) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 200; ++len) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    const std::string text = encode_base64(b);
    ASSERT_EQ(text.size() % 4, 0u);
    auto back = decode_base64(text);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(*back, b);
    // Whole groups of three bytes fill their symbols exactly, leaving no padding and no spare bits
    // to vary.
    if (len % 3 == 0) continue;
    // Non-canonical forms: the last data symbol with unused bits set, padding removed.
    const size_t last = text.find('=') - 1;
    for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
      std::string other = text;
      other[last] = c;
      auto r = decode_base64(other);
      // A one-byte tail leaves four unused bits, so 4 of the 64 symbols decode; a two-byte tail
      // leaves two, so 16 do. Each accepted text must encode back to itself, so two accepted texts
      // cannot stand for the same bytes.
      if (r) {
        EXPECT_EQ(encode_base64(*r), other);
      } else {
        EXPECT_TRUE(r.error().starts_with("Invalid last symbol")) << r.error();
      }
    }
    EXPECT_FALSE(decode_base64(text.substr(0, text.find('='))));
  }
}

TEST(HashFunctions, simhash_counts_each_distinct_token_once) {
  const auto h = [](std::string s) {
    return call_hash("simhash", {HT(std::move(s))})->get<SqlValueKind::BigInt>();
  };
  // Order, spacing and repetition of tokens leave the hash unchanged, but their letter case
  // counts.
  EXPECT_EQ(h("a b"), h("b  a"));
  EXPECT_EQ(h("a b"), h("a b b"));
  EXPECT_EQ(h(""), 0);
  EXPECT_EQ(h(" \t\n "), 0);
  EXPECT_NE(h("A"), h("a"));
  // A single token's simhash is its own hash; unrelated long texts stay far apart.
  const std::string one = "the quick brown fox jumps over the lazy dog and keeps running far away";
  const std::string two = "pack my box with five dozen liquor jugs while seven wizards quietly hex";
  const int64_t a = h(one), b = h(two);
  const int d = call_hash("hamming_distance", {SqlValue::big_int(a), SqlValue::big_int(b)})
                    ->get<SqlValueKind::Integer>();
  // Unrelated 64-bit hashes differ in about half their bits, 32, and the bounds allow just under
  // 20 either way.
  EXPECT_GT(d, 12);
  EXPECT_LT(d, 52);
  EXPECT_EQ(call_hash("hamming_distance", {SqlValue::big_int(0), SqlValue::big_int(-1)})
                ->get<SqlValueKind::Integer>(),
            64);
  EXPECT_EQ(hash_error("hamming_distance", {SqlValue::integer(0), SqlValue::big_int(1)}),
            "invalid argument for hamming_distance: arguments must be BigInt");
  EXPECT_TRUE(call_hash("hamming_distance", {SqlValue::null(), SqlValue::big_int(1)})->is_null());
}

bool is_uuid_text(const std::string& s, char version) {
  // The 36 characters are 32 hex digits and 4 hyphens. Position 14 opens the third group and holds
  // the version; position 19 opens the fourth and holds the variant, whose top bits 10 leave 8, 9,
  // a or b. The length test comes first because the later ones index into the string.
  if (s.size() != 36 || s[14] != version) return false;
  if (std::string("89ab").find(s[19]) == std::string::npos) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : std::string("0123456789abcdef").find(s[i]) == std::string::npos) {
      return false;
    }
  }
  return true;
}

TEST(HashFunctions, uuid_texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string v4 = call_hash("gen_random_uuid", {})->get<SqlValueKind::Text>();
    EXPECT_TRUE(is_uuid_text(v4, '4')) << v4;
    EXPECT_TRUE(seen.insert(v4).second);
  }
  EXPECT_TRUE(is_uuid_text(uuid_v7_text(), '7'));
}

TEST(HashFunctions, uuidv7_rises_strictly_per_thread_under_eight_threads) {
  constexpr int kThreads = 8, kPerThread = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes to its own inner vector and the outer one keeps its size, so no lock is
    // needed; the main thread reads them after the joins.
    threads.emplace_back([&made, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(uuid_v7_text());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : made) {
    for (size_t i = 0; i < list.size(); ++i) {
      ASSERT_TRUE(is_uuid_text(list[i], '7')) << list[i];
      if (i > 0) {
        // String order equals numeric order here, as the texts have a fixed width, lower-case
        // digits and hyphens in the same places. Rising order is required within one thread;
        // across threads the set size below requires uniqueness.
        ASSERT_LT(list[i - 1], list[i]);
      }
      all.insert(list[i]);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace morvel::sql
