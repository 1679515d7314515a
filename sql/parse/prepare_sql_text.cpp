// Case folding and NATURAL markers: the text as the parser call hands it to the parser. One
// pass of blocks folds every ASCII letter outside quoted runs and comments, notes where those
// runs stand, finds NUL bytes and the words JOIN, UNION, INTERSECT and EXCEPT; the markers are
// read from the words before each JOIN, or token by token when the pass cannot vouch for that.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "sql/parse/parser_ffi.h"
#include "sql/parse/spare_buffers.h"
#include "sql/parse/sql_text_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define MORVEL_FOLD_BLOCKS 1
#define MORVEL_AVX2 __attribute__((target("avx2")))
#endif

namespace morvel::sql {

namespace {

namespace ts = text_scan;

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
  [[gnu::noinline]] void candidate(std::string_view t, size_t p) {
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
  // A quoted run of `t`; one that starts where the last ended with the same quote continues it
  // (a doubled quote), so a run read in two pieces is noted as the lexer reads it.
  void quote_run(std::string_view t, size_t start, size_t end) {
    if (run_count > 0) {
      Run& last = runs[run_count - 1];
      if (!last.comment && last.end == start && t[last.start] == t[start]) {
        last.end = end;
        return;
      }
    }
    run(start, end, false);
  }
  void run(size_t start, size_t end, bool comment) {
    if (run_count == kMaxRuns) {
      runs_full = true;  // only a JOIN needs them
      return;
    }
    runs[run_count++] = {start, end, comment};
  }
};

// Bytes k >= `from` of a 64-bit mask, and bytes k < `to`; both for any count up to 65.
constexpr uint64_t bits_from(size_t from) { return from >= 64 ? 0 : ~uint64_t{0} << from; }
constexpr uint64_t bits_below(size_t to) { return ~bits_from(to); }

// What the block loop reads of a block of at most 64 bytes, bit k for byte k.
struct BlockMasks {
  uint64_t specials;             // nonzero when some ' " - or / may open a run or a comment
  uint64_t letters_underscores;  // A-Z a-z _
  uint64_t keyword_initials;     // j u i e in either case
};
// What the runs of a block are read from: where its ' " - / and its quotes stand.
struct RunMasks {
  uint64_t specials;
  uint64_t single_quotes;
  uint64_t double_quotes;
};

// A block width as the shared pass (fold_blocks) uses it: `load` reads a block's masks, writes
// it with its ASCII letters in lower case and or-s its NUL bytes into `nuls` (any(nuls) tells
// whether there was one); `load_tail` does the same but writes only the bytes from `skip` on;
// `restore` writes the bytes `kept` back as the text has them; `run_masks` reads a block again
// for its runs. Constants come once per loop (`consts`), not once per block.

// Bytes one by one: the width of any processor, and of a text shorter than a vector block.
struct ByteBlocks {
  static constexpr size_t kWidth = 16;
  struct Consts {};
  using Nuls = bool;
  static Consts consts() { return {}; }
  static bool any(const Nuls& n) { return n; }
  static BlockMasks load_tail(const char* t, char* f, Consts, Nuls& nuls, size_t skip) {
    BlockMasks m{};
    for (size_t k = 0; k < kWidth; ++k) {
      const unsigned char c = static_cast<unsigned char>(t[k]);
      const uint8_t flags = kPrepare.fold[c];
      m.specials |= uint64_t{(flags & kRunStart) != 0} << k;
      m.letters_underscores |= uint64_t{(flags & kLetterOrUnderscore) != 0} << k;
      m.keyword_initials |= uint64_t{(flags & kKeywordInitial) != 0} << k;
      nuls = nuls || c == 0;
      if (k >= skip) f[k] = kPrepare.lower[c];
    }
    return m;
  }
  static BlockMasks load(const char* t, char* f, Consts c, Nuls& nuls) {
    return load_tail(t, f, c, nuls, 0);
  }
  static void restore(const char* t, char* f, uint64_t kept) {
    for (size_t k = 0; k < kWidth; ++k) {
      if ((kept >> k) & 1) f[k] = t[k];
    }
  }
  static RunMasks run_masks(const char* t) {
    RunMasks m{};
    for (size_t k = 0; k < kWidth; ++k) {
      m.specials |= uint64_t{(kPrepare.fold[static_cast<unsigned char>(t[k])] & kRunStart) != 0}
                    << k;
      m.single_quotes |= uint64_t{t[k] == '\''} << k;
      m.double_quotes |= uint64_t{t[k] == '"'} << k;
    }
    return m;
  }
};

#if defined(MORVEL_FOLD_BLOCKS)
// Each byte value the blocks compare against, 32 times. The loops read them through a pointer
// the optimiser cannot see through, so they stay operands in memory instead of being built anew
// for every block or held in registers the loop needs.
struct alignas(32) ByteSplats {
  uint8_t case_bit[32], letter_shift[32], letter_limit[32], single[32], dbl[32], dash[32],
      slash[32], underscore[32], j[32], u[32], i[32], e[32];
};
constexpr ByteSplats build_byte_splats() {
  ByteSplats s{};
  for (size_t k = 0; k < 32; ++k) {
    s.case_bit[k] = 0x20;
    s.letter_shift[k] = 128 - 'a';
    s.letter_limit[k] = 128 + 26;  // -128 + 26 as a signed byte
    s.single[k] = '\'';
    s.dbl[k] = '"';
    s.dash[k] = '-';
    s.slash[k] = '/';
    s.underscore[k] = '_';
    s.j[k] = 'j';
    s.u[k] = 'u';
    s.i[k] = 'i';
    s.e[k] = 'e';
  }
  return s;
}
constexpr ByteSplats kByteSplats = build_byte_splats();

inline const ByteSplats* byte_splats() {
  const ByteSplats* p = &kByteSplats;
  asm("" : "+r"(p));
  return p;
}

// 0xff for each byte whose bit is set in the low 16 bits of `bits`.
inline __m128i byte_mask16(uint64_t bits) {
  __m128i x = _mm_cvtsi32_si128(static_cast<int>(bits & 0xffff));
  x = _mm_unpacklo_epi8(x, x);  // each byte of bits twice, then four, then eight times
  x = _mm_unpacklo_epi16(x, x);
  x = _mm_unpacklo_epi32(x, x);
  const __m128i select = _mm_set1_epi64x(static_cast<int64_t>(0x8040201008040201));
  return _mm_cmpeq_epi8(_mm_and_si128(x, select), select);
}

// 16 bytes (SSE2, the x86-64 baseline).
struct Sse2Blocks {
  static constexpr size_t kWidth = 16;
  using Consts = const ByteSplats*;
  using Nuls = __m128i;
  static Consts consts() { return byte_splats(); }
  static bool any(const Nuls& n) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(n, _mm_setzero_si128())) != 0xffff;
  }
  static __m128i splat(const uint8_t (&bytes)[32]) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
  }
  static uint64_t bits(__m128i x) { return static_cast<uint64_t>(_mm_movemask_epi8(x)); }
  static BlockMasks read(const char* t, __m128i& folded, Consts c, Nuls& nuls) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    const __m128i lv = _mm_or_si128(v, splat(c->case_bit));
    // lv is a lower-case letter exactly when v is a letter: 'a'..'z' moved to the bottom of the
    // signed byte range.
    const __m128i letter =
        _mm_cmplt_epi8(_mm_add_epi8(lv, splat(c->letter_shift)), splat(c->letter_limit));
    folded = _mm_or_si128(v, _mm_and_si128(letter, splat(c->case_bit)));
    nuls = _mm_or_si128(nuls, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    const __m128i specials = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, splat(c->single)), _mm_cmpeq_epi8(v, splat(c->dbl))),
        _mm_or_si128(_mm_cmpeq_epi8(v, splat(c->dash)), _mm_cmpeq_epi8(v, splat(c->slash))));
    const __m128i initials = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(lv, splat(c->j)), _mm_cmpeq_epi8(lv, splat(c->u))),
        _mm_or_si128(_mm_cmpeq_epi8(lv, splat(c->i)), _mm_cmpeq_epi8(lv, splat(c->e))));
    return {bits(specials), bits(_mm_or_si128(letter, _mm_cmpeq_epi8(v, splat(c->underscore)))),
            bits(initials)};
  }
  static BlockMasks load(const char* t, char* f, Consts c, Nuls& nuls) {
    __m128i folded;
    const BlockMasks m = read(t, folded, c, nuls);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(f), folded);
    return m;
  }
  static BlockMasks load_tail(const char* t, char* f, Consts c, Nuls& nuls, size_t skip) {
    __m128i folded;
    const BlockMasks m = read(t, folded, c, nuls);
    auto* out = reinterpret_cast<__m128i*>(f);
    const __m128i from_skip = byte_mask16(bits_from(skip));
    _mm_storeu_si128(out, _mm_or_si128(_mm_and_si128(from_skip, folded),
                                       _mm_andnot_si128(from_skip, _mm_loadu_si128(out))));
    return m;
  }
  static void restore(const char* t, char* f, uint64_t kept) {
    auto* out = reinterpret_cast<__m128i*>(f);
    const __m128i keep = byte_mask16(kept);
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    _mm_storeu_si128(
        out, _mm_or_si128(_mm_and_si128(keep, text), _mm_andnot_si128(keep, _mm_loadu_si128(out))));
  }
  static RunMasks run_masks(const char* t) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    auto is = [&](char q) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(q)); };
    const __m128i single = is('\'');
    const __m128i dbl = is('"');
    return {bits(_mm_or_si128(_mm_or_si128(single, dbl), _mm_or_si128(is('-'), is('/')))),
            bits(single), bits(dbl)};
  }
};

// 0xff for each byte whose bit is set in the low 32 bits of `bits`.
MORVEL_AVX2 inline __m256i byte_mask32(uint64_t bits) {
  const __m256i spread =
      _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(bits))),
                          _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                           2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i select = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, select), select);
}

MORVEL_AVX2 inline __m256i splat32(const uint8_t (&bytes)[32]) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}
MORVEL_AVX2 inline uint64_t bits32(__m256i x) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(x)));
}

// 32 bytes read as vectors (AVX2, used after the run-time processor test): the text folded,
// and the byte classes the masks are taken from.
struct Avx2Vectors {
  __m256i folded;
  __m256i specials;
  __m256i letters_underscores;
  __m256i initials;
};
MORVEL_AVX2 inline Avx2Vectors read_avx2(const char* t, const ByteSplats* c, __m256i& nuls) {
  Avx2Vectors r;
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
  const __m256i lv = _mm256_or_si256(v, splat32(c->case_bit));
  const __m256i letter =
      _mm256_cmpgt_epi8(splat32(c->letter_limit), _mm256_add_epi8(lv, splat32(c->letter_shift)));
  r.folded = _mm256_or_si256(v, _mm256_and_si256(letter, splat32(c->case_bit)));
  nuls = _mm256_or_si256(nuls, _mm256_cmpeq_epi8(v, _mm256_setzero_si256()));
  r.specials = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, splat32(c->single)),
                                               _mm256_cmpeq_epi8(v, splat32(c->dbl))),
                               _mm256_or_si256(_mm256_cmpeq_epi8(v, splat32(c->dash)),
                                               _mm256_cmpeq_epi8(v, splat32(c->slash))));
  r.initials = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(lv, splat32(c->j)), _mm256_cmpeq_epi8(lv, splat32(c->u))),
      _mm256_or_si256(_mm256_cmpeq_epi8(lv, splat32(c->i)), _mm256_cmpeq_epi8(lv, splat32(c->e))));
  r.letters_underscores = _mm256_or_si256(letter, _mm256_cmpeq_epi8(v, splat32(c->underscore)));
  return r;
}

struct Avx2Blocks {
  static constexpr size_t kWidth = 32;
  using Consts = const ByteSplats*;
  using Nuls = __m256i;
  static Consts consts() { return byte_splats(); }
  MORVEL_AVX2 static bool any(const Nuls& n) { return !_mm256_testz_si256(n, n); }
  MORVEL_AVX2 static BlockMasks load(const char* t, char* f, Consts c, Nuls& nuls) {
    const Avx2Vectors r = read_avx2(t, c, nuls);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(f), r.folded);
    return {bits32(r.specials), bits32(r.letters_underscores), bits32(r.initials)};
  }
  MORVEL_AVX2 static BlockMasks load_tail(const char* t, char* f, Consts c, Nuls& nuls,
                                          size_t skip) {
    const Avx2Vectors r = read_avx2(t, c, nuls);
    auto* out = reinterpret_cast<__m256i*>(f);
    _mm256_storeu_si256(
        out, _mm256_blendv_epi8(_mm256_loadu_si256(out), r.folded, byte_mask32(bits_from(skip))));
    return {bits32(r.specials), bits32(r.letters_underscores), bits32(r.initials)};
  }
  MORVEL_AVX2 static void restore(const char* t, char* f, uint64_t kept) {
    auto* out = reinterpret_cast<__m256i*>(f);
    _mm256_storeu_si256(out,
                        _mm256_blendv_epi8(_mm256_loadu_si256(out),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)),
                                           byte_mask32(kept)));
  }
  MORVEL_AVX2 static RunMasks run_masks(const char* t) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
    auto is = [&](char q) MORVEL_AVX2 { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(q)); };
    const __m256i single = is('\'');
    const __m256i dbl = is('"');
    return {
        bits32(_mm256_or_si256(_mm256_or_si256(single, dbl), _mm256_or_si256(is('-'), is('/')))),
        bits32(single), bits32(dbl)};
  }
};

// 64 bytes as two AVX2 halves: half the loop's work per byte. Whether any ' " - / stands in it
// is read from both halves at once.
struct Avx2PairBlocks {
  static constexpr size_t kWidth = 64;
  using Consts = const ByteSplats*;
  using Nuls = __m256i;
  static Consts consts() { return byte_splats(); }
  MORVEL_AVX2 static bool any(const Nuls& n) { return !_mm256_testz_si256(n, n); }
  MORVEL_AVX2 static BlockMasks load(const char* t, char* f, Consts c, Nuls& nuls) {
    const Avx2Vectors l = read_avx2(t, c, nuls);
    const Avx2Vectors h = read_avx2(t + 32, c, nuls);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(f), l.folded);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(f + 32), h.folded);
    const __m256i specials = _mm256_or_si256(l.specials, h.specials);
    return {static_cast<uint64_t>(!_mm256_testz_si256(specials, specials)),
            bits32(l.letters_underscores) | bits32(h.letters_underscores) << 32,
            bits32(l.initials) | bits32(h.initials) << 32};
  }
  MORVEL_AVX2 static void restore(const char* t, char* f, uint64_t kept) {
    if (kept & 0xffffffff) Avx2Blocks::restore(t, f, kept & 0xffffffff);
    if (kept >> 32) Avx2Blocks::restore(t + 32, f + 32, kept >> 32);
  }
  MORVEL_AVX2 static RunMasks run_masks(const char* t) {
    const RunMasks l = Avx2Blocks::run_masks(t);
    const RunMasks h = Avx2Blocks::run_masks(t + 32);
    return {l.specials | h.specials << 32, l.single_quotes | h.single_quotes << 32,
            l.double_quotes | h.double_quotes << 32};
  }
};

bool detect_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
// Read before its start (a parse from another static initialiser) it is false: SSE2 blocks.
const bool g_fold_avx2 = detect_avx2();
#endif

// Where the folding pass stands between blocks.
enum class InRun : uint8_t { None, SingleQuote, DoubleQuote };
struct FoldState {
  InRun run = InRun::None;
  bool after_letter = false;  // the byte before the block is a letter or "_"
  bool nul = false;           // a NUL byte was seen
  size_t run_start = 0;       // of the open quoted run
  size_t look_from = 0;       // the first byte not yet read for a quote or a comment start
};

// The bytes of the block at `base` of `width` bytes inside quoted runs and comments, bit k for
// byte k, read from s.look_from on as the lexer reads them; notes the runs that end in it. A
// comment that runs past the block sets `jump` to its end. Kept out of the block loop: most
// blocks hold no quote or comment.
[[gnu::noinline]] uint64_t run_bytes(std::string_view t, const RunMasks& m, size_t base,
                                     size_t width, FoldState& s, size_t& jump, FoldNotes& notes) {
  const uint64_t all = bits_below(width);
  uint64_t in_run = s.run == InRun::None ? 0 : all;
  size_t p = s.look_from > base ? s.look_from - base : 0;  // at most width + 1
  for (;;) {
    uint64_t at = s.run == InRun::None          ? m.specials
                  : s.run == InRun::SingleQuote ? m.single_quotes
                                                : m.double_quotes;
    at &= bits_from(p);
    if (at == 0) break;
    p = static_cast<size_t>(std::countr_zero(at));
    const size_t a = base + p;
    if (s.run != InRun::None) {
      if (a + 1 < t.size() && t[a + 1] == t[a]) {
        p += 2;  // a doubled quote stands for one
        continue;
      }
      ++p;
      in_run &= bits_below(p);
      if (!notes.scan) notes.quote_run(t, s.run_start, a + 1);
      s.run = InRun::None;
      continue;
    }
    if (t[a] == '\'' || t[a] == '"') {
      s.run = t[a] == '\'' ? InRun::SingleQuote : InRun::DoubleQuote;
      s.run_start = a;
      in_run |= all & bits_from(p);
      ++p;
      continue;
    }
    const size_t end = ts::comment_end(t, a);
    if (end == 0) {  // a "-" or "/" that opens no comment
      ++p;
      continue;
    }
    if (!notes.scan) notes.run(a, end, true);
    in_run |= all & bits_from(p);
    if (end > base + width) {
      jump = s.look_from = end;
      return in_run;
    }
    p = end - base;
    in_run &= bits_below(p);
  }
  s.look_from = base + std::max(p, width);
  return in_run;
}

// Each bit set from the lowest one up to the next, the third up to the fourth, and so on (the
// bytes from an opening quote up to its closing one).
constexpr uint64_t prefix_xor(uint64_t x) {
  for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
  return x;
}

// The runs of a block from byte `from` on when they are quotes of one kind only, with no "-"
// or "/" outside them: read from the quote bits at once (a doubled quote closes and opens
// again, which leaves the same bytes inside). Sets `in_run` and tells whether it could; the
// other blocks take run_bytes.
inline bool quote_runs(std::string_view t, const RunMasks& r, size_t base, size_t from,
                       size_t width, FoldState& s, uint64_t& in_run, FoldNotes& notes) {
  if (s.look_from > base + from) return false;  // a doubled quote across the block edge
  const uint64_t within = bits_below(width) & bits_from(from);
  const uint64_t single = r.single_quotes & within;
  const uint64_t dbl = r.double_quotes & within;
  uint64_t quotes;
  InRun kind;
  if (dbl == 0 && s.run != InRun::DoubleQuote) {
    quotes = single;
    kind = InRun::SingleQuote;
  } else if (single == 0 && s.run != InRun::SingleQuote) {
    quotes = dbl;
    kind = InRun::DoubleQuote;
  } else {
    return false;
  }
  const bool open_before = s.run != InRun::None;
  uint64_t inside = prefix_xor(quotes);
  if (open_before) inside = ~inside;
  inside &= within;
  if ((r.specials & ~(single | dbl) & within & ~inside) != 0) return false;
  bool open = open_before;
  size_t start = s.run_start;
  for (uint64_t q = quotes; q != 0; q &= q - 1) {
    const size_t a = base + static_cast<size_t>(std::countr_zero(q));
    if (!open) {
      start = a;
    } else if (!notes.scan) {
      notes.quote_run(t, start, a + 1);
    }
    open = !open;
  }
  s.run = open ? kind : InRun::None;
  s.run_start = start;
  s.look_from = base + width;
  in_run = inside;
  return true;
}

// The four bytes at `p` with the case bit set, as one word; compared with four letters so.
inline uint32_t word4_at(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w | 0x20202020;
}
constexpr uint32_t word4(const char (&s)[5]) {
  return std::bit_cast<uint32_t>(std::array<char, 4>{s[0], s[1], s[2], s[3]});
}

// Notes the candidates `k` (bit k for byte base + k), in text order. Only a word that begins
// with join, unio, inte or exce (any case) can be one of the four; none fits in the last three
// bytes.
inline void note_candidates(std::string_view t, size_t base, uint64_t k, FoldNotes& notes) {
  for (; k != 0; k &= k - 1) {
    const size_t p = base + static_cast<size_t>(std::countr_zero(k));
    if (t.size() - p < 4) return;
    const uint32_t w = word4_at(t.data() + p);
    if (w == word4("join") || w == word4("unio") || w == word4("inte") || w == word4("exce")) {
      notes.candidate(t, p);
      if (notes.scan) return;
    }
  }
}

// The keyword initials of a block from byte `from` on that stand outside runs and after no
// letter or "_".
inline uint64_t keyword_candidates(const BlockMasks& m, uint64_t in_run, bool after_letter,
                                   size_t from) {
  return m.keyword_initials & ~in_run & ~((m.letters_underscores << 1) | uint64_t{after_letter}) &
         bits_from(from);
}

// Full blocks of one width from `i` while they fit: every block once, with the quoted runs and
// comments in it found from its masks (a run open at its end carries into the next); a comment
// that runs past a block is copied and the blocks go on after it. Returns where they stop.
template <class Blocks>
inline size_t fold_full_blocks(std::string_view t, char* f, size_t i, FoldState& s,
                               FoldNotes& notes) {
  constexpr size_t kWidth = Blocks::kWidth;
  const size_t n = t.size();
  const typename Blocks::Consts c = Blocks::consts();
  typename Blocks::Nuls nuls{};
  while (n - i >= kWidth) {
    // Written folded first; bytes inside runs are put back as written after.
    const BlockMasks m = Blocks::load(t.data() + i, f + i, c, nuls);
    uint64_t in_run = 0;
    size_t jump = 0;
    if ((m.specials | static_cast<uint64_t>(s.run)) != 0) {
      const RunMasks r = Blocks::run_masks(t.data() + i);
      if (!quote_runs(t, r, i, 0, kWidth, s, in_run, notes)) {
        in_run = run_bytes(t, r, i, kWidth, s, jump, notes);
      }
      if (in_run != 0) Blocks::restore(t.data() + i, f + i, in_run);
    }
    if (const uint64_t k = keyword_candidates(m, in_run, s.after_letter, 0); k && !notes.scan) {
      note_candidates(t, i, k, notes);
    }
    if (jump != 0) {
      const char* rest = t.data() + i + kWidth;
      std::memcpy(f + i + kWidth, rest, jump - i - kWidth);
      if (std::memchr(rest, 0, jump - i - kWidth) != nullptr) s.nul = true;  // no block reads it
      i = jump;
      s.after_letter = false;  // a comment ends in a line feed or "/"
      continue;
    }
    s.after_letter = ((m.letters_underscores >> (kWidth - 1)) & 1) != 0;
    i += kWidth;
  }
  if (Blocks::any(nuls)) s.nul = true;
  return i;
}

// The bytes from `i` to the end, fewer than one block: as the block that ends the text (its
// bytes before i written before, the byte before i in view), or through a padded copy when
// the text is shorter than a block.
template <class Blocks>
inline void fold_last_bytes(std::string_view t, char* f, size_t i, FoldState& s, FoldNotes& notes) {
  constexpr size_t kWidth = Blocks::kWidth;
  const size_t n = t.size();
  const typename Blocks::Consts c = Blocks::consts();
  typename Blocks::Nuls nuls{};
  size_t jump = 0;
  if (n >= kWidth) {
    const size_t base = n - kWidth;
    const size_t skip = i - base;
    const BlockMasks m = Blocks::load_tail(t.data() + base, f + base, c, nuls, skip);
    if (Blocks::any(nuls)) s.nul = true;
    uint64_t in_run = s.run == InRun::None ? 0 : ~uint64_t{0};
    if (m.specials != 0) {
      const RunMasks r = Blocks::run_masks(t.data() + base);
      if ((r.specials >> skip) != 0 && !quote_runs(t, r, base, skip, kWidth, s, in_run, notes)) {
        in_run = run_bytes(t, r, base, kWidth, s, jump, notes);
      }
    }
    if (in_run & bits_from(skip))
      Blocks::restore(t.data() + base, f + base, in_run & bits_from(skip));
    if (const uint64_t k = keyword_candidates(m, in_run, false, skip); k && !notes.scan) {
      note_candidates(t, base, k, notes);
    }
    return;
  }
  char in[kWidth] = {};  // NUL opens no run and starts no word
  char out[kWidth];
  std::memcpy(in, t.data(), n);
  const BlockMasks m = Blocks::load(in, out, c, nuls);
  if (std::memchr(t.data(), 0, n) != nullptr) s.nul = true;  // not the padding's
  uint64_t in_run = 0;
  if (m.specials != 0) {
    in_run = run_bytes(t, Blocks::run_masks(in), 0, kWidth, s, jump, notes);
    if (in_run != 0) Blocks::restore(in, out, in_run);
  }
  if (const uint64_t k = keyword_candidates(m, in_run, false, 0); k && !notes.scan) {
    note_candidates(t, 0, k, notes);
  }
  std::memcpy(f, out, n);
}

// The folding pass: wide blocks while they fit, then narrow ones, then the last bytes. Tells
// whether the text holds a NUL byte.
template <class Wide, class Narrow>
inline bool fold_blocks(std::string_view t, char* f, FoldNotes& notes) {
  FoldState s;
  size_t i = fold_full_blocks<Wide>(t, f, 0, s, notes);
  if constexpr (!std::is_same_v<Wide, Narrow>) i = fold_full_blocks<Narrow>(t, f, i, s, notes);
  if (i < t.size()) fold_last_bytes<Narrow>(t, f, i, s, notes);
  if (s.run != InRun::None && !notes.scan) notes.quote_run(t, s.run_start, t.size());  // unclosed
  return s.nul;
}

// Each width compiled as one body (flatten), so the loop keeps its constants in registers.
__attribute__((flatten)) bool fold_bytes(std::string_view t, char* f, FoldNotes& notes) {
  return fold_blocks<ByteBlocks, ByteBlocks>(t, f, notes);
}
#if defined(MORVEL_FOLD_BLOCKS)
__attribute__((flatten)) bool fold_blocks16(std::string_view t, char* f, FoldNotes& notes) {
  return fold_blocks<Sse2Blocks, Sse2Blocks>(t, f, notes);
}
MORVEL_AVX2 __attribute__((flatten)) bool fold_blocks32(std::string_view t, char* f,
                                                        FoldNotes& notes) {
  return fold_blocks<Avx2PairBlocks, Avx2Blocks>(t, f, notes);
}
#endif

// Writes `t` to `f` with every ASCII letter outside quoted runs and comments in lower case
// (inside them every byte as written), and notes the runs and the JOIN words. A word JOIN,
// UNION, INTERSECT or EXCEPT starts with its initial right after a byte that is no letter or
// "_" (a digit before it may end a number), so only those bytes are checked.
// Tells whether the text holds a NUL byte.
bool fold_text(std::string_view t, char* f, FoldNotes& notes) {
#if defined(MORVEL_FOLD_BLOCKS)
  if (t.size() >= 32 && g_fold_avx2) return fold_blocks32(t, f, notes);
  if (t.size() >= 16) return fold_blocks16(t, f, notes);
#endif
  return fold_bytes(t, f, notes);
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

}  // namespace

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

PreparedSql prepare_sql_text(std::string_view t) {
  PreparedSql out;
  out.folded = std::move(t_spare.text);
  FoldNotes notes;
  // The size given back is the text's: g++ 12 hands the callback the grown capacity.
  out.folded.resize_and_overwrite(t.size(), [&](char* f, size_t) {
    out.nul_byte = fold_text(t, f, notes);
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

}  // namespace morvel::sql
