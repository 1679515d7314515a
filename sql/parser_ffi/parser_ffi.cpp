// The parser call. Buffers of the library are held by one guard from the moment the parse
// returns, so each is released exactly once on every path (both when an error record also names
// a data buffer); the reply is released as soon as it is decoded.
#include "sql/parser_ffi/parser_ffi.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>

#include "common/bytes.h"
#include "sql/ast/decode.h"
#include "sql/ast/wire_value.h"
#include "sql/parser_ffi/sql_text_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define MORVEL_FOLD_BLOCKS 1
#define MORVEL_AVX2 __attribute__((target("avx2")))
#endif

namespace morvel::sql {

namespace {

namespace ts = text_scan;

// The word that names the parser library in the messages below.
constexpr std::string_view kLibraryWord = "morvel";
constexpr std::string_view kDefectPrefix =
    "internal parser defect (this is a parser bug, not invalid SQL): ";
static_assert(kDefectPrefix.size() == 64);
constexpr std::string_view kPositionPrefix = "Parse error at line ";

std::once_flag g_linked_parser_started;

// The buffers of one ParserResult, each released once.
class ReplyBuffers {
 public:
  ReplyBuffers(const ParserLibrary& lib, const ParserResult& r) : lib_(lib), r_(r) {}
  ReplyBuffers(const ReplyBuffers&) = delete;
  ReplyBuffers& operator=(const ReplyBuffers&) = delete;
  ~ReplyBuffers() {
    release_data();
    if (r_.error_msg != nullptr) lib_.free_buffer(r_.error_msg);
  }
  const ParserResult& record() const { return r_; }
  void release_data() {
    if (r_.data != nullptr) lib_.free_buffer(r_.data);
    r_.data = nullptr;
  }

 private:
  const ParserLibrary& lib_;
  ParserResult r_;
};

std::string contract_version_text(std::string_view version) {
  std::string s = "linked ";
  s.append(kLibraryWord).append(" parser contract ").append(version);
  return s;
}

// An unsigned decimal: an optional "+", at least one digit, nothing else, within 64 bits.
bool parse_position(std::string_view s, uint64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (!ts::is_digit(static_cast<unsigned char>(c))) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

SourcePosition position_of(std::string_view text) {
  if (!text.starts_with(kPositionPrefix)) return {};
  const std::string_view rest = text.substr(kPositionPrefix.size());
  const size_t col = rest.find(", col ");
  if (col == std::string_view::npos) return {};
  const std::string_view after = rest.substr(col + 6);
  const size_t colon = after.find(':');
  if (colon == std::string_view::npos) return {};
  SourcePosition p;
  if (!parse_position(rest.substr(0, col), p.line) ||
      !parse_position(after.substr(0, colon), p.column)) {
    return {};
  }
  return p;
}

// What a word does to the NATURAL state and the set-operator note, by its lower case.
enum class MarkerWord : uint8_t { Other, Join, Natural, JoinType, Cross, SetOperator };

inline bool word_is(const char* w, const char (&lit)[6]) { return std::memcmp(w, lit, 5) == 0; }

// `w` holds `n` lower-case word bytes.
inline MarkerWord marker_word(const char* w, size_t n) {
  switch (n) {
    case 4:
      if (std::memcmp(w, "join", 4) == 0) return MarkerWord::Join;
      if (std::memcmp(w, "left", 4) == 0 || std::memcmp(w, "full", 4) == 0) {
        return MarkerWord::JoinType;
      }
      return MarkerWord::Other;
    case 5:
      if (word_is(w, "right") || word_is(w, "inner") || word_is(w, "outer")) {
        return MarkerWord::JoinType;
      }
      if (word_is(w, "cross")) return MarkerWord::Cross;
      if (word_is(w, "union")) return MarkerWord::SetOperator;
      return MarkerWord::Other;
    case 6:
      return std::memcmp(w, "except", 6) == 0 ? MarkerWord::SetOperator : MarkerWord::Other;
    case 7:
      return std::memcmp(w, "natural", 7) == 0 ? MarkerWord::Natural : MarkerWord::Other;
    case 9:
      return std::memcmp(w, "intersect", 9) == 0 ? MarkerWord::SetOperator : MarkerWord::Other;
    default:
      return MarkerWord::Other;
  }
}

// Byte classes of the marker scan (the lexer's, see sql_text_scan.h).
enum PrepareClass : uint8_t {
  kPrepOther,
  kPrepBlank,
  kPrepWord,
  kPrepDigit,
  kPrepQuote,
  kPrepCommentStart,
  kPrepOpen,
  kPrepClose
};
// What the folding pass asks of a byte.
enum FoldFlag : uint8_t {
  kRunStart = 1,            // ' " - or /: may open a quoted run or a comment
  kLetterOrUnderscore = 2,  // a byte no keyword can follow inside one word
  kKeywordInitial = 4,      // j, u, i or e in either case: JOIN, UNION, INTERSECT, EXCEPT
};
struct PrepareTables {
  uint8_t cls[256] = {};
  bool word_byte[256] = {};
  uint8_t fold[256] = {};
  char lower[256] = {};
};
constexpr PrepareTables build_prepare_tables() {
  PrepareTables t{};
  for (int c = 0; c < 256; ++c) {
    const auto u = static_cast<unsigned char>(c);
    t.lower[c] = static_cast<char>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u);
    t.word_byte[c] = ts::is_word_byte(u);
    if (ts::is_word_start(u)) {
      t.cls[c] = kPrepWord;
      t.fold[c] |= kLetterOrUnderscore;
    } else if (ts::is_digit(u)) {
      t.cls[c] = kPrepDigit;
    } else if (ts::is_blank(u)) {
      t.cls[c] = kPrepBlank;
    }
  }
  for (const char c : {'\'', '"', '-', '/'}) t.fold[static_cast<unsigned char>(c)] |= kRunStart;
  for (const char c : {'j', 'u', 'i', 'e', 'J', 'U', 'I', 'E'}) {
    t.fold[static_cast<unsigned char>(c)] |= kKeywordInitial;
  }
  t.cls[static_cast<unsigned char>('\'')] = t.cls[static_cast<unsigned char>('"')] = kPrepQuote;
  t.cls[static_cast<unsigned char>('-')] = t.cls[static_cast<unsigned char>('/')] =
      kPrepCommentStart;
  t.cls[static_cast<unsigned char>('(')] = kPrepOpen;
  t.cls[static_cast<unsigned char>(')')] = kPrepClose;
  return t;
}
constexpr PrepareTables kPrepare = build_prepare_tables();

inline unsigned char byte_at(std::string_view t, size_t i) {
  return static_cast<unsigned char>(t[i]);
}

// Which of the words JOIN, UNION, INTERSECT or EXCEPT (any ASCII case) starts at `p` and ends
// at the end of the text or before a byte that is no word byte. OR-ing 0x20 maps only letters
// onto letters.
enum class Keyword : uint8_t { None, Join, SetOperator };
Keyword keyword_at(std::string_view t, size_t p) {
  std::string_view word;
  switch (byte_at(t, p) | 0x20) {
    case 'j':
      word = "join";
      break;
    case 'u':
      word = "union";
      break;
    case 'i':
      word = "intersect";
      break;
    case 'e':
      word = "except";
      break;
    default:
      return Keyword::None;
  }
  if (t.size() - p < word.size()) return Keyword::None;
  for (size_t k = 1; k < word.size(); ++k) {
    if ((byte_at(t, p + k) | 0x20) != static_cast<unsigned char>(word[k])) return Keyword::None;
  }
  const size_t end = p + word.size();
  if (end != t.size() && ts::is_word_byte(byte_at(t, end))) return Keyword::None;
  return word.size() == 4 ? Keyword::Join : Keyword::SetOperator;
}

#if defined(MORVEL_FOLD_BLOCKS)
// Bit masks of one block of 16 or 32 bytes, bit k for byte k.
struct BlockMasks {
  uint32_t run_starts;           // ' " - /
  uint32_t letters_underscores;  // A-Z a-z _
  uint32_t keyword_initials;     // j u i e in either case
};

// Writes the 16 bytes at `t` to `f` with their ASCII letters in lower case (SSE2, the x86-64
// baseline).
inline BlockMasks fold_block16(const char* t, char* f) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i lv = _mm_or_si128(v, case_bit);
  // lv is a lower-case letter exactly when v is a letter: 'a'..'z' moved to the bottom of the
  // signed byte range.
  const __m128i letter =
      _mm_cmplt_epi8(_mm_add_epi8(lv, _mm_set1_epi8(static_cast<char>(128 - 'a'))),
                     _mm_set1_epi8(static_cast<char>(-128 + 26)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(f), _mm_or_si128(v, _mm_and_si128(letter, case_bit)));
  auto is = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  const __m128i runs =
      _mm_or_si128(_mm_or_si128(is(v, '\''), is(v, '"')), _mm_or_si128(is(v, '-'), is(v, '/')));
  const __m128i initials =
      _mm_or_si128(_mm_or_si128(is(lv, 'j'), is(lv, 'u')), _mm_or_si128(is(lv, 'i'), is(lv, 'e')));
  return {static_cast<uint32_t>(_mm_movemask_epi8(runs)),
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(letter, is(v, '_')))),
          static_cast<uint32_t>(_mm_movemask_epi8(initials))};
}

MORVEL_AVX2 inline __m256i bytes_equal(__m256i x, char c) {
  return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(c));
}

// The same for 32 bytes (AVX2, used after the run-time processor test).
MORVEL_AVX2 inline BlockMasks fold_block32(const char* t, char* f) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const __m256i lv = _mm256_or_si256(v, case_bit);
  const __m256i letter =
      _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(-128 + 26)),
                        _mm256_add_epi8(lv, _mm256_set1_epi8(static_cast<char>(128 - 'a'))));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(f),
                      _mm256_or_si256(v, _mm256_and_si256(letter, case_bit)));
  const __m256i runs = _mm256_or_si256(_mm256_or_si256(bytes_equal(v, '\''), bytes_equal(v, '"')),
                                       _mm256_or_si256(bytes_equal(v, '-'), bytes_equal(v, '/')));
  const __m256i initials =
      _mm256_or_si256(_mm256_or_si256(bytes_equal(lv, 'j'), bytes_equal(lv, 'u')),
                      _mm256_or_si256(bytes_equal(lv, 'i'), bytes_equal(lv, 'e')));
  return {static_cast<uint32_t>(_mm256_movemask_epi8(runs)),
          static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(letter, bytes_equal(v, '_')))),
          static_cast<uint32_t>(_mm256_movemask_epi8(initials))};
}

// 32 bytes of 0xff, then 32 of 0: loaded at 32 - k, the first k bytes are 0xff.
alignas(64) constexpr uint8_t kKeepBytes[64] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The block widths as the shared block loop (fold_blocks) uses them: `fold` one block, and
// `fold_last` the block that ends the text, whose first `skip` bytes, settled before, keep what
// they hold.
struct Sse2Blocks {
  static constexpr size_t kWidth = 16;
  static BlockMasks fold(const char* t, char* f) { return fold_block16(t, f); }
  // The bytes of the block equal to `q`.
  static uint32_t bytes_of(const char* t, char q) {
    return static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)), _mm_set1_epi8(q))));
  }
  // Bytes [from, to) of the folded block back as written.
  static void unfold(const char* t, char* f, size_t from, size_t to) {
    auto* out = reinterpret_cast<__m128i*>(f);
    const __m128i range =
        _mm_andnot_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepBytes + 32 - from)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepBytes + 32 - to)));
    _mm_storeu_si128(
        out,
        _mm_or_si128(_mm_and_si128(range, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t))),
                     _mm_andnot_si128(range, _mm_loadu_si128(out))));
  }
  static BlockMasks fold_last(const char* t, char* f, size_t skip) {
    auto* out = reinterpret_cast<__m128i*>(f);
    const __m128i kept = _mm_loadu_si128(out);
    const BlockMasks m = fold_block16(t, f);
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepBytes + 32 - skip));
    _mm_storeu_si128(
        out, _mm_or_si128(_mm_and_si128(keep, kept), _mm_andnot_si128(keep, _mm_loadu_si128(out))));
    return m;
  }
};

struct Avx2Blocks {
  static constexpr size_t kWidth = 32;
  MORVEL_AVX2 static BlockMasks fold(const char* t, char* f) { return fold_block32(t, f); }
  MORVEL_AVX2 static uint32_t bytes_of(const char* t, char q) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(
        bytes_equal(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)), q)));
  }
  MORVEL_AVX2 static void unfold(const char* t, char* f, size_t from, size_t to) {
    auto* out = reinterpret_cast<__m256i*>(f);
    const __m256i range = _mm256_andnot_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeepBytes + 32 - from)),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeepBytes + 32 - to)));
    _mm256_storeu_si256(
        out, _mm256_blendv_epi8(_mm256_loadu_si256(out),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)), range));
  }
  MORVEL_AVX2 static BlockMasks fold_last(const char* t, char* f, size_t skip) {
    auto* out = reinterpret_cast<__m256i*>(f);
    const __m256i kept = _mm256_loadu_si256(out);
    const BlockMasks m = fold_block32(t, f);
    const __m256i keep =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeepBytes + 32 - skip));
    _mm256_storeu_si256(out, _mm256_blendv_epi8(_mm256_loadu_si256(out), kept, keep));
    return m;
  }
};

bool detect_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
// Read before its start (a parse from another static initialiser) it is false: SSE2 blocks.
const bool g_fold_avx2 = detect_avx2();
#endif

// What the folding pass saw: the quoted runs and comments, and where a word JOIN starts. When
// the pass cannot vouch for these (a possible set operator, a JOIN right after a digit, too
// many to note), the markers take the token-by-token scan.
struct FoldNotes {
  struct Run {
    size_t start;
    size_t end;
    bool comment;
  };
  static constexpr size_t kMaxRuns = 64;
  static constexpr size_t kMaxJoins = 16;
  Run runs[kMaxRuns];
  size_t run_count = 0;
  size_t joins[kMaxJoins];
  size_t join_count = 0;
  bool scan = false;
  bool runs_full = false;  // more runs than noted

  // A JOIN, UNION, INTERSECT or EXCEPT may start at `p`, which follows no letter or "_".
  void candidate(std::string_view t, size_t p) {
    switch (keyword_at(t, p)) {
      case Keyword::None:
        return;
      case Keyword::Join:
        // After a digit the word may be the end of a longer one (x9join) or follow a number.
        if (p > 0 && ts::is_digit(byte_at(t, p - 1))) break;
        if (join_count == kMaxJoins) break;
        joins[join_count++] = p;
        return;
      case Keyword::SetOperator:
        break;
    }
    scan = true;
  }
  void run(size_t start, size_t end, bool comment) {
    if (run_count == kMaxRuns) {
      runs_full = true;  // only a JOIN needs them
      return;
    }
    runs[run_count++] = {start, end, comment};
  }
};

#if defined(MORVEL_FOLD_BLOCKS)
// Keyword initials found by the block loops, checked after them so that the loops make no call
// (and keep their constants in registers).
struct PendingCandidates {
  static constexpr size_t kMax = 8;
  size_t block_at[kMax];
  uint32_t bits[kMax];
  size_t count = 0;

  bool full() const { return count == kMax; }
  void add(size_t i, uint32_t b) {
    block_at[count] = i;
    bits[count] = b;
    count += b != 0;
  }
  void check(std::string_view t, FoldNotes& notes) {
    for (size_t k = 0; k < count; ++k) {
      for (uint32_t b = bits[k]; b != 0 && !notes.scan; b &= b - 1) {
        notes.candidate(t, block_at[k] + static_cast<size_t>(std::countr_zero(b)));
      }
    }
    count = 0;
  }
};

// The share of the folded block at `i` of `width` bytes that is outside runs for certain: the
// whole block, or the bytes before its first run start. Notes its candidates when `look`;
// returns that length.
inline size_t settle_block(const BlockMasks& m, size_t i, size_t width, bool& after_letter,
                           PendingCandidates& pending, bool look) {
  const uint32_t whole = width == 32 ? 0xffffffffu : (uint32_t{1} << width) - 1;
  const uint32_t before_run = m.run_starts ? (m.run_starts & (0u - m.run_starts)) - 1 : whole;
  if (look) {
    pending.add(i, m.keyword_initials & before_run &
                       ~((m.letters_underscores << 1) | uint32_t{after_letter}));
  }
  if (m.run_starts == 0) {
    after_letter = ((m.letters_underscores >> (width - 1)) & 1) != 0;
    return width;
  }
  return static_cast<size_t>(std::countr_zero(m.run_starts));
}

inline void shift_masks(BlockMasks& m, size_t k) {
  m.run_starts >>= k;
  m.letters_underscores >>= k;
  m.keyword_initials >>= k;
}

// End, within the block at `i`, of the quoted run that opens at its byte `k`: just past the
// closing quote (a doubled quote stands for one). 0 when byte k is no quote or the run does not
// close before the block's last byte (whose successor the block cannot see).
template <class Blocks>
inline size_t quote_end_in_block(std::string_view t, size_t i, size_t k) {
  constexpr size_t kWidth = Blocks::kWidth;
  const char q = t[i + k];
  if (q != '\'' && q != '"') return 0;
  const uint32_t same = Blocks::bytes_of(t.data() + i, q);
  for (size_t p = k + 1; p < kWidth;) {
    const uint32_t rest = same >> p;
    if (rest == 0) return 0;
    const size_t close = p + static_cast<size_t>(std::countr_zero(rest));
    if (close + 1 >= kWidth) return 0;
    if (((same >> (close + 1)) & 1) == 0) return close + 1;
    p = close + 2;
  }
  return 0;
}

// Folds the blocks from `at`, then the bytes left through the block that ends the text; stops
// at a run start and tells whether it did. The text holds at least one block.
template <class Blocks>
inline bool fold_blocks(std::string_view t, char* f, size_t& at, bool& after_letter,
                        FoldNotes& notes) {
  constexpr size_t kWidth = Blocks::kWidth;
  const size_t n = t.size();
  size_t i = at;
  bool after = after_letter;
  PendingCandidates pending;
  bool at_run = false;
  while (!at_run && n - i >= kWidth) {
    const bool look = !notes.scan;
    do {
      size_t settled =
          settle_block(Blocks::fold(t.data() + i, f + i), i, kWidth, after, pending, look);
      if (settled < kWidth) {
        // A quoted run that closes inside the block is put back as written without leaving
        // the loop.
        if (const size_t end = quote_end_in_block<Blocks>(t, i, settled)) {
          Blocks::unfold(t.data() + i, f + i, settled, end);
          if (look) notes.run(i + settled, i + end, false);
          after = false;
          settled = end;
        } else {
          at_run = true;
        }
      }
      i += settled;
    } while (!at_run && n - i >= kWidth && !pending.full());
    pending.check(t, notes);
  }
  if (!at_run && i < n) {
    const size_t base = n - kWidth;
    const size_t skip = i - base;
    BlockMasks m = Blocks::fold_last(t.data() + base, f + base, skip);
    shift_masks(m, skip);
    i += settle_block(m, i, kWidth - skip, after, pending, !notes.scan);
    at_run = i < n;
    pending.check(t, notes);
  }
  at = i;
  after_letter = after;
  return at_run;
}

// Each width compiled as one body (flatten), so the loop keeps its constants in registers.
__attribute__((flatten)) bool fold_blocks16(std::string_view t, char* f, size_t& at,
                                            bool& after_letter, FoldNotes& notes) {
  return fold_blocks<Sse2Blocks>(t, f, at, after_letter, notes);
}
MORVEL_AVX2 __attribute__((flatten)) bool fold_blocks32(std::string_view t, char* f, size_t& at,
                                                        bool& after_letter, FoldNotes& notes) {
  return fold_blocks<Avx2Blocks>(t, f, at, after_letter, notes);
}
#endif

// Writes `t` to `f` with every ASCII letter outside quoted runs and comments in lower case
// (inside them every byte as written), and notes the runs and the JOIN words. A word JOIN,
// UNION, INTERSECT or EXCEPT starts with its initial right after a byte that is no letter or
// "_" (a digit before it may end a number), so only those bytes are checked. Runs of 32 or 16
// bytes without ' " - or / go as one block; so do the last bytes of a text of 16 or more.
void fold_text(std::string_view t, char* f, FoldNotes& notes) {
  const char* s = t.data();
  const size_t n = t.size();
  bool after_letter = false;  // the byte before i is a letter or "_"
  size_t i = 0;
  for (;;) {
    bool at_run = false;
#if defined(MORVEL_FOLD_BLOCKS)
    if (n >= 32 && g_fold_avx2) {
      if (!fold_blocks32(t, f, i, after_letter, notes)) return;
      at_run = true;
    } else if (n >= 16) {
      if (!fold_blocks16(t, f, i, after_letter, notes)) return;
      at_run = true;
    }
#endif
    if (!at_run) {
      for (; i < n; ++i) {
        const unsigned char c = byte_at(t, i);
        const uint8_t flags = kPrepare.fold[c];
        if (flags & kRunStart) break;
        f[i] = kPrepare.lower[c];
        if ((flags & kKeywordInitial) && !after_letter && !notes.scan) notes.candidate(t, i);
        after_letter = (flags & kLetterOrUnderscore) != 0;
      }
      if (i == n) return;
    }
    // Quoted runs and comments are copied as written; so is a "-" or "/" that opens neither.
    // Each ends in a byte that is no letter, or at the end.
    const bool quote = s[i] == '\'' || s[i] == '"';
    const size_t end = quote ? ts::quoted_end(t, i) : ts::comment_end(t, i);
    if (end == 0) {
      f[i] = s[i];
      ++i;
    } else {
      std::memcpy(f + i, s + i, end - i);
      if (!notes.scan) notes.run(i, end, !quote);
      i = end;
    }
    after_letter = false;
  }
}

// The marker of the JOIN word at `p` of a folded text, read backwards over the tokens before
// it: CROSS right before it, or NATURAL with only LEFT, RIGHT, FULL, INNER or OUTER between.
// `runs` are the text's quoted runs and comments ending at or before `p`. None when a token
// before it starts with a digit (where a number ends and a word starts takes the forward scan).
std::optional<NaturalMarker> marker_before(std::string_view f, size_t p,
                                           std::span<const FoldNotes::Run> runs) {
  size_t k = runs.size();  // runs[k - 1] is the last run ending at or before q
  size_t q = p;
  bool first = true;
  for (;;) {
    // Back over blanks and comments to the end of the token before.
    while (q > 0) {
      if (k > 0 && runs[k - 1].end == q) {
        if (!runs[k - 1].comment) return NaturalMarker{};  // a quoted run
        q = runs[--k].start;
      } else if (ts::is_blank(byte_at(f, q - 1))) {
        --q;
      } else {
        break;
      }
    }
    if (q == 0 || !kPrepare.word_byte[byte_at(f, q - 1)]) return NaturalMarker{};
    size_t r = q - 1;
    while (r > 0 && kPrepare.word_byte[byte_at(f, r - 1)]) --r;
    if (ts::is_digit(byte_at(f, r))) return std::nullopt;
    switch (marker_word(f.data() + r, q - r)) {
      case MarkerWord::Cross:
        return NaturalMarker{false, first};
      case MarkerWord::JoinType:
        first = false;
        q = r;
        continue;
      case MarkerWord::Natural:
        return NaturalMarker{true, false};
      default:
        return NaturalMarker{};
    }
  }
}

// The NATURAL markers and the set-operator note of a folded text, token by token as the lexer
// reads it.
void scan_markers(std::string_view f, PreparedSql& out) {
  const size_t n = f.size();
  bool natural = false;  // NATURAL seen, with only join-type words since
  bool cross = false;    // the last token was CROSS
  uint64_t depth = 0;    // parentheses open
  size_t i = 0;
  while (i < n) {
    switch (kPrepare.cls[byte_at(f, i)]) {
      case kPrepBlank:
        while (++i < n && kPrepare.cls[byte_at(f, i)] == kPrepBlank) {
        }
        continue;
      case kPrepWord: {
        const size_t start = i;
        while (++i < n && kPrepare.word_byte[byte_at(f, i)]) {
        }
        switch (marker_word(f.data() + start, i - start)) {
          case MarkerWord::Join:
            out.markers.push_back({natural, cross});
            natural = cross = false;
            break;
          case MarkerWord::Natural:
            natural = true;
            cross = false;
            break;
          case MarkerWord::JoinType:
            cross = false;
            break;
          case MarkerWord::Cross:
            natural = false;
            cross = true;
            break;
          case MarkerWord::SetOperator:
            if (depth == 0) out.top_level_set_operator = true;
            natural = cross = false;
            break;
          case MarkerWord::Other:
            natural = cross = false;
            break;
        }
        continue;
      }
      case kPrepDigit:
        i = ts::number_end(f, i);
        natural = cross = false;
        continue;
      case kPrepQuote:
        i = ts::quoted_end(f, i);
        natural = cross = false;
        continue;
      case kPrepCommentStart:
        if (const size_t end = ts::comment_end(f, i)) {
          i = end;  // a comment is passed over like white space
          continue;
        }
        break;
      case kPrepOpen:
        ++depth;
        break;
      case kPrepClose:
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
    natural = cross = false;
    ++i;
  }
}

// A thread's folded-text and marker buffers, kept from one parse to the next so that a parse
// allocates neither; one larger than kKeptBufferBytes is freed instead.
struct SpareBuffers {
  std::string text;
  std::vector<NaturalMarker> markers;
};
thread_local SpareBuffers t_spare;
constexpr size_t kKeptBufferBytes = 64 * 1024;

void keep_text_buffer(std::string& text) {
  if (text.capacity() > kKeptBufferBytes || text.capacity() <= t_spare.text.capacity()) return;
  text.clear();
  t_spare.text = std::move(text);
}

void keep_marker_buffer(std::vector<NaturalMarker>& markers) {
  if (markers.capacity() * sizeof(NaturalMarker) > kKeptBufferBytes ||
      markers.capacity() <= t_spare.markers.capacity()) {
    return;
  }
  markers.clear();
  t_spare.markers = std::move(markers);
}

}  // namespace

const ParserLibrary& linked_parser_library() {
  static const ParserLibrary lib{&morvel_parser_init, &morvel_parser_version, &morvel_parse_sql,
                                 &morvel_free_buffer, &g_linked_parser_started};
  return lib;
}

void init_parser_once(const ParserLibrary& lib) { std::call_once(*lib.started, lib.init); }

PreparedSql prepare_sql_text(std::string_view t) {
  PreparedSql out;
  out.folded = std::move(t_spare.text);
  FoldNotes notes;
  // The size given back is the text's: g++ 12 hands the callback the grown capacity.
  out.folded.resize_and_overwrite(t.size(), [&](char* f, size_t) {
    fold_text(t, f, notes);
    return t.size();
  });
  if (!notes.scan && notes.join_count == 0) return out;  // no marker, no set operator
  out.markers = std::move(t_spare.markers);
  if (!notes.scan && !notes.runs_full) {
    const std::span<const FoldNotes::Run> runs(notes.runs, notes.run_count);
    size_t before = 0;  // runs[0, before) end at or before the JOIN
    for (size_t j = 0; j < notes.join_count && !notes.scan; ++j) {
      const size_t p = notes.joins[j];
      while (before < runs.size() && runs[before].end <= p) ++before;
      if (const auto m = marker_before(out.folded, p, runs.first(before))) {
        out.markers.push_back(*m);
      } else {
        notes.scan = true;
      }
    }
    if (!notes.scan) return out;
    out.markers.clear();
  }
  scan_markers(out.folded, out);
  return out;
}

ParserError parser_error_from_text(std::string_view text) {
  if (text.starts_with(kDefectPrefix)) {
    return ParserError::InternalDefect{std::string(text.substr(kDefectPrefix.size()))};
  }
  return ParserError::UnexpectedToken{position_of(text), "valid SQL", std::string(text)};
}

Result<std::vector<ast::Statement>, ParserError> ffi_parse_sql(const ParserLibrary& lib,
                                                               std::string_view text) {
  return ffi_parse_prepared(lib, prepare_sql_text(text));
}

Result<std::vector<ast::Statement>, ParserError> ffi_parse_prepared(const ParserLibrary& lib,
                                                                    PreparedSql&& prepared) {
  init_parser_once(lib);
  const char* v = lib.version();
  if (v == nullptr || std::string_view(v) != kParserContractVersion) {
    const std::string version = v ? ast::lossy_utf8(v) : std::string();
    return unexpected(ParserError::UnexpectedToken{
        {0, 0}, contract_version_text(kParserContractVersion), contract_version_text(version)});
  }
  // The folded copy is NUL-terminated by the string; the thread keeps its buffer for the next
  // parse as soon as the call returns.
  const ParserResult result =
      lib.parse(prepared.folded.c_str(), static_cast<int32_t>(prepared.folded.size()));
  keep_text_buffer(prepared.folded);
  ReplyBuffers buffers(lib, result);

  if (result.is_error & 1) {
    std::string_view message;
    if (result.error_msg != nullptr && result.error_len > 0) {
      message = std::string_view(result.error_msg, static_cast<size_t>(result.error_len));
    }
    return unexpected(parser_error_from_text(ast::lossy_utf8(message)));
  }
  if (result.data == nullptr || result.data_len <= 0) {
    std::string found = "empty payload from ";
    found.append(kLibraryWord).append(" parser (leaked exception at FFI boundary; see issue #40)");
    return unexpected(ParserError::UnexpectedToken{
        {0, 0}, "MessagePack AST matching docs/ffi-ast-contract.md", std::move(found)});
  }
  auto statements = ast::decode_reply(ByteView(result.data, static_cast<size_t>(result.data_len)));
  buffers.release_data();
  if (!statements) return unexpected(std::move(statements).error());
  auto marked = mark_natural_joins(*statements, prepared.markers);
  keep_marker_buffer(prepared.markers);
  if (marked) return unexpected(std::move(*marked));
  return statements;
}

Result<std::vector<ast::Statement>, ParserError> ffi_parse_sql(std::string_view text) {
  return ffi_parse_sql(linked_parser_library(), text);
}

}  // namespace morvel::sql
