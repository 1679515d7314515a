// libFuzzer target over the syntax-tree decoder. An input is either raw reply bytes, or (first
// byte 0x01) SQL text that the parser turns into a real reply, which is then mutated by the
// input's last bytes (a position and a new byte, repeated). Every reply must decode to
// statements or give one contract error, the same as by the pre-scanned path; decoded statements
// must read back the same from the array form. Crashes, leaks and sanitizer reports end the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "parser/morvel_sql_parser.h"
#include "sql/ast/ast_text.h"
#include "sql/ast/decode.h"

using morvel::Bytes;
using morvel::ByteView;
namespace ast = morvel::sql::ast;

namespace {

// The found text of a contract error; aborts on any other error.
std::string found_text(const morvel::sql::ParserError& e) {
  const auto* t = e.get_if<morvel::sql::ParserError::UnexpectedToken>();
  if (t == nullptr) abort();
  return t->found;
}

void check(ByteView reply) {
  auto decoded = ast::decode_reply(reply);
  // The pre-scanned path gives the same outcome.
  auto scanned = ast::decode_reply_scanned(reply);
  if (decoded.has_value() != scanned.has_value()) abort();
  if (!decoded) {
    if (found_text(decoded.error()) != found_text(scanned.error())) abort();
    return;
  }
  const std::string text = ast::to_text(*decoded, true);
  if (ast::to_text(*scanned, true) != text) abort();
  auto again = ast::decode_reply(ast::encode_reply(*decoded, ast::ReplyForm::Array));
  if (!again || ast::to_text(*again, true) != text) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] != 0x01) {
    check(ByteView(data, size));
    return 0;
  }
  // SQL text up to the first 0x00, then mutations: pairs of (position byte x 2, new byte).
  size_t sql_end = 1;
  while (sql_end < size && data[sql_end] != 0) ++sql_end;
  const std::string sql(reinterpret_cast<const char*>(data + 1), sql_end - 1);
  ParserResult r = morvel_parse_sql(sql.c_str(), static_cast<int32_t>(sql.size()));
  if (r.is_error & 1) {
    morvel_free_buffer(r.error_msg);
    return 0;
  }
  if (r.data == nullptr) return 0;
  Bytes reply(r.data, r.data + r.data_len);
  morvel_free_buffer(r.data);
  check(reply);
  for (size_t i = sql_end + 1; i + 3 <= size && !reply.empty(); i += 3) {
    const size_t at = ((size_t{data[i]} << 8) | data[i + 1]) % reply.size();
    reply[at] = data[i + 2];
    check(reply);
  }
  return 0;
}
