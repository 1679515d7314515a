// One statement of SQL text through the parser library and the reply decoder, and the
// statements of the real-reply corpus.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "parser/morvel_sql_parser.h"
#include "sql/ast/decode.h"

namespace morvel::sql::ast::json_test_support {

inline Statement parse_one(const std::string& sql) {
  ParserResult r = morvel_parse_sql(sql.c_str(), static_cast<int32_t>(sql.size()));
  if ((r.is_error & 1) || r.data == nullptr) {
    ADD_FAILURE() << sql << ": " << (r.error_msg ? std::string(r.error_msg, r.error_len) : "");
    morvel_free_buffer(r.error_msg);
    return Statement{};
  }
  auto decoded = decode_reply(ByteView(r.data, static_cast<size_t>(r.data_len)));
  morvel_free_buffer(r.data);
  if (!decoded || decoded->size() != 1) {
    ADD_FAILURE() << sql << ": not one decoded statement";
    return Statement{};
  }
  return std::move(decoded->front());
}

// The statements of the real-reply corpus (sql/tests/ast/corpus.sql), one per line.
inline std::vector<std::string> corpus_statements() {
  const char* root = std::getenv("MORVEL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/sql/tests/ast/corpus.sql");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && !line.starts_with("--")) out.push_back(line);
  }
  return out;
}

}  // namespace morvel::sql::ast::json_test_support
