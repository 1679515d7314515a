// The parser call. Buffers of the library are held by one guard from the moment the parse
// returns, so each is released exactly once on every path (both when an error record also names
// a data buffer); the reply is released as soon as it is decoded.
#include "sql/parse/parser_ffi.h"

#include <charconv>
#include <cstring>

#include "common/bytes.h"
#include "sql/ast/decode.h"
#include "sql/ast/wire_value.h"
#include "sql/parse/spare_buffers.h"
#include "sql/parse/sql_text_scan.h"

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

}  // namespace

const ParserLibrary& linked_parser_library() {
  static const ParserLibrary lib{&morvel_parser_init, &morvel_parser_version, &morvel_parse_sql,
                                 &morvel_free_buffer, &g_linked_parser_started};
  return lib;
}

void init_parser_once(const ParserLibrary& lib) { std::call_once(*lib.started, lib.init); }

ParserError parser_error_from_text(std::string_view text) {
  if (text.starts_with(kDefectPrefix)) {
    return ParserError::InternalDefect{std::string(text.substr(kDefectPrefix.size()))};
  }
  const SourcePosition at = position_of(text);
  // The literal faults the parser reports at the literal keep their own kinds (and codes).
  if (at.line != 0) {
    const std::string_view message = text.substr(text.find(": ") + 2);
    if (message.starts_with("unterminated string literal (got ") ||
        message.starts_with("unterminated quoted identifier (got ")) {
      return ParserError::UnterminatedString{at};
    }
    constexpr std::string_view kInvalidNumber = "invalid number literal (got ";
    if (message.starts_with(kInvalidNumber) && message.ends_with("')")) {
      const std::string_view got = message.substr(kInvalidNumber.size());
      const size_t quote = got.find(" '");
      if (quote != std::string_view::npos) {
        const std::string_view literal = got.substr(quote + 2, got.size() - quote - 4);
        return ParserError::InvalidNumber{at, std::string(literal)};
      }
    }
  }
  return ParserError::UnexpectedToken{at, "valid SQL", std::string(text)};
}

Result<std::vector<ast::Statement>, ParserError> ffi_parse_sql(const ParserLibrary& lib,
                                                               std::string_view text) {
  return ffi_parse_prepared(lib, prepare_sql_text(text));
}

Result<std::vector<ast::Statement>, ParserError> ffi_parse_prepared(const ParserLibrary& lib,
                                                                    PreparedSql&& prepared) {
  // The linked library is started and its version read once per process: neither changes.
  const char* v = nullptr;
  bool version_matches = false;
  if (&lib == &linked_parser_library()) {
    static const char* const linked_version = [&lib] {
      init_parser_once(lib);
      return lib.version();
    }();
    static const bool linked_matches =
        linked_version != nullptr && std::string_view(linked_version) == kParserContractVersion;
    v = linked_version;
    version_matches = linked_matches;
  } else {
    init_parser_once(lib);
    v = lib.version();
    version_matches = v != nullptr && std::string_view(v) == kParserContractVersion;
  }
  if (!version_matches) {
    const std::string version = v ? ast::lossy_utf8(v) : std::string();
    return unexpected(ParserError::UnexpectedToken{
        {0, 0}, contract_version_text(kParserContractVersion), contract_version_text(version)});
  }
  // The folded copy is NUL-terminated by the string; the thread keeps its buffer for the next
  // parse as soon as the call returns.
  const size_t text_bytes = prepared.folded.size();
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
  // The reply may be as large as the text it was parsed from calls for.
  auto statements = ast::decode_reply(ByteView(result.data, static_cast<size_t>(result.data_len)),
                                      ast::ReplyLimits::for_input(text_bytes));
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
