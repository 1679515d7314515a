// The byte-string and delta decoders against plain value-by-value readers of the same chunk
// layouts: on whole, cut and bit-flipped chunks both give the same values or the same failure
// message, and byte-string results keep the offsets-and-buffer layout.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <variant>

#include "common/endian.h"
#include "common/varint.h"
#include "core/columnar/column_encoding.h"
#include "core/tests/columnar/columnar_test_util.h"

namespace morvel::columnar {
namespace {

using Strings = std::vector<Bytes>;
using EncodeFn = ColumnarResult<Bytes> (*)(const ColumnData&, const NullBitmap*);
using DecodeFn = ColumnarResult<DecodedColumn> (*)(ByteView, LogicalType, uint64_t);
// A reader's outcome: the values, or the failure message.
template <class T>
using Outcome = std::variant<std::vector<T>, std::string>;

// The reference readers walk one field at a time with a bounds check before each read.
class Reader {
 public:
  Reader(ByteView in, size_t at) : in_(in), at_(at) {}
  bool u8(uint8_t& v) { return fixed(v); }
  bool u16(uint16_t& v) { return fixed(v); }
  bool u32(uint32_t& v) { return fixed(v); }
  bool i64(int64_t& v) { return fixed(v); }
  bool bytes(size_t n, Bytes& out) {
    if (in_.size() - at_ < n) return false;
    out.assign(in_.begin() + at_, in_.begin() + at_ + n);
    at_ += n;
    return true;
  }
  size_t at() const { return at_; }
  ByteView in() const { return in_; }

 private:
  template <class T>
  bool fixed(T& v) {
    if (in_.size() - at_ < sizeof(T)) return false;
    v = load_le<T>(in_.data() + at_);
    at_ += sizeof(T);
    return true;
  }
  ByteView in_;
  size_t at_;
};

// The count-first header; nullopt with `message` set when it fails.
std::optional<std::pair<uint32_t, Reader>> header(ByteView in, const char* too_short,
                                                  std::string& message) {
  if (in.size() < 5) {
    message = too_short;
    return std::nullopt;
  }
  const uint32_t count = load_le<uint32_t>(in.data());
  size_t at = 5;
  if (in[4] != 0) {
    auto block = decode_null_bitmap(in.subspan(5));
    if (!block) {
      message = block.error().message().substr(std::string("invalid format: ").size());
      return std::nullopt;
    }
    at += block->size;
  }
  return std::make_pair(count, Reader(in, at));
}

Outcome<Bytes> reference_plain(ByteView in) {
  if (in.empty()) return "plain data empty";
  size_t at = 1;
  if (in[0] != 0) {
    auto block = decode_null_bitmap(in.subspan(1));
    if (!block) return block.error().message().substr(16);
    at += block->size;
  }
  Reader r(in, at);
  uint32_t c;
  if (!r.u32(c)) return "plain count truncated";
  Strings out;
  for (uint32_t i = 0; i < c; ++i) {
    uint32_t len;
    Bytes v;
    if (!r.u32(len)) return "plain binary len truncated";
    if (!r.bytes(len, v)) return "plain binary data truncated";
    out.push_back(std::move(v));
  }
  return out;
}

Outcome<Bytes> reference_dictionary(ByteView in) {
  std::string message;
  auto h = header(in, "Dictionary header too short", message);
  if (!h) return message;
  auto& [c, r] = *h;
  uint32_t d;
  if (!r.u32(d)) return "Dictionary dict_count truncated";
  if (c == 0) return Strings{};
  Strings entries;
  for (uint32_t i = 0; i < d; ++i) {
    uint32_t len;
    Bytes v;
    if (!r.u32(len)) return "Dictionary entry len truncated";
    if (!r.bytes(len, v)) return "Dictionary entry data truncated";
    entries.push_back(std::move(v));
  }
  Strings out;
  for (uint32_t i = 0; i < c; ++i) {
    uint32_t k;
    if (!r.u32(k)) return "Dictionary index truncated";
    if (k >= d) return "Dictionary index out of range";
    out.push_back(entries[k]);
  }
  return out;
}

Outcome<Bytes> reference_incremental(ByteView in) {
  std::string message;
  auto h = header(in, "IncrementalString header too short", message);
  if (!h) return message;
  auto& [c, r] = *h;
  if (c == 0) return Strings{};
  uint32_t first_len;
  Bytes first;
  if (!r.u32(first_len)) return "IncrementalString first len truncated";
  if (!r.bytes(first_len, first)) return "IncrementalString first value truncated";
  Strings out{first};
  for (uint32_t i = 1; i < c; ++i) {
    uint16_t p, s;
    Bytes suffix;
    if (!r.u16(p) || !r.u16(s)) return "IncrementalString header truncated";
    if (!r.bytes(s, suffix)) return "IncrementalString suffix truncated";
    const Bytes& prev = out.back();
    Bytes v(prev.begin(), prev.begin() + std::min<size_t>(p, prev.size()));
    append(v, suffix);
    out.push_back(std::move(v));
  }
  return out;
}

Outcome<int64_t> reference_delta(ByteView in) {
  std::string message;
  auto h = header(in, "delta header too short", message);
  if (!h) return message;
  auto& [c, r] = *h;
  if (c == 0) return std::vector<int64_t>{};
  int64_t first;
  if (!r.i64(first)) return "delta first value truncated";
  std::vector<int64_t> out{first};
  uint64_t prev = static_cast<uint64_t>(first);
  for (uint32_t i = 1; i < c; ++i) {
    uint64_t u = 0;
    for (unsigned k = 0;; ++k) {
      uint8_t b;
      if (!r.u8(b)) return "varint truncated";
      if (k == 9) {
        if (b & 0x80) return "varint overflow";
        u |= uint64_t(b & 1) << 63;
        break;
      }
      u |= uint64_t(b & 0x7F) << (7 * k);
      if (!(b & 0x80)) break;
    }
    prev += static_cast<uint64_t>(zigzag_decode(u));
    out.push_back(static_cast<int64_t>(prev));
  }
  return out;
}

// The decoder's outcome in the reference's terms, checking the layout of byte strings.
Outcome<Bytes> strings_of(const ColumnarResult<DecodedColumn>& d) {
  if (!d) return d.error().message().substr(std::string("invalid format: ").size());
  const auto& v = std::get<BinaryValues>(d->data);
  const auto offsets = v.offsets();
  EXPECT_EQ(offsets.size(), v.size() + 1);
  EXPECT_EQ(offsets.front(), 0);
  EXPECT_EQ(static_cast<size_t>(offsets.back()), v.data().size());
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  Strings out;
  for (ByteView x : v) out.push_back(testing::owned(x));
  return out;
}

Outcome<int64_t> ints_of(const ColumnarResult<DecodedColumn>& d) {
  if (!d) return d.error().message().substr(std::string("invalid format: ").size());
  return std::get<Int64Values>(d->data);
}

// The chunk whole, cut at every length, and with single bytes changed.
template <class Check>
void damage(const Bytes& chunk, std::mt19937_64& rng, Check check) {
  for (size_t len = 0; len <= chunk.size(); ++len) check(ByteView(chunk).first(len));
  for (int i = 0; i < 200; ++i) {
    Bytes bad = chunk;
    bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    check(bad);
  }
}

// Strings around the 16-byte block moves: lengths 0 to 40, long shared prefixes.
BinaryValues random_strings(std::mt19937_64& rng, size_t rows, bool sorted) {
  Strings v(rows);
  for (auto& x : v) {
    x.resize(rng() % 41);
    for (auto& b : x) b = static_cast<uint8_t>('a' + rng() % 3);
  }
  if (sorted) std::sort(v.begin(), v.end());
  return testing::binary_values(v);
}

TEST(DecoderReference, byte_string_decoders_match_the_field_by_field_reader) {
  std::mt19937_64 rng(7);
  const struct {
    const char* name;
    EncodeFn encode;
    DecodeFn decode;
    Outcome<Bytes> (*reference)(ByteView);
  } encodings[] = {
      {"plain", plain_encode, plain_decode, reference_plain},
      {"dictionary", dictionary_encode, dictionary_decode, reference_dictionary},
      {"incremental", incremental_string_encode, incremental_string_decode, reference_incremental},
  };
  for (const auto& e : encodings) {
    SCOPED_TRACE(e.name);
    for (size_t rows : {1, 2, 17, 60}) {
      const BinaryValues values = random_strings(rng, rows, true);
      const Bytes chunk = *e.encode(values, nullptr);
      // Whole chunks give back the values.
      EXPECT_EQ(strings_of(e.decode(chunk, LogicalType::binary(), kNoRowLimit)),
                strings_of(DecodedColumn{values, std::nullopt}));
      damage(chunk, rng, [&](ByteView in) {
        ASSERT_EQ(strings_of(e.decode(in, LogicalType::binary(), kNoRowLimit)), e.reference(in))
            << to_hex(in);
      });
    }
  }
}

TEST(DecoderReference, delta_decoder_matches_the_byte_by_byte_reader) {
  std::mt19937_64 rng(9);
  // Differences of every varint length, in runs of short ones (the eight-lane path) broken by
  // long ones, and columns long enough for the block paths.
  for (size_t rows : {2, 9, 40, 41, 300, 301, 3000}) {
    // Odd lengths: mostly one-byte varints; even: one and two bytes mixed.
    const unsigned short_bits = rows % 2 ? 6 : 13;
    Int64Values v(rows);
    int64_t acc = 0;
    for (auto& x : v) {
      const unsigned bits =
          rng() % 8 == 0 ? static_cast<unsigned>(1 + rng() % 64) : 1 + rng() % short_bits;
      const uint64_t d = rng() >> (64 - bits);
      acc = static_cast<int64_t>(static_cast<uint64_t>(acc) + (rng() & 1 ? d : -d));
      x = acc;
    }
    const Bytes chunk = *delta_encode(v, nullptr);
    EXPECT_EQ(ints_of(delta_decode(chunk, LogicalType::int64(), kNoRowLimit)), Outcome<int64_t>(v));
    if (rows > 301) continue;  // every cut of the longest chunk adds time, not cases
    damage(chunk, rng, [&](ByteView in) {
      ASSERT_EQ(ints_of(delta_decode(in, LogicalType::int64(), kNoRowLimit)), reference_delta(in))
          << to_hex(in);
    });
  }
  // Ten-byte varints whose tenth byte carries more than bit 63.
  Bytes over = *delta_encode(Int64Values{0, std::numeric_limits<int64_t>::min()}, nullptr);
  over.back() = 0x81;
  EXPECT_EQ(ints_of(delta_decode(over, LogicalType::int64(), kNoRowLimit)), reference_delta(over));
}

}  // namespace
}  // namespace morvel::columnar
