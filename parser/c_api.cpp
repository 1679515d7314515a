// The five C entry points. Every exception stops here: reported errors keep their message, an
// InternalFault (and anything unexpected, out of memory included) is returned behind the
// internal-defect prefix, so no failure ever reads as success and none ends the host process.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "parser/contract_writer.h"
#include "parser/errors.h"
#include "parser/morvel_sql_parser.h"
#include "parser/parser_core.h"

namespace morvel::parser {
namespace {

constexpr int32_t kMaxSqlInput = 1048576;

// Returned when even the error text cannot be allocated; morvel_free_buffer ignores it.
char kOutOfMemoryText[] =
    "internal parser defect (this is a parser bug, not invalid SQL): out of memory";

void setError(ParserResult& r, const std::string& prefix, const std::string& message) {
  std::memset(&r, 0, sizeof r);
  r.is_error = 1;
  size_t len = prefix.size() + message.size();
  char* buf = static_cast<char*>(std::malloc(len + 1));
  if (!buf) {
    r.error_msg = kOutOfMemoryText;
    r.error_len = static_cast<int32_t>(std::strlen(kOutOfMemoryText));
    return;
  }
  std::memcpy(buf, prefix.data(), prefix.size());
  std::memcpy(buf + prefix.size(), message.data(), message.size());
  buf[len] = '\0';
  r.error_msg = buf;
  r.error_len = static_cast<int32_t>(len);
}

void setOutOfMemory(ParserResult& r) {
  std::memset(&r, 0, sizeof r);
  r.is_error = 1;
  r.error_msg = kOutOfMemoryText;
  r.error_len = static_cast<int32_t>(std::strlen(kOutOfMemoryText));
}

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

// Writes the statement array. (A batch holding CREATE CONTINUOUS AGGREGATE takes the staged,
// validating path once that statement is parsed.)
void writeSqlAst(PackStream& stream, const std::vector<SqlNode*>& statements, size_t inputSize) {
  stream.reserve(256 + inputSize * 16);
  writeStatementArray(stream, statements);
}

template <class Body>
ParserResult guarded(Body&& body) {
  ParserResult r;
  std::memset(&r, 0, sizeof r);
  try {
    body(r);
  } catch (const ReportedError& e) {
    setError(r, "", e.message());
  } catch (const InternalFault& e) {
    setError(r, kInternalDefectPrefix, e.message());
  } catch (const std::bad_alloc&) {
    setOutOfMemory(r);
  } catch (const std::exception& e) {
    setError(r, kInternalDefectPrefix, e.what());
  } catch (...) {
    setError(r, kInternalDefectPrefix, "unexpected exception");
  }
  return r;
}

}  // namespace
}  // namespace morvel::parser

using namespace morvel::parser;

extern "C" {

void morvel_parser_init(void) {}

const char* morvel_parser_version(void) { return "0.25.0"; }

ParserResult morvel_parse_sql(const char* input, int32_t length) {
  return guarded([&](ParserResult& r) {
    std::string_view checked = checkSqlInput(input, length);
    // The text is copied so that the tree never views caller memory.
    Arena arena;
    std::string_view text = arena.copy(checked);
    std::vector<SqlNode*> statements = parseSqlStatements(text, arena);
    PackStream stream;
    writeSqlAst(stream, statements, text.size());
    setData(r, stream);
  });
}

ParserResult morvel_parse_promql(const char* text, int32_t length) {
  return guarded([&](ParserResult&) {
    size_t available = text ? std::strlen(text) : 0;
    if (length > 0 && static_cast<size_t>(length) > available)
      throw InternalFault("index " + std::to_string(length - 1) + " not in 0 .. " +
                          std::to_string(static_cast<int64_t>(available) - 1));
    throw ParseError("PromQL parsing is not available in this build");
  });
}

void morvel_free_buffer(void* buffer) {
  if (buffer == kOutOfMemoryText) return;
  std::free(buffer);
}

}  // extern "C"
