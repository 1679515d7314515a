// The type checker tests' fixture, compiled once for every test that uses it.
#include "sql/tests/type_checker/checker_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/functions/vector_scores.h"
#include "sql/tests/evaluator/case_text_reader.h"

namespace morvel::sql::type_checker_testing {

// Supplies what the checker tests share: a small catalogue of scalar functions, a reader that
// turns type text into a ResolvedType, and the fixture's methods. The fixture's constructor puts
// one table in scope_, and check() hands that scope and planner_ to checker_. Both outcome() and
// ok() go through check(): the first flattens success and failure to one string, the second
// records a test failure when the expression is rejected.
Result<ResolvedType, PlannerError> first_argument_type(const std::vector<ResolvedType>& types) {
  return types.empty() ? ResolvedType::null() : types[0];
}

// Both objects are static, so the returned reference stays valid after the call and the entries
// live as long as the catalogue built from them.
const ScalarFunctionCatalog& test_functions() {
  static const ScalarFunctionSignature kEntries[] = {
      {"upper", FunctionArity::exact(1), static_cast<uint8_t>(ResolvedType::Kind::Text)},
      {"abs", FunctionArity::exact(1), kReturnTypeFromArgumentTypes, &first_argument_type},
      {"coalesce", FunctionArity::variadic(1), kReturnTypeFromArgumentTypes, &first_argument_type},
  };
  static const ScalarFunctionCatalog kCatalog{kEntries};
  return kCatalog;
}

namespace {

// Reads type_text()'s form left to right.
class TypeTextReader : public eval_test::CaseTextReader {
 public:
  using CaseTextReader::CaseTextReader;

  ResolvedType whole() {
    ResolvedType t = type();
    skip_spaces();
    // Text left after a complete type is an error, so "Integer x" is refused rather than read as
    // Integer.
    if (pos_ != s_.size()) ok_ = false;
    return t;
  }

 private:
  std::string_view word() {
    skip_spaces();
    const size_t start = pos_;
    while (pos_ < s_.size() && std::isalnum(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  unsigned number() {
    const int64_t v = integer();
    // The range is tested before the narrowing cast below, so a negative or too large value marks
    // the text malformed instead of passing as a wrapped number.
    if (v < 0 || v > std::numeric_limits<unsigned>::max()) ok_ = false;
    return static_cast<unsigned>(v);
  }

  ResolvedType type() {
    // Bounds the recursion through array(...): a name inside 15 arrays is the 16th level and is
    // read, one array more is refused.
    if (++depth_ > 16) {
      ok_ = false;
      return ResolvedType::null();
    }
    ResolvedType t = type_here();
    --depth_;
    return t;
  }

  ResolvedType type_here() {
    const std::string_view name = word();
    if (name == "decimal" && eat('(')) {
      const unsigned precision = number();
      if (!eat(',')) ok_ = false;
      const unsigned scale = number();
      if (!eat(')')) ok_ = false;
      return ResolvedType::decimal(static_cast<uint8_t>(precision), static_cast<uint8_t>(scale));
    }
    if (name == "vector" && eat('(')) {
      const unsigned dimension = number();
      if (!eat(',')) ok_ = false;
      const std::string_view metric = word();
      if (!eat(')')) ok_ = false;
      if (const auto m = parse_vector_metric(metric)) return ResolvedType::vector(dimension, *m);
      ok_ = false;
      return ResolvedType::null();
    }
    if (name == "array" && eat('(')) {
      ResolvedType element = type();
      if (!eat(')')) ok_ = false;
      return ResolvedType::array(std::move(element));
    }
    // Null has to stay the last kind, since a kind numbered after it would not be found here.
    // Names match exactly, case included.
    for (int k = 0; k <= static_cast<int>(ResolvedType::Kind::Null); ++k) {
      const auto kind = static_cast<ResolvedType::Kind>(k);
      if (resolved_type_name(kind) == name) return ResolvedType::simple(kind);
    }
    ok_ = false;
    return ResolvedType::null();
  }
};

}  // namespace

ResolvedType type_text(std::string_view text) {
  TypeTextReader reader(text);
  ResolvedType t = reader.whole();
  EXPECT_TRUE(reader.ok()) << "malformed type: " << text;
  return t;
}

CheckerTest::CheckerTest() : checker_(nullptr, test_functions()) {
  scope_.push_back(ScopeRelation::from_table(typed_table(), 0));
}

Result<TypedExpr, PlannerError> CheckerTest::check(const ast::Expr& e) {
  return checker_.check_expr(e, scope_, planner_);
}

std::string CheckerTest::outcome(const ast::Expr& e) {
  auto r = check(e);
  if (!r) return r.error().message();
  return resolved_type_debug_text(r->resolved_type);
}

TypedExpr CheckerTest::ok(const ast::Expr& e) {
  auto r = check(e);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  // A rejected expression yields an empty TypedExpr, as EXPECT_TRUE above does not end the test.
  return r ? std::move(*r) : TypedExpr{};
}

}  // namespace morvel::sql::type_checker_testing
