#include "parser/c_boundary.h"

namespace morvel::parser {

char kOutOfMemoryText[] =
    "internal parser defect (this is a parser bug, not invalid SQL): out of memory";

void setOutOfMemoryRecord(ParserResult& r) {
  std::memset(&r, 0, sizeof r);
  r.is_error = 1;
  r.error_msg = kOutOfMemoryText;
  r.error_len = static_cast<int32_t>(std::strlen(kOutOfMemoryText));
}

void setErrorRecord(ParserResult& r, const char* prefix, const std::string& message) {
  std::memset(&r, 0, sizeof r);
  size_t prefixLen = std::strlen(prefix);
  size_t len = prefixLen + message.size();
  char* buf = static_cast<char*>(std::malloc(len + 1));
  if (!buf) {
    setOutOfMemoryRecord(r);
    return;
  }
  std::memcpy(buf, prefix, prefixLen);
  std::memcpy(buf + prefixLen, message.data(), message.size());
  buf[len] = '\0';
  r.is_error = 1;
  r.error_msg = buf;
  r.error_len = static_cast<int32_t>(len);
}

}  // namespace morvel::parser
