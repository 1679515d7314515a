// Result<T, E>: errors are values in every layer. Each layer has its own error type and wraps
// the one below through a converting constructor, so MORVEL_TRY can pass errors upward.
#pragma once

#include <expected>
#include <utility>

namespace morvel {

template <class T, class E>
using Result = std::expected<T, E>;

using std::unexpected;

// Early return: evaluates `expr` (a Result); on error returns it from the enclosing function
// (converted to that function's error type), otherwise yields the value. GCC/Clang statement
// expression, so it can be used inside an expression: `auto v = MORVEL_TRY(read());`.
#define MORVEL_TRY(expr)                                          \
  ({                                                              \
    auto morvel_try_r_ = (expr);                                  \
    if (!morvel_try_r_) [[unlikely]]                              \
      return ::std::unexpected(std::move(morvel_try_r_).error()); \
    std::move(*morvel_try_r_);                                    \
  })

// Early return for Result<void, E>.
#define MORVEL_TRY_VOID(expr)                                     \
  do {                                                            \
    auto morvel_try_r_ = (expr);                                  \
    if (!morvel_try_r_) [[unlikely]]                              \
      return ::std::unexpected(std::move(morvel_try_r_).error()); \
  } while (0)

}  // namespace morvel
