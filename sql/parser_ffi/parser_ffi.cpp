// The parser call. Buffers of the library are held by one guard from the moment the parse
// returns, so each is released exactly once on every path (both when an error record also names
// a data buffer); the reply is released as soon as it is decoded.
#include "sql/parser_ffi/parser_ffi.h"

#include <charconv>
#include <cstring>

#include "common/bytes.h"
#include "sql/ast/decode.h"
#include "sql/ast/wire_value.h"
#include "sql/parser_ffi/sql_text_scan.h"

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

// Byte classes of the folding pass (the lexer's, see sql_text_scan.h).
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
struct PrepareTables {
  uint8_t cls[256] = {};
  bool word_byte[256] = {};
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
    } else if (ts::is_digit(u)) {
      t.cls[c] = kPrepDigit;
    } else if (ts::is_blank(u)) {
      t.cls[c] = kPrepBlank;
    }
  }
  t.cls[static_cast<unsigned char>('\'')] = t.cls[static_cast<unsigned char>('"')] = kPrepQuote;
  t.cls[static_cast<unsigned char>('-')] = t.cls[static_cast<unsigned char>('/')] =
      kPrepCommentStart;
  t.cls[static_cast<unsigned char>('(')] = kPrepOpen;
  t.cls[static_cast<unsigned char>(')')] = kPrepClose;
  return t;
}
constexpr PrepareTables kPrepare = build_prepare_tables();

}  // namespace

const ParserLibrary& linked_parser_library() {
  static const ParserLibrary lib{&morvel_parser_init, &morvel_parser_version, &morvel_parse_sql,
                                 &morvel_free_buffer, &g_linked_parser_started};
  return lib;
}

void init_parser_once(const ParserLibrary& lib) { std::call_once(*lib.started, lib.init); }

PreparedSql prepare_sql_text(std::string_view t) {
  PreparedSql out;
  out.folded.assign(t);
  char* f = out.folded.data();
  const size_t n = t.size();
  bool natural = false;  // NATURAL seen, with only join-type words since
  bool cross = false;    // the last token was CROSS
  uint64_t depth = 0;    // parentheses open
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(f[i]);
    switch (kPrepare.cls[c]) {
      case kPrepBlank:
        ++i;
        continue;
      case kPrepWord: {
        const size_t start = i;
        f[i] = kPrepare.lower[c];
        while (++i < n && kPrepare.word_byte[static_cast<unsigned char>(f[i])]) {
          f[i] = kPrepare.lower[static_cast<unsigned char>(f[i])];
        }
        switch (marker_word(f + start, i - start)) {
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
      case kPrepDigit: {
        const size_t end = ts::number_end(t, i);
        for (; i < end; ++i) {
          if (f[i] == 'E') f[i] = 'e';
        }
        natural = cross = false;
        continue;
      }
      case kPrepQuote:
        i = ts::quoted_end(t, i);
        natural = cross = false;
        continue;
      case kPrepCommentStart:
        if (const size_t end = ts::comment_end(t, i)) {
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
                                                                    PreparedSql prepared) {
  init_parser_once(lib);
  const char* v = lib.version();
  if (v == nullptr || std::string_view(v) != kParserContractVersion) {
    const std::string version = v ? ast::lossy_utf8(v) : std::string();
    return unexpected(ParserError::UnexpectedToken{
        {0, 0}, contract_version_text(kParserContractVersion), contract_version_text(version)});
  }
  // The folded copy is NUL-terminated by the string; it goes as soon as the call returns.
  const ParserResult result =
      lib.parse(prepared.folded.c_str(), static_cast<int32_t>(prepared.folded.size()));
  std::string().swap(prepared.folded);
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
  if (auto e = mark_natural_joins(*statements, std::move(prepared.markers))) {
    return unexpected(std::move(*e));
  }
  return statements;
}

Result<std::vector<ast::Statement>, ParserError> ffi_parse_sql(std::string_view text) {
  return ffi_parse_sql(linked_parser_library(), text);
}

}  // namespace morvel::sql
