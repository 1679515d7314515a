// The five C entry points. Every exception stops here: reported errors keep their message, an
// InternalFault (and anything unexpected, out of memory included) is returned behind the
// internal-defect prefix, so no failure ever reads as success and none ends the host process.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "parser/c_boundary.h"
#include "parser/contract_writer.h"
#include "parser/errors.h"
#include "parser/morvel_sql_parser.h"
#include "parser/parser_core.h"
#include "parser/promql_parser.h"
#include "parser/staged_writer.h"

namespace morvel::parser {
namespace {

constexpr int32_t kMaxSqlInput = 1048576;

// Hands the stream's buffer (exactly its bytes) to the result.
void setData(ParserResult& r, PackStream& stream) {
  size_t size = stream.position();
  if (size > static_cast<size_t>(INT32_MAX))
    throw InternalFault("value out of range: " + std::to_string(size) + " notin 0 .. 2147483647");
  if (size == 0) return;
  r.data = stream.release();
  r.data_len = static_cast<int32_t>(size);
}

std::string_view checkSqlInput(const char* input, int32_t length) {
  if (length < 0) throw ValueError("SQL input length must not be negative");
  if (length > kMaxSqlInput) throw ValueError("SQL input exceeds 1048576-byte limit");
  if (!input) throw ValueError("SQL input pointer must not be null");
  if (std::memchr(input, 0, static_cast<size_t>(length)))
    throw ValueError("SQL input contains an interior NUL byte");
  return {input, static_cast<size_t>(length)};
}

// With a positive length exactly that many bytes are read (a NUL among them ends the
// expression, as the lexer reads it); otherwise the text up to its NUL. Either way at most
// kMaxPromQlInput bytes, and never a byte past them.
std::string_view checkPromQlInput(const char* text, int32_t length) {
  if (length > 0) {
    if (static_cast<size_t>(length) > kMaxPromQlInput)
      throw ValueError("PromQL input exceeds 1048576-byte limit");
    if (!text) throw ValueError("PromQL input pointer must not be null");
    return {text, static_cast<size_t>(length)};
  }
  if (!text) return {};
  size_t n = strnlen(text, kMaxPromQlInput + 1);
  if (n > kMaxPromQlInput) throw ValueError("PromQL input exceeds 1048576-byte limit");
  return {text, n};
}

bool holdsContinuousAggregate(const NodeList& statements) {
  for (SqlNode* st : statements)
    if (st && st->kind == nkCreateContinuousAggregate) return true;
  return false;
}

// A batch holding CREATE CONTINUOUS AGGREGATE is checked and written by the staged path, the
// whole batch, into an exactly sized buffer.
void writeStagedSqlAst(ParserResult& r, const NodeList& statements) {
  for (SqlNode* st : statements)
    if (st && st->kind == nkCreateContinuousAggregate) validateContinuousAggregate(st);
  size_t size = 0;
  uint8_t* bytes =
      runStagedPasses([&](PackStream& s) { writeStatementArray(s, statements); }, size);
  r.data = bytes;
  r.data_len = static_cast<int32_t>(size);  // at most kMaxStagedBytes
}

}  // namespace
}  // namespace morvel::parser

using namespace morvel::parser;

extern "C" {

void morvel_parser_init(void) {}

const char* morvel_parser_version(void) { return "0.25.0"; }

ParserResult morvel_parse_sql(const char* input, int32_t length) {
  return runAtBoundary([&](ParserResult& r) {
    std::string_view text = checkSqlInput(input, length);
    // The lexer parses its own copy of the text, so the tree never views caller memory.
    Arena arena;
    NodeList statements = parseSqlStatements(text, arena);
    if (holdsContinuousAggregate(statements)) {
      writeStagedSqlAst(r, statements);
      return;
    }
    PackStream stream;
    const size_t want = 256 + text.size() * 16;
    size_t cap = 0;
    if (uint8_t* spare = takeSpareReplyBuffer(want, cap)) {
      stream.adopt(spare, cap);
    } else {
      stream.reserve(want);
    }
    writeStatementArray(stream, statements);
    setData(r, stream);
  });
}

ParserResult morvel_parse_promql(const char* text, int32_t length) {
  return runAtBoundary([&](ParserResult& r) {
    std::string_view input = checkPromQlInput(text, length);
    Arena arena;
    PromQlNode* root = parsePromQl(input, arena);
    PackStream stream;
    writePromQlNode(stream, root);
    setData(r, stream);
  });
}

void morvel_free_buffer(void* buffer) {
  if (isStaticErrorText(buffer)) return;
  releaseReplyBuffer(buffer);
}

}  // extern "C"
