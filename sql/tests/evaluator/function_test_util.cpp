// The scalar function tests' helpers, compiled once for every test that uses them.
#include "sql/tests/evaluator/function_test_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/tests/evaluator/case_text_reader.h"

namespace morvel::sql::fn_test {

SqlValue T(std::string s) { return SqlValue::text(std::move(s)); }
SqlValue I(int32_t v) { return SqlValue::integer(v); }
SqlValue B(int64_t v) { return SqlValue::big_int(v); }
SqlValue D(double v) { return SqlValue::float64(v); }
SqlValue J(std::string canonical) {
  return SqlValue::json(JsonValue::from_canonical(std::move(canonical)));
}
SqlValue V(std::vector<float> v) { return SqlValue::vector(std::move(v)); }
SqlValue A(std::vector<SqlValue> v) { return SqlValue::array(std::move(v)); }

// Containers are shown by recursion, so a nested value carries its own kind, as in Array [Integer
// 1, Text a]. Kinds without a case of their own, such as dates and decimals, come out as the bare
// type name, so two different dates give the same string.
std::string show(const SqlValue& v) {
  switch (v.kind()) {
    case SqlValueKind::Null:
      return "NULL";
    case SqlValueKind::Integer:
      return fmt::format("Integer {}", v.get<SqlValueKind::Integer>());
    case SqlValueKind::BigInt:
      return fmt::format("BigInt {}", v.get<SqlValueKind::BigInt>());
    case SqlValueKind::Double:
      return fmt::format("Double {}", v.get<SqlValueKind::Double>());
    case SqlValueKind::Text:
      return "Text " + v.get<SqlValueKind::Text>();
    case SqlValueKind::Boolean:
      return v.get<SqlValueKind::Boolean>() ? "Boolean true" : "Boolean false";
    case SqlValueKind::Json:
      return "Json " + v.get<SqlValueKind::Json>().text();
    case SqlValueKind::Array: {
      std::string out = "Array [";
      const auto& a = v.get<SqlValueKind::Array>();
      for (size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + show(a[i]);
      return out + "]";
    }
    case SqlValueKind::Map: {
      std::string out = "Map {";
      const auto& m = v.get<SqlValueKind::Map>();
      for (size_t i = 0; i < m.size(); ++i) {
        out += (i ? ", " : "") + show(m[i].key) + ": " + show(m[i].value);
      }
      return out + "}";
    }
    case SqlValueKind::Struct: {
      std::string out = "Struct {";
      const auto& s = v.get<SqlValueKind::Struct>();
      for (size_t i = 0; i < s.size(); ++i)
        out += (i ? ", " : "") + s[i].name + ": " + show(s[i].value);
      return out + "}";
    }
    default:
      return std::string(v.type_name());
  }
}

namespace {

// Reads the text form of values() (see the header) left to right.
class ValuesReader : public eval_test::CaseTextReader {
 public:
  using CaseTextReader::CaseTextReader;

  std::vector<SqlValue> all() {
    std::vector<SqlValue> out = list('\0');
    // list() stops at the first thing that is neither an item nor a comma, so leftover text is
    // caught here: for "1 2" it returns after the 1 with the position on the 2.
    if (pos_ != s_.size()) ok_ = false;
    return out;
  }

 private:
  // The items up to `close` (the end of the text for '\0'), which is consumed.
  std::vector<SqlValue> list(char close) {
    std::vector<SqlValue> out;
    skip_spaces();
    // An empty list is settled before the loop, because value() treats a missing item as
    // malformed. That is also why a trailing comma fails: in "[1,]" the loop asks for a second
    // item and finds none.
    if (close == '\0' ? pos_ == s_.size() : eat(close)) return out;
    do {
      out.push_back(value());
    } while (ok_ && eat(','));
    if (close != '\0' && !eat(close)) ok_ = false;
    skip_spaces();
    return out;
  }

  SqlValue value() {
    skip_spaces();
    // The count covers values that are still open and may reach 64, so siblings add nothing to it
    // and the recursion stays bounded. The early return leaves it raised, which does not change
    // the outcome, since ok_ is already false.
    if (pos_ >= s_.size() || ++depth_ > 64) {
      ok_ = false;
      return SqlValue();
    }
    SqlValue v = value_here();
    --depth_;
    return v;
  }

  SqlValue value_here() {
    if (eat('\'')) return T(quoted());
    // Both characters are skipped so that quoted() starts just past the opening quote, as in the
    // branch above. The word forms are tested before number(), which would otherwise take letters
    // such as NULL as a numeric token.
    if (starts("j'")) {
      pos_ += 2;
      return J(quoted());
    }
    if (starts("NULL")) {
      pos_ += 4;
      return SqlValue();
    }
    if (starts("true") || starts("false")) {
      const bool b = starts("true");
      pos_ += b ? 4 : 5;
      return SqlValue::boolean(b);
    }
    if (starts("date(")) {
      pos_ += 5;
      const int64_t days = integer();
      if (!eat(')')) ok_ = false;
      return SqlValue::date(static_cast<int32_t>(days));
    }
    if (starts("float(")) {
      pos_ += 6;
      skip_spaces();
      const SqlValue v = number();
      if (!eat(')')) ok_ = false;
      // The inner literal has to read as a Double, so float(1.5) and float(1.0) work while
      // float(1) is malformed: it parses as an Integer and get_if yields null.
      const auto* d = v.get_if<SqlValueKind::Double>();
      if (d == nullptr) ok_ = false;
      return SqlValue::float32(d ? static_cast<float>(*d) : 0.0f);
    }
    if (starts("interval(")) {
      pos_ += 9;
      IntervalValue v;
      v.months = static_cast<int32_t>(integer());
      if (!eat(',')) ok_ = false;
      v.days = static_cast<int32_t>(integer());
      if (!eat(',')) ok_ = false;
      v.micros = integer();
      if (!eat(')')) ok_ = false;
      return SqlValue::interval(v);
    }
    if (starts("decimal(")) {
      pos_ += 8;
      const int64_t coefficient = integer();
      if (!eat(',')) ok_ = false;
      const int64_t scale = integer();
      if (!eat(')')) ok_ = false;
      return SqlValue::decimal(coefficient, static_cast<uint8_t>(scale));
    }
    if (eat('[')) return A(list(']'));
    if (eat('{')) {
      SqlValue::Map m;
      if (eat('}')) return SqlValue::map(std::move(m));
      do {
        SqlValue key = value();
        if (!eat(':')) ok_ = false;
        SqlValue val = value();
        m.push_back(SqlMapEntry{std::move(key), std::move(val)});
      } while (ok_ && eat(','));
      if (!eat('}')) ok_ = false;
      return SqlValue::map(std::move(m));
    }
    if (eat('<')) {
      SqlValue::Struct fields;
      do {
        skip_spaces();
        // The name is the raw text up to the next colon, with no quoting and no trimming before
        // the colon, so <a b: 1> names its field "a b".
        const size_t colon = s_.find(':', pos_);
        if (colon == std::string_view::npos) break;
        std::string name(s_.substr(pos_, colon - pos_));
        pos_ = colon + 1;
        SqlValue val = value();
        fields.push_back(SqlStructField{std::move(name), std::move(val)});
      } while (ok_ && eat(','));
      if (!eat('>')) ok_ = false;
      return SqlValue::structure(std::move(fields));
    }
    return number();
  }

  // 12 Integer, 12L BigInt, 1.5 / 1e20 / -inf / nan Double.
  SqlValue number() {
    const size_t start = pos_;
    // The token is taken greedily and judged as a whole below: 12abc fails as one bad number and
    // does not read as 12 with text left over.
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                s_[pos_] == '-' || s_[pos_] == '+' || s_[pos_] == '.')) {
      ++pos_;
    }
    const std::string token(s_.substr(start, pos_ - start));
    if (token.empty()) {
      ok_ = false;
      return SqlValue();
    }
    const char* first = token.data();
    const char* last = first + token.size();
    if (token.back() == 'L') {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(first, last - 1, v);
      if (ec != std::errc() || end != last - 1) ok_ = false;
      return B(v);
    }
    // The letters cover exponents, inf and nan. A spelling without any of these characters stays
    // an integer, so 1e3 is a Double and 1000 an Integer.
    if (token.find_first_of(".eEin") != std::string::npos) {
      char* end = nullptr;
      const double v = std::strtod(first, &end);
      if (end != last) ok_ = false;
      return D(v);
    }
    int32_t v = 0;
    // from_chars reports overflow, so 2147483648 without the L suffix is malformed and is not
    // widened to BigInt. It takes no leading plus sign either.
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last) ok_ = false;
    return I(v);
  }
};

}  // namespace

std::vector<SqlValue> values(std::string_view text) {
  ValuesReader reader(text);
  std::vector<SqlValue> out = reader.all();
  // EXPECT_TRUE records the failure without stopping the test, so the caller still receives the
  // values read up to that point.
  EXPECT_TRUE(reader.ok()) << "malformed values: " << text;
  return out;
}

std::string err(std::string_view function, std::string_view message) {
  return "evaluation error: invalid argument for " + std::string(function) + ": " +
         std::string(message);
}

}  // namespace morvel::sql::fn_test
