#include "sql/functions/text_case.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include "common/unicode_tables.h"
#include "common/utf8.h"
#include "sql/functions/utf8_chars.h"

namespace morvel::sql {
namespace text_case {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSmallSigma = 0x03C3;

// Start of the character that ends just before byte `i`.
size_t previous_char_start(std::string_view s, size_t i) {
  size_t p = i - 1;
  for (size_t k = 0; k < 3 && p > 0 && (static_cast<uint8_t>(s[p]) & 0xc0) == 0x80; ++k) --p;
  return p;
}

// The properties the final-sigma rule and initcap read, by bit for the first 64K code points
// (taken once from the generated tables) and from those tables above.
class CharProperties {
 public:
  CharProperties() {
    for (char32_t cp = 0; cp < kBits; ++cp) {
      cased_[cp / 64] |= uint64_t{unicode::is_cased(cp)} << (cp % 64);
      ignorable_[cp / 64] |= uint64_t{unicode::is_case_ignorable(cp)} << (cp % 64);
      white_space_[cp / 64] |= uint64_t{unicode::is_white_space(cp)} << (cp % 64);
    }
  }
  bool cased(char32_t cp) const { return cp < kBits ? bit(cased_, cp) : unicode::is_cased(cp); }
  bool case_ignorable(char32_t cp) const {
    return cp < kBits ? bit(ignorable_, cp) : unicode::is_case_ignorable(cp);
  }
  bool white_space(char32_t cp) const {
    return cp < kBits ? bit(white_space_, cp) : unicode::is_white_space(cp);
  }

 private:
  static constexpr char32_t kBits = 0x10000;
  static bool bit(const std::array<uint64_t, kBits / 64>& bits, char32_t cp) {
    return (bits[cp / 64] >> (cp % 64) & 1) != 0;
  }
  std::array<uint64_t, kBits / 64> cased_{};
  std::array<uint64_t, kBits / 64> ignorable_{};
  std::array<uint64_t, kBits / 64> white_space_{};
};

const CharProperties& char_properties() {
  static const CharProperties properties;
  return properties;
}

// The final-sigma context: a cased letter before (past case-ignorables) and none after.
bool is_final_sigma(std::string_view s, size_t at, size_t len) {
  const CharProperties& props = char_properties();
  bool cased_before = false;
  for (size_t i = at; i > 0;) {
    i = previous_char_start(s, i);
    char32_t cp;
    utf8_decode_at(s, i, cp);
    if (props.case_ignorable(cp)) continue;
    cased_before = props.cased(cp);
    break;
  }
  if (!cased_before) return false;
  for (size_t i = at + len; i < s.size();) {
    char32_t cp;
    i += utf8_decode_at(s, i, cp);
    if (props.case_ignorable(cp)) continue;
    return !props.cased(cp);
  }
  return true;
}

char* write_utf8(char* w, char32_t cp) {
  if (cp < 0x80) {
    *w = static_cast<char>(cp);
    return w + 1;
  }
  if (cp < 0x800) {
    w[0] = static_cast<char>(0xc0 | cp >> 6);
    w[1] = static_cast<char>(0x80 | (cp & 0x3f));
    return w + 2;
  }
  if (cp < 0x10000) {
    w[0] = static_cast<char>(0xe0 | cp >> 12);
    w[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    w[2] = static_cast<char>(0x80 | (cp & 0x3f));
    return w + 3;
  }
  w[0] = static_cast<char>(0xf0 | cp >> 18);
  w[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3f));
  w[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3f));
  w[3] = static_cast<char>(0x80 | (cp & 0x3f));
  return w + 4;
}

// The case mappings per encoded character, in blocks of 64 entries: a character's first two
// bytes pick its block and the low 6 bits of its last byte the entry. An entry holds the change
// of length in its low byte (signed) and, above it, the XOR that turns the character's bytes into
// up to 7 output bytes, so an unchanged character is 0 and blocks without any change share the
// all-zero block 0. Low byte 0x80 sends the character to the general path (capital sigma in
// lower case, whose result depends on its context, and outputs over 7 bytes); so do all
// four-byte characters.
struct CaseTable {
  static constexpr uint8_t kGeneral = 0x80;
  // Per byte that starts a character: which of the following bytes must be continuation bytes
  // (bit 7 of bytes 1..len: the character's own, and not the next one), the mask of its bytes
  // and the position of its last byte.
  struct Lead {
    uint32_t window = 0;
    uint32_t expect = 1;  // never met: the general path
    uint32_t mask = 0;
    uint8_t last_shift = 0;
    uint8_t len = 1;
  };
  std::array<Lead, 256> lead{};
  // Block number by the first two bytes (first byte lowest).
  std::vector<uint8_t> block_of;
  std::vector<uint64_t> entries;
  // The same changes for the block path, which keeps every byte in its place: per entry the XOR
  // of a character whose length stays. A character that must go the long way has its first byte
  // turned into F0..FF instead (never a result byte of the path); a two-byte character that
  // becomes one byte (dotless i, long s) has its result in the first byte and its second turned
  // into FF, to be dropped. `three` runs beside `entries`; `two` is indexed by the first two bytes
  // masked with 0x3f1f (the code point's bits, so no block step).
  static constexpr uint32_t kThreeSpecial = 0x10;
  std::vector<uint32_t> three;
  std::vector<uint16_t> two;
  // Whether no character with first byte E3..E9 or EB..EE changes (checked, not assumed), so
  // the block path may pass them over.
  bool skip_caseless_leads = true;
  // Whether the processor has SSSE3's byte shuffle (the build's baseline does not).
  bool byte_shuffle = false;

  explicit CaseTable(bool upper) {
#if defined(__SSE2__)
    __builtin_cpu_init();
    byte_shuffle = __builtin_cpu_supports("ssse3");
#endif
    for (uint32_t b = 0; b < 0x80; ++b) lead[b] = {0x8000, 0, 0xff, 0, 1};
    for (uint32_t b = 0xc0; b < 0xe0; ++b) lead[b] = {0x808000, 0x8000, 0xffff, 8, 2};
    for (uint32_t b = 0xe0; b < 0xf0; ++b) lead[b] = {0x80808000, 0x808000, 0xffffff, 16, 3};
    for (uint32_t b = 0xf0; b < 0x100; ++b) lead[b].len = 4;
    entries.assign(64, 0);
    std::array<uint64_t, 64> block{};
    // Every 1-, 2- and 3-byte encoding (overlong ones too) by its block of 64: code points
    // first_cp + k, encoded as first_bytes with k added to the last of `len` bytes.
    auto fill = [&](char32_t first_cp, uint64_t first_bytes, size_t len) -> uint8_t {
      bool any = false;
      for (uint32_t k = 0; k < 64; ++k) {
        block[k] =
            entry_of(upper, first_cp + k, first_bytes + (uint64_t{k} << (8 * (len - 1))), len);
        any = any || block[k] != 0;
      }
      if (!any) return 0;
      const size_t n = entries.size() / 64;
      if (n >= 255) {
        // More changed blocks than block numbers: block 255 sends all to the general path.
        if (n == 255) entries.insert(entries.end(), 64, uint64_t{kGeneral});
        return 255;
      }
      entries.insert(entries.end(), block.begin(), block.end());
      return static_cast<uint8_t>(n);
    };
    block_of.assign(65536, 0);
    for (uint32_t hi = 0; hi < 2; ++hi) {
      const uint8_t id = fill(hi << 6, hi << 6, 1);
      for (uint32_t b0 = hi << 6; b0 < (hi + 1) << 6; ++b0) {
        for (uint32_t b1 = 0; b1 < 256; ++b1) block_of[b1 << 8 | b0] = id;
      }
    }
    for (uint32_t b0 = 0; b0 < 32; ++b0) {
      const uint8_t id = fill(b0 << 6, (0xc0 | b0) | 0x80 << 8, 2);
      for (uint32_t b1 = 0; b1 < 256; ++b1) block_of[b1 << 8 | 0xc0 | b0] = id;
    }
    for (uint32_t b0 = 0; b0 < 16; ++b0) {
      for (uint32_t b1 = 0; b1 < 64; ++b1) {
        block_of[(0x80 | b1) << 8 | 0xe0 | b0] =
            fill(b0 << 12 | b1 << 6, (0xe0 | b0) | (0x80 | b1) << 8 | uint64_t{0x80} << 16, 3);
      }
    }
    three.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint64_t e = entries[i];
      three[i] = static_cast<uint8_t>(e) != 0 ? kThreeSpecial : static_cast<uint32_t>(e >> 8);
    }
    for (uint32_t b0 = 0xe3; b0 <= 0xee; ++b0) {
      for (uint32_t b1 = 0x80; b1 < 0xc0 && b0 != 0xea; ++b1) {
        skip_caseless_leads = skip_caseless_leads && block_of[b1 << 8 | b0] == 0;
      }
    }
    two.assign(0x3f1f + 1, 0);
    for (uint32_t b0 = 0xc0; b0 < 0xe0; ++b0) {
      for (uint32_t b1 = 0x80; b1 < 0xc0; ++b1) {
        const uint64_t e = entries[size_t{block_of[b1 << 8 | b0]} << 6 | (b1 & 63)];
        const auto delta = static_cast<uint8_t>(e);
        two[(b1 << 8 | b0) & 0x3f1f] = static_cast<uint16_t>(
            delta == 0      ? e >> 8
            : delta == 0xff ? (static_cast<uint8_t>(e >> 8) | (b1 ^ 0xff) << 8)
                            : b0 ^ 0xff);
      }
    }
  }

  // The entry of code point `cp` encoded as the `len` bytes `in` (first byte lowest).
  static uint64_t entry_of(bool upper, char32_t cp, uint64_t in, size_t len) {
    if (cp >= 0xd800 && cp <= 0xdfff) return 0;  // never valid UTF-8: kept as it is
    if (!upper && cp == kCapitalSigma) return kGeneral;
    const unicode::CaseMapping m = upper ? unicode::full_upper(cp) : unicode::full_lower(cp);
    if (m.size == 1 && m.cps[0] == cp) return 0;
    std::string bytes;
    for (char32_t c : m) append_utf8(bytes, c);
    if (bytes.size() > 7) return kGeneral;
    uint64_t out = 0;
    for (size_t b = 0; b < bytes.size(); ++b) {
      out |= uint64_t{static_cast<uint8_t>(bytes[b])} << (8 * b);
    }
    const auto delta = static_cast<uint8_t>(static_cast<int>(bytes.size()) - static_cast<int>(len));
    return uint64_t{delta} | (out ^ in) << 8;
  }
};

const CaseTable& upper_table() {
  static const CaseTable table(true);
  return table;
}
const CaseTable& lower_table() {
  static const CaseTable table(false);
  return table;
}

constexpr uint64_t kHighBits = 0x8080808080808080;

// Eight ASCII bytes at once: the letters of one case flipped to the other.
uint64_t flip_ascii_case(uint64_t x, bool upper) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  const uint64_t lo = (upper ? 0x80 - 'a' : 0x80 - 'A') * kOnes;
  const uint64_t hi = (upper ? 0x80 - 'z' - 1 : 0x80 - 'Z' - 1) * kOnes;
  const uint64_t in_range = ((x + lo) ^ (x + hi)) & kHighBits;
  return x ^ (in_range >> 2);
}

// Bit 7 of every byte of `x` that is a continuation byte (10xxxxxx).
inline uint64_t continuation_bits(uint64_t x) { return x & ~(x << 1) & kHighBits; }

inline bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xc0) == 0x80; }

inline uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Bit k set when byte k of the `words` × 8 bytes at `p` starts a character (is no continuation
// byte). A chunk of 32 bytes costs one mispredicted loop exit over its characters, not four.
inline uint64_t start_bits(const char* p, size_t words) {
  uint64_t bits = 0;
  for (size_t j = 0; j < words; ++j) {
    const uint64_t starts = ~continuation_bits(load8(p + 8 * j)) & kHighBits;
    bits |= ((starts >> 7) * 0x0102040810204080 >> 56) << (8 * j);
  }
  return bits;
}

inline bool all_ascii(const char* p, size_t words) {
  uint64_t any = 0;
  for (size_t j = 0; j < words; ++j) any |= load8(p + 8 * j);
  return (any & kHighBits) == 0;
}

#if defined(__SSE2__)
// Per mask of the bytes of 8 to keep: the shuffle that moves them to the front, in order, and
// their number.
struct KeepShuffle {
  std::array<uint64_t, 256> order{};
  std::array<uint8_t, 256> count{};
};
constexpr KeepShuffle kKeepShuffle = [] {
  KeepShuffle t;
  for (uint32_t m = 0; m < 256; ++m) {
    uint32_t n = 0;
    for (uint32_t b = 0; b < 8; ++b) {
      if ((m >> b & 1) != 0) t.order[m] |= uint64_t{b} << (8 * n++);
    }
    t.count[m] = static_cast<uint8_t>(n);
  }
  return t;
}();

[[gnu::target("ssse3")]] inline char* put_kept(__m128i v, uint64_t keep, char* w) {
  const auto m = static_cast<uint8_t>(keep);
  const __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kKeepShuffle.order[m]));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(v, order));
  return w + kKeepShuffle.count[m];
}

// Writes the bytes of the 40 in r0, r1, r2 whose bit is set in `keep`, in order, storing up to
// 8 bytes past them; returns their end.
[[gnu::target("ssse3")]] [[gnu::noinline]] char* put_kept_bytes(__m128i r0, __m128i r1, uint64_t r2,
                                                                uint64_t keep, char* w) {
  w = put_kept(r0, keep, w);
  w = put_kept(_mm_srli_si128(r0, 8), keep >> 8, w);
  w = put_kept(r1, keep >> 16, w);
  w = put_kept(_mm_srli_si128(r1, 8), keep >> 24, w);
  return put_kept(_mm_set_epi64x(0, static_cast<int64_t>(r2)), keep >> 32, w);
}
#endif

// No mapping takes more than three times the bytes of its character; outputs are stored up to
// 48 bytes past the end of what is converted so far, so the output keeps that much room.
constexpr size_t kSlack = 48;

template <bool Upper>
struct CaseConverter {
  const CaseTable& table;
  std::string_view text;

  // The character at `c` (byte `at` of the text) that the table does not convert: a four-byte
  // character, one whose mapping is long or depends on its context, or bytes that are not UTF-8
  // (a start byte and the continuation bytes after it, before `end`, copied as they are).
  [[gnu::noinline]] char* general(const char* c, const char* end, size_t at, char* w) const {
    const auto b0 = static_cast<uint8_t>(c[0]);
    const size_t want = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
    size_t run = 1;
    while (c + run < end && is_continuation(c[run])) ++run;
    if (run < want || b0 >= 0xf8) {
      std::memcpy(w, c, run);
      return w + run;
    }
    char32_t cp = want == 1 ? b0 : b0 & (0x7f >> want);
    for (size_t k = 1; k < want; ++k) cp = cp << 6 | (static_cast<uint8_t>(c[k]) & 0x3f);
    if (!Upper && cp == kCapitalSigma) {
      w = write_utf8(w, is_final_sigma(text, at, want) ? kFinalSigma : kSmallSigma);
    } else {
      for (char32_t m : Upper ? unicode::full_upper(cp) : unicode::full_lower(cp)) {
        w = write_utf8(w, m);
      }
    }
    // Continuation bytes past the character belong to none: kept as they are.
    std::memcpy(w, c + want, run - want);
    return w + (run - want);
  }

  // Converts the characters that start at the bytes marked in `starts` (bit k: at bytes[k]);
  // `bytes` is byte `at` of the text. Unless `Clamped`, 8 bytes are readable from each start;
  // if `Clamped`, reads stop at `end` and 8 bytes before it are readable.
  template <bool Clamped>
  char* chunk(const char* bytes, uint64_t starts, const char* end, size_t at, char* w) const {
    const CaseTable::Lead* const lead = table.lead.data();
    const uint8_t* const block_of = table.block_of.data();
    const uint64_t* const entries = table.entries.data();
    while (starts != 0) {
      const auto k = static_cast<size_t>(std::countr_zero(starts));
      starts &= starts - 1;
      const char* c = bytes + k;
      uint64_t x;
      if constexpr (Clamped) {
        const char* q = std::min(c, end - 8);
        x = load8(q) >> (8 * (c - q));
      } else {
        x = load8(c);
      }
      const CaseTable::Lead& d = lead[static_cast<uint8_t>(x)];
      if ((static_cast<uint32_t>(continuation_bits(x)) & d.window) != d.expect) [[unlikely]] {
        w = general(c, end, at + k, w);
        continue;
      }
      const uint64_t e =
          entries[size_t{block_of[static_cast<uint16_t>(x)]} << 6 | ((x >> d.last_shift) & 63)];
      if (static_cast<uint8_t>(e) == CaseTable::kGeneral) [[unlikely]] {
        w = general(c, end, at + k, w);
        continue;
      }
      const uint64_t out = (x & d.mask) ^ (e >> 8);
      std::memcpy(w, &out, 8);
      w += static_cast<ptrdiff_t>(d.len) + static_cast<int8_t>(static_cast<uint8_t>(e));
    }
    return w;
  }

#if defined(__SSE2__)
  static __m128i load16(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static void store16(char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  // Bit k set when byte k of the 32 bytes a, b is above `below` as a signed byte.
  static uint32_t bits_above(__m128i a, __m128i b, char below) {
    const __m128i t = _mm_set1_epi8(below);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(a, t))) |
           static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(b, t))) << 16;
  }
  static uint32_t high_bits(__m128i a, __m128i b) {
    return static_cast<uint32_t>(_mm_movemask_epi8(a)) | static_cast<uint32_t>(_mm_movemask_epi8(b))
                                                             << 16;
  }
  // Bit k set when byte k is E3..E9 or EB..EE, first bytes of characters without case.
  static uint32_t caseless_leads(__m128i a, __m128i b) {
    auto in = [](__m128i v) {
      auto within = [&](uint8_t lo, uint8_t span) {
        const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(lo)));
        return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(span))), d);
      };
      return static_cast<uint32_t>(
          _mm_movemask_epi8(_mm_or_si128(within(0xe3, 6), within(0xeb, 3))));
    };
    return in(a) | in(b) << 16;
  }
  // The ASCII letters of one case turned into the other; other bytes kept.
  static __m128i flip_ascii(__m128i v) {
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(Upper ? 'a' - 1 : 'A' - 1)),
                      _mm_cmplt_epi8(v, _mm_set1_epi8(Upper ? 'z' + 1 : 'Z' + 1)));
    return _mm_xor_si128(v, _mm_and_si128(letter, _mm_set1_epi8(0x20)));
  }

  // The end of a block (see `block`) with characters that go the long way, one by one between
  // copies of the converted runs: `special` marks their first bytes and `drop` the bytes dropped;
  // r0, r1, r2 are the converted bytes. Kept out of the block loop, whose registers it would
  // take.
  [[gnu::noinline]] char* long_way(const char* q, const char* end, size_t at, __m128i r0,
                                   __m128i r1, uint64_t r2, uint64_t drop, uint64_t special,
                                   size_t stop, char* w) const {
    // Characters that drop a byte go the long way too.
    special |= drop >> 1;
    alignas(16) char done[80];
    store16(done, r0);
    store16(done + 16, r1);
    std::memcpy(done + 32, &r2, 8);
    store16(done + 40, _mm_setzero_si128());
    store16(done + 56, _mm_setzero_si128());
    store16(done + 64, _mm_setzero_si128());
    size_t pos = 0;
    do {
      const auto k = static_cast<size_t>(std::countr_zero(special));
      special &= special - 1;
      std::memcpy(w, done + pos, 32);
      w += k - pos;
      const size_t len = static_cast<uint8_t>(q[k]) < 0xe0 ? 2 : 3;
      const uint64_t x = load8(q + k);
      const uint64_t e = table.entries[size_t{table.block_of[static_cast<uint16_t>(x)]} << 6 |
                                       ((x >> (8 * (len - 1))) & 63)];
      if (static_cast<uint8_t>(e) == CaseTable::kGeneral) {
        w = general(q + k, end, at + k, w);
      } else {
        const uint64_t out = (x & (len == 2 ? 0xffff : 0xffffff)) ^ (e >> 8);
        std::memcpy(w, &out, 8);
        w += static_cast<ptrdiff_t>(len) + static_cast<int8_t>(static_cast<uint8_t>(e));
      }
      pos = k + len;
    } while (special != 0);
    std::memcpy(w, done + pos, 32);
    w += stop - pos;
    return w;
  }

  // The characters that start in the first `n` (1..32) bytes at `q`, which starts one; 40 bytes
  // are readable from `q` and `end` ends the text (or its copy). When the block is well-formed
  // UTF-8 below four bytes (each character followed by a character's first byte), every
  // character whose length stays is converted where it stands: ASCII letters by a vector step,
  // the others by a table XOR gathered into one buffer; the rest (length changes, final sigma)
  // go one by one between copies of the converted runs. Any other block goes through `chunk`.
  // Returns the bytes used.
  [[gnu::always_inline]] size_t block(const char* q, size_t n, const char* end, size_t at,
                                      char*& w) const {
    const __m128i a = load16(q);
    const __m128i b = load16(q + 16);
    const uint64_t after = load8(q + 32);
    const uint64_t high = high_bits(a, b) | (after & 0x80) << 25;
    const uint64_t through_n = (uint64_t{2} << n) - 1;
    if ((high & through_n) == 0) {
      store16(w, flip_ascii(a));
      store16(w + 16, flip_ascii(b));
      w += n;
      return n;
    }
    const uint32_t from_c0 = bits_above(a, b, static_cast<char>(0xbf)) & high;
    const uint32_t from_e0 = bits_above(a, b, static_cast<char>(0xdf)) & high;
    const uint32_t from_f0 = bits_above(a, b, static_cast<char>(0xef)) & high;
    const uint64_t cont = (high & ~uint64_t{from_c0} & 0xffffffff) |
                          ((continuation_bits(after) >> 7) * 0x0102040810204080 >> 56) << 32;
    const uint64_t in_block = through_n >> 1;
    const uint64_t two_leads = from_c0 & ~from_e0 & in_block;
    const uint64_t three_leads = from_e0 & ~from_f0 & in_block;
    const uint64_t expect = (two_leads | three_leads) << 1 | three_leads << 2;
    const size_t stop = std::max<size_t>(n, static_cast<size_t>(64 - std::countl_zero(expect)));
    if ((from_f0 & in_block) != 0 || (cont & ((uint64_t{2} << stop) - 1)) != expect) {
      w = chunk<false>(q, ~cont & in_block, end, at, w);
      size_t used = n;
      while (q + used < end && is_continuation(q[used])) ++used;
      return used;
    }
    alignas(16) char xor_bytes[48] = {};
    const uint8_t* const block_of = table.block_of.data();
    const uint32_t* const three = table.three.data();
    const uint16_t* const two = table.two.data();
    // Three-byte stores spill a zero into the next byte: these first, in order, then the exact
    // two-byte ones. Characters of the scripts without case (CJK, Hangul) are left out by one
    // vector step, even a single one: a lookup costs more, and so does reading back bytes stored
    // one by one.
    uint64_t lookup_three = three_leads;
    if (three_leads != 0 && table.skip_caseless_leads) {
      lookup_three &= ~uint64_t{caseless_leads(a, b)};
    }
    for (uint64_t m = lookup_three; m != 0; m &= m - 1) {
      const auto k = static_cast<size_t>(std::countr_zero(m));
      uint32_t x;
      std::memcpy(&x, q + k, 4);
      const uint32_t y = three[size_t{block_of[x & 0xffff]} << 6 | (x >> 16 & 63)];
      std::memcpy(xor_bytes + k, &y, 4);
    }
    for (uint64_t m = two_leads; m != 0; m &= m - 1) {
      const auto k = static_cast<size_t>(std::countr_zero(m));
      uint16_t x;
      std::memcpy(&x, q + k, 2);
      const uint16_t y = two[x & 0x3f1f];
      std::memcpy(xor_bytes + k, &y, 2);
    }
    const __m128i r0 = _mm_xor_si128(flip_ascii(a), load16(xor_bytes));
    const __m128i r1 = _mm_xor_si128(flip_ascii(b), load16(xor_bytes + 16));
    const uint64_t r2 = after ^ load8(xor_bytes + 32);
    // Bytes F0..FF up to `stop`: marks of the characters that go the long way or drop a byte.
    auto marks = [](__m128i v) {
      const __m128i f0 = _mm_set1_epi8(static_cast<char>(0xf0));
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, f0), v)));
    };
    const uint64_t marked =
        (marks(r0) | uint64_t{marks(r1)} << 16 | uint64_t{static_cast<uint8_t>(r2) >= 0xf0} << 32) &
        ((uint64_t{1} << stop) - 1);
    if (marked == 0) {
      store16(w, r0);
      store16(w + 16, r1);
      std::memcpy(w + 32, &r2, 8);
      w += stop;
      return stop;
    }
    const uint64_t drop = marked & cont;
    uint64_t special = marked & ~cont;
    if (special == 0 && table.byte_shuffle) {
      w = put_kept_bytes(r0, r1, r2, ((uint64_t{1} << stop) - 1) & ~drop, w);
      return stop;
    }
    if constexpr (!Upper) {
      // Capital sigmas alone: written as small or final sigma as their context says.
      bool sigmas = drop == 0;
      for (uint64_t m = special; m != 0 && sigmas; m &= m - 1) {
        const auto k = static_cast<size_t>(std::countr_zero(m));
        sigmas = static_cast<uint8_t>(q[k]) == (0xc0 | kCapitalSigma >> 6) &&
                 static_cast<uint8_t>(q[k + 1]) == (0x80 | (kCapitalSigma & 0x3f));
      }
      if (sigmas) {
        store16(w, r0);
        store16(w + 16, r1);
        std::memcpy(w + 32, &r2, 8);
        for (uint64_t m = special; m != 0; m &= m - 1) {
          const auto k = static_cast<size_t>(std::countr_zero(m));
          const char32_t sigma = is_final_sigma(text, at + k, 2) ? kFinalSigma : kSmallSigma;
          write_utf8(w + k, sigma);
        }
        w += stop;
        return stop;
      }
    }
    w = long_way(q, end, at, r0, r1, r2, drop, special, stop, w);
    return stop;
  }

  // Writes the converted bytes [from, to) of the text at `w`; returns the end of what it wrote.
  char* convert(size_t from, size_t to, char* w) const {
    const char* s = text.data();
    const char* p = s + from;
    const char* const end = s + to;
    // Continuation bytes before the first character belong to none: kept as they are.
    while (p < end && is_continuation(*p)) *w++ = *p++;
    while (end - p >= 40) {
      const __m128i a = load16(p);
      const __m128i b = load16(p + 16);
      if (_mm_movemask_epi8(_mm_or_si128(a, b)) == 0 && !is_continuation(p[32])) {
        store16(w, flip_ascii(a));
        store16(w + 16, flip_ascii(b));
        w += 32;
        p += 32;
      } else {
        p += block(p, 32, end, static_cast<size_t>(p - s), w);
      }
    }
    if (p == end) return w;
    // The last bytes (under 40) from a zero-padded copy, so every read stays inside it: the 40
    // bytes that end the text when it has them, else the whole text.
    alignas(16) char buf[96];
    const size_t n = static_cast<size_t>(end - p);
    char* q;
    if (to >= 40) {
      store16(buf, load16(end - 40));
      store16(buf + 16, load16(end - 24));
      std::memcpy(buf + 32, end - 8, 8);
      for (size_t j = 40; j < 80; j += 16) store16(buf + j, _mm_setzero_si128());
      q = buf + 40 - n;
    } else {
      for (size_t j = 0; j < 80; j += 16) store16(buf + j, _mm_setzero_si128());
      std::memcpy(buf, s, to);
      q = buf + (p - s);
    }
    const char* const copy_end = q + n;
    const size_t at = static_cast<size_t>(p - s);
    for (size_t i = 0; i < n;) {
      i += block(q + i, std::min<size_t>(32, n - i), copy_end, at + i, w);
    }
    return w;
  }
#else
  // Writes the converted bytes [from, to) of the text at `w`; returns the end of what it wrote.
  char* convert(size_t from, size_t to, char* w) const {
    const char* s = text.data();
    const char* p = s + from;
    const char* const end = s + to;
    // Continuation bytes before the first character belong to none: kept as they are.
    while (p < end && is_continuation(*p)) *w++ = *p++;
    constexpr size_t kChunk = 32;
    while (end - p >= static_cast<ptrdiff_t>(kChunk + 8)) {
      if (all_ascii(p, kChunk / 8)) {
        for (size_t j = 0; j < kChunk; j += 8) {
          const uint64_t y = flip_ascii_case(load8(p + j), Upper);
          std::memcpy(w + j, &y, 8);
        }
        w += kChunk;
      } else {
        w = chunk<false>(p, start_bits(p, kChunk / 8), end, static_cast<size_t>(p - s), w);
      }
      p += kChunk;
    }
    const size_t n = static_cast<size_t>(end - p);
    if (n == 0) return w;
    if (to < 8) {
      // A short text from a zero-padded copy, so every read stays inside it.
      char buf[24] = {};
      std::memcpy(buf, s, to);
      const size_t at = static_cast<size_t>(p - s);
      return chunk<false>(buf + at, start_bits(buf + at, 1) & ((uint64_t{1} << n) - 1), buf + to,
                          at, w);
    }
    // The last bytes (under 40): every read ends at `end`, taking the bytes before it.
    std::array<uint64_t, 5> words{};
    uint64_t starts = 0;
    uint64_t any = 0;
    for (size_t j = 0; 8 * j < n; ++j) {
      const char* q = std::min(p + 8 * j, end - 8);
      words[j] = load8(q) >> (8 * (p + 8 * j - q));
      any |= words[j];
      starts |=
          ((~continuation_bits(words[j]) & kHighBits) >> 7) * 0x0102040810204080 >> 56 << (8 * j);
    }
    if ((any & kHighBits) == 0) {
      for (size_t j = 0; 8 * j < n; ++j) {
        const uint64_t y = flip_ascii_case(words[j], Upper);
        std::memcpy(w + 8 * j, &y, 8);
      }
      return w + n;
    }
    return chunk<true>(p, starts & ((uint64_t{1} << n) - 1), end, static_cast<size_t>(p - s), w);
  }
#endif
};

template <bool Upper>
void convert_case(std::string_view text, size_t from, size_t to, std::string& out) {
  const CaseConverter<Upper> converter{Upper ? upper_table() : lower_table(), text};
  const size_t base = out.size();
  out.resize_and_overwrite(base + (to - from) * 3 + kSlack, [&](char* start, size_t) {
    return static_cast<size_t>(converter.convert(from, to, start + base) - start);
  });
}

}  // namespace text_case

void append_upper(std::string_view text, std::string& out) {
  using namespace text_case;
  convert_case<true>(text, 0, text.size(), out);
}

void append_lower(std::string_view text, size_t from, size_t to, std::string& out) {
  using namespace text_case;
  convert_case<false>(text, from, to, out);
}

std::string initcap_text(std::string_view text) {
  using namespace text_case;
  const CaseConverter<true> upper{upper_table(), text};
  const CaseConverter<false> lower{lower_table(), text};
  const CharProperties& props = char_properties();
  std::string out;
  // One buffer for every piece: each conversion writes at most three times its bytes, plus the
  // room a conversion may store past its end.
  out.resize_and_overwrite(text.size() * 3 + kSlack, [&](char* start, size_t) {
    char* w = start;
    size_t i = 0;
    while (i < text.size()) {
      // A piece: its first character, the rest up to and including one white-space character.
      char32_t cp;
      const size_t first = utf8_decode_at(text, i, cp);
      const auto b0 = static_cast<uint8_t>(text[i]);
      if (first == 1) {
        *w++ = static_cast<char>(b0 >= 'a' && b0 <= 'z' ? b0 - ('a' - 'A') : b0);
      } else {
        w = upper.convert(i, i + first, w);
      }
      i += first;
      if (props.white_space(cp)) continue;
      size_t end = i;
      while (end < text.size()) {
        char32_t c;
        end += utf8_decode_at(text, end, c);
        if (props.white_space(c)) break;
      }
      w = lower.convert(i, end, w);
      i = end;
    }
    return static_cast<size_t>(w - start);
  });
  return out;
}

bool is_unicode_white_space(char32_t cp) { return unicode::is_white_space(cp); }

}  // namespace morvel::sql
