// expr(): typed expressions of the evaluator tests written as text, compiled once for every test
// that uses them (apart from the builders, which a benchmark compiles too).
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/tests/evaluator/case_text_reader.h"
#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {

namespace {

// Reads the text form of expr() (see the header) left to right.
class ExprReader : public CaseTextReader {
 public:
  using CaseTextReader::CaseTextReader;

  TypedExpr whole() {
    TypedExpr e = expr();
    skip_spaces();
    if (pos_ != s_.size()) ok_ = false;
    return e;
  }

 private:
  static bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$';
  }
  std::string_view name() {
    skip_spaces();
    const size_t start = pos_;
    while (pos_ < s_.size() && name_char(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  K kind() {
    static constexpr std::pair<std::string_view, K> kKinds[] = {
        {"Integer", K::Integer}, {"BigInt", K::BigInt},       {"Float", K::Float},
        {"Double", K::Double},   {"Text", K::Text},           {"Blob", K::Blob},
        {"Boolean", K::Boolean}, {"Timestamp", K::Timestamp}, {"Date", K::Date},
        {"Time", K::Time},       {"Interval", K::Interval},   {"Json", K::Json},
        {"Null", K::Null}};
    const std::string_view n = name();
    for (const auto& [text, k] : kKinds) {
      if (n == text) return k;
    }
    ok_ = false;
    return K::Null;
  }

  // A term, then `:Kind` to give it that result type (a literal's or a call's).
  TypedExpr expr() {
    if (++depth_ > 64) {
      ok_ = false;
      return null_lit();
    }
    TypedExpr e = term();
    if (eat(":")) e.resolved_type = ty(kind());
    --depth_;
    return e;
  }

  TypedExpr term() {
    skip_spaces();
    if (eat("'")) return str(quoted());
    if (eat("(")) {  // (left / right): a division
      TypedExpr left = expr();
      if (!eat("/")) ok_ = false;
      TypedExpr right = expr();
      if (!eat(")")) ok_ = false;
      return bin(ast::BinaryOperator::Div, std::move(left), std::move(right), ty(K::Null));
    }
    if (pos_ < s_.size() &&
        (s_[pos_] == '-' || std::isdigit(static_cast<unsigned char>(s_[pos_])))) {
      const size_t start = pos_++;
      while (pos_ < s_.size() && (name_char(s_[pos_]) || s_[pos_] == '-' || s_[pos_] == '+'))
        ++pos_;
      return num(std::string(s_.substr(start, pos_ - start)));
    }
    const std::string_view n = name();
    if (n.empty()) {
      ok_ = false;
      return null_lit();
    }
    if (n == "NULL") return null_lit();
    if (n == "true" || n == "false") return boolean(n == "true");
    if (!eat("(")) {
      ok_ = false;
      return null_lit();
    }
    if (n == "CAST" || n == "TRY_CAST") {
      TypedExpr operand = expr();
      if (!eat("AS")) ok_ = false;
      const K target = kind();
      if (!eat(")")) ok_ = false;
      return cast_to(std::move(operand), ty(target), n == "TRY_CAST");
    }
    std::vector<TypedExpr> args;
    if (!eat(")")) {
      do {
        args.push_back(expr());
      } while (ok_ && eat(","));
      if (!eat(")")) ok_ = false;
    }
    return call(std::string(n), std::move(args));
  }
};

}  // namespace

TypedExpr expr(std::string_view text) {
  ExprReader reader(text);
  TypedExpr e = reader.whole();
  EXPECT_TRUE(reader.ok()) << "malformed expression: " << text;
  return e;
}

}  // namespace morvel::sql::eval_test
