// The JSON form of syntax trees: writing and reading it beside the two other ways a stored
// query could be kept, in one run on one core.
//
//   ast_json_bench [--file F] [--seconds S]
//
// The statements are the lines of F (default: the decoding corpus, sql/tests/ast/corpus.sql
// under $MORVEL_SOURCE_DIR or the current directory), each parsed once. Timed, over the whole
// list: "json_write" (text writer), "json_build" (tree builder), "json_read" (JSON text back to
// trees through the decoders), "reply_encode" and "reply_decode" (the same trees as parser
// replies in the map form) and "sql_parse" (parsing the SQL text again, parser reply and decode
// included: what keeping the SQL text would cost on every read), and "json_tree" (the plain JSON
// reader building its tree of the same texts). Prints statements/s and MB/s of
// the text or reply, then the read ratios.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "parser/morvel_sql_parser.h"
#include "sql/ast/ast_text.h"
#include "sql/ast/decode.h"
#include "sql/ast/json/ast_json.h"

namespace {

using morvel::sql::ast::Statement;

double g_seconds = 1.0;

template <class F>
double per_second(F&& f) {
  using clock = std::chrono::steady_clock;
  size_t rounds = 0;
  const auto start = clock::now();
  double elapsed = 0;
  do {
    f();
    ++rounds;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < g_seconds);
  return static_cast<double>(rounds) / elapsed;
}

std::vector<Statement> decode(const std::string& sql) {
  ParserResult r = morvel_parse_sql(sql.c_str(), static_cast<int32_t>(sql.size()));
  if ((r.is_error & 1) || r.data == nullptr) {
    morvel_free_buffer(r.error_msg);
    return {};
  }
  auto d = morvel::sql::ast::decode_reply(morvel::ByteView(r.data, size_t(r.data_len)));
  morvel_free_buffer(r.data);
  return d ? std::move(*d) : std::vector<Statement>{};
}

void report(const char* name, double rounds_per_s, size_t statements, size_t bytes) {
  std::printf("%-13s stmts_per_s=%.0f MBps=%.1f\n", name, rounds_per_s * double(statements),
              rounds_per_s * double(bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("MORVEL_SOURCE_DIR");
  std::string file = std::string(root ? root : ".") + "/sql/tests/ast/corpus.sql";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--file") == 0) file = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) g_seconds = std::atof(argv[i + 1]);
  }
  std::ifstream in(file);
  std::vector<std::string> sql;
  std::vector<Statement> trees;
  std::vector<std::string> texts;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("--")) continue;
    auto d = decode(line);
    if (d.size() != 1) continue;
    std::string text;
    if (!morvel::sql::ast::write_ast_json(d[0], text)) continue;
    sql.push_back(line);
    texts.push_back(std::move(text));
    trees.push_back(std::move(d[0]));
  }
  if (trees.empty()) {
    std::fprintf(stderr, "no statements in %s\n", file.c_str());
    return 1;
  }
  size_t json_bytes = 0, sql_bytes = 0;
  for (const auto& t : texts) json_bytes += t.size();
  for (const auto& s : sql) sql_bytes += s.size();
  const morvel::Bytes reply =
      morvel::sql::ast::encode_reply(trees, morvel::sql::ast::ReplyForm::Map);
  std::printf("statements=%zu json_bytes=%zu reply_bytes=%zu sql_bytes=%zu\n", trees.size(),
              json_bytes, reply.size(), sql_bytes);

  size_t sink = 0;
  const double write = per_second([&] {
    std::string out;
    for (const auto& t : trees) {
      out.clear();
      (void)morvel::sql::ast::write_ast_json(t, out);
      sink += out.size();
    }
  });
  const double build = per_second([&] {
    for (const auto& t : trees) sink += morvel::sql::ast::build_ast_json(t).has_value();
  });
  const double read = per_second([&] {
    for (const auto& t : texts) sink += morvel::sql::ast::read_statement_json(t).has_value();
  });
  const double tree_read = per_second([&] {
    for (const auto& t : texts) sink += morvel::sql::read_json(t).has_value();
  });
  const double encode = per_second([&] {
    sink += morvel::sql::ast::encode_reply(trees, morvel::sql::ast::ReplyForm::Map).size();
  });
  const double reply_read = per_second([&] {
    sink += morvel::sql::ast::decode_reply(morvel::ByteView(reply.data(), reply.size()))->size();
  });
  const double parse = per_second([&] {
    for (const auto& s : sql) sink += decode(s).size();
  });
  report("json_write", write, trees.size(), json_bytes);
  report("json_build", build, trees.size(), json_bytes);
  report("json_read", read, trees.size(), json_bytes);
  report("json_tree", tree_read, trees.size(), json_bytes);
  report("reply_encode", encode, trees.size(), reply.size());
  report("reply_decode", reply_read, trees.size(), reply.size());
  report("sql_parse", parse, trees.size(), sql_bytes);
  std::printf(
      "ratio json_read/sql_parse=%.2f json_read/reply_decode=%.2f "
      "json_write/reply_encode=%.2f\n",
      read / parse, read / reply_read, write / encode);
  return sink == 0 ? 1 : 0;
}
