// Helpers of the scalar function tests: call a family function on literal values and show the
// result (kind and payload) or the error text in one string, so cases fit in tables.
#pragma once

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/errors/executor_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql::fn_test {

// Defined in function_test_util.cpp (test support), compiled once.
SqlValue T(std::string s);
SqlValue I(int32_t v);
SqlValue B(int64_t v);
SqlValue D(double v);
SqlValue J(std::string canonical);
SqlValue V(std::vector<float> v);
SqlValue A(std::vector<SqlValue> v);
inline const SqlValue N;

// "NULL", "Integer 20", "Text {\"a\":1}", "Json [1]", "Double 0.5", "Boolean true",
// "Array [Integer 1, Null]", …; errors as their message text.
std::string show(const SqlValue& v);

// The values of a table's case written as text, so that a table of cases is plain data and costs
// no code per case. Comma-separated: NULL, 12 (Integer), 12L (BigInt), 1.5 / 1e20 / nan (Double:
// a point, an exponent or nan), float(1.5) (Float), 'text' ('' for a quote), j'json', true / false,
// date(days), interval(months, days, micros), decimal(coefficient, scale), [items] (Array),
// {key: value, ...} (Map), <name: value, ...> (Struct). Malformed text fails the calling test.
std::vector<SqlValue> values(std::string_view text);

// The text of an invalid-argument evaluation error.
std::string err(std::string_view function, std::string_view message);

template <class Fn>
std::string call(Fn fn, std::vector<SqlValue> args) {
  auto r = fn(std::span<const SqlValue>(args));
  return r ? show(*r) : r.error().message();
}

}  // namespace morvel::sql::fn_test
