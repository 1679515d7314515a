// Parameters as bound, and the literal texts the binder writes for them: what the statement
// cache keys and fills by, below the SQL entries that splice literals into text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::embedded {

// The SQL string literal of `text`: apostrophes doubled, between apostrophes. Backslashes and
// every other character are copied unchanged (the lexer has no escapes).
std::string quote_sql_text(std::string_view text);

// The shortest decimal digits that read back as `v`, in positional notation (never an
// exponent), "-" for negative values including -0.0, ".0" appended without a point. `v` must be
// finite.
std::string format_float_literal(double v);

// A parameter as bound: its value where a kept statement can take the value without a literal's
// text (an integer, a finite double, a string without NUL), else its literal as rendered.
// Rendered (param_literal), each gives the literal the binder writes for the value.
struct ParamValue {
  enum class Kind : uint8_t { Literal, Integer, Double, Text };
  Kind kind = Kind::Literal;
  int64_t integer = 0;
  double real = 0;
  std::string text;  // Literal: the literal; Text: the string itself, unquoted

  static ParamValue literal(std::string text) { return {Kind::Literal, 0, 0, std::move(text)}; }
  static ParamValue of_integer(int64_t v) { return {Kind::Integer, v, 0, {}}; }
  static ParamValue of_double(double v) { return {Kind::Double, 0, v, {}}; }
  static ParamValue of_text(std::string s) { return {Kind::Text, 0, 0, std::move(s)}; }
};

// The literal of `p`: a Literal's text, an integer's digits, format_float_literal of a double,
// quote_sql_text of a string.
std::string param_literal(const ParamValue& p);
// The literal of each of `params`.
std::vector<std::string> param_literals(std::span<const ParamValue> params);
// Each of `literals` as a Literal parameter.
std::vector<ParamValue> literal_params(std::span<const std::string> literals);

}  // namespace morvel::embedded
