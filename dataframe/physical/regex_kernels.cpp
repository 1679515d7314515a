/*
 * Applies one compiled pattern to a string array row by row and builds a new array of the same
 * length. Each kernel compiles through a shared helper, reserves one builder slot per row, loops
 * over the rows and finishes the builder, so the unchecked appends in the loops depend on that
 * earlier reservation. Errors leave as CoreError values, and a failure part way drops the partly
 * built result.
 */
#include "dataframe/physical/regex_kernels.h"

#include <arrow/api.h>

#include <string>
#include <vector>

#include "common/regex/regex.h"

namespace morvel::dataframe {
namespace {

using ArrayResult = Result<std::shared_ptr<arrow::Array>, CoreError>;

// op becomes the parameter name in the error, which is how the caller learns which operation had
// the bad pattern.
Result<Regex, CoreError> compile_for(std::string_view op, std::string_view pattern) {
  auto re = Regex::compile(pattern);
  if (!re) return unexpected(CoreError::invalid_parameter(std::string(op), re.error().message));
  return std::move(*re);
}

// Builder failures here are allocation failures only.
CoreError builder_failure(const arrow::Status& st) {
  return CoreError::invalid_parameter("arrow", st.ToString());
}

}  // namespace

ArrayResult regex_contains(const arrow::StringArray& values, std::string_view pattern) {
  Regex re = MORVEL_TRY(compile_for("str.contains", pattern));
  arrow::BooleanBuilder out;
  if (auto st = out.Reserve(values.length()); !st.ok()) return unexpected(builder_failure(st));
  for (int64_t i = 0; i < values.length(); ++i) {
    if (values.IsNull(i)) {
      out.UnsafeAppendNull();
    } else {
      out.UnsafeAppend(re.search(values.GetView(i)));
    }
  }
  std::shared_ptr<arrow::Array> result;
  if (auto st = out.Finish(&result); !st.ok()) return unexpected(builder_failure(st));
  return result;
}

ArrayResult regex_replace(const arrow::StringArray& values, std::string_view pattern,
                          std::string_view replacement) {
  Regex re = MORVEL_TRY(compile_for("str.replace", pattern));
  arrow::StringBuilder out;
  if (auto st = out.Reserve(values.length()); !st.ok()) return unexpected(builder_failure(st));
  // The input size is only a first guess, as a replacement can lengthen the text; that is why the
  // values below go through the checked Append.
  if (auto st = out.ReserveData(values.total_values_length()); !st.ok())
    return unexpected(builder_failure(st));
  std::string buffer;
  for (int64_t i = 0; i < values.length(); ++i) {
    if (values.IsNull(i)) {
      out.UnsafeAppendNull();
      continue;
    }
    const std::string_view text = values.GetView(i);
    buffer.clear();
    buffer.reserve(text.size());
    re.replace_all(text, replacement, buffer);
    if (auto st = out.Append(buffer); !st.ok()) return unexpected(builder_failure(st));
  }
  std::shared_ptr<arrow::Array> result;
  if (auto st = out.Finish(&result); !st.ok()) return unexpected(builder_failure(st));
  return result;
}

ArrayResult regex_extract(const arrow::StringArray& values, std::string_view pattern,
                          uint64_t group) {
  Regex re = MORVEL_TRY(compile_for("str.extract", pattern));
  arrow::StringBuilder out;
  if (auto st = out.Reserve(values.length()); !st.ok()) return unexpected(builder_failure(st));
  // An index past the last group names nothing: every row is null, no search needed.
  const bool exists = group <= static_cast<uint64_t>(re.group_count());
  // Sized only up to the wanted group: group 2 needs slots 0, 1 and 2. Testing exists first keeps
  // a huge index from reaching group + 1.
  std::vector<RegexGroup> groups(exists ? group + 1 : 0);
  for (int64_t i = 0; i < values.length(); ++i) {
    if (values.IsNull(i) || !exists) {
      out.UnsafeAppendNull();
      continue;
    }
    const std::string_view text = values.GetView(i);
    // A match alone is not enough: (a)|(b) on the text b matches, yet group 1 took no part and the
    // row is null. A group that took part but matched no characters gives an empty string instead.
    if (!re.find(text, 0, groups) || !groups[group].matched) {
      out.UnsafeAppendNull();
      continue;
    }
    const RegexGroup& g = groups[group];
    // Offsets count from the start of text: with id=(\d+) on id=42, group 1 spans 3 to 5 and
    // yields 42.
    if (auto st = out.Append(text.substr(g.begin, g.end - g.begin)); !st.ok())
      return unexpected(builder_failure(st));
  }
  std::shared_ptr<arrow::Array> result;
  if (auto st = out.Finish(&result); !st.ok()) return unexpected(builder_failure(st));
  return result;
}

}  // namespace morvel::dataframe
