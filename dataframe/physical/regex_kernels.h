// The three regular-expression kernels behind str.contains, str.replace and str.extract: each
// compiles its pattern once per call (before looking at any value), walks one string array and
// builds the result with an array builder. Nulls stay null. A pattern that does not compile is
// CoreError::InvalidParameter named after the operation; evaluate_function turns it into
// DataFrameError::InvalidOperation.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "core/core_error.h"

namespace morvel::dataframe {

// Boolean array: whether `pattern` matches anywhere in each value.
Result<std::shared_ptr<arrow::Array>, CoreError> regex_contains(const arrow::StringArray& values,
                                                                std::string_view pattern);

// Utf8 array: each value with every match of `pattern` replaced by the expansion of the
// template `replacement` ($$, $n, $name, ${name}).
Result<std::shared_ptr<arrow::Array>, CoreError> regex_replace(const arrow::StringArray& values,
                                                               std::string_view pattern,
                                                               std::string_view replacement);

// Utf8 array: group `group` (0 = the whole match) of each value's first match; null when there
// is no match, the group does not exist or did not take part.
Result<std::shared_ptr<arrow::Array>, CoreError> regex_extract(const arrow::StringArray& values,
                                                               std::string_view pattern,
                                                               uint64_t group);

}  // namespace morvel::dataframe
