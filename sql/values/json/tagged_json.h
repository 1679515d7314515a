// The tagged JSON form of SQL values: JSON that names each value's variant, so that a value
// reads back as exactly the same variant and payload (non-finite floats, written as null, do
// not read back). Used for the partial states of aggregates that are merged later.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

using TaggedEntries = std::vector<std::pair<std::string, SqlValue>>;

// Shortest binary32 text: plain notation when the leading digit's power of ten lies in -6..12,
// else scientific (1e+13, 3.4028235e+38).
std::string json_float_text(float v);

void write_tagged_value(const SqlValue& value, std::string& out);
void write_tagged_entries(const TaggedEntries& entries, std::string& out);

// The whole text must be one tagged value / entry list (whitespace around tokens allowed,
// arrays and objects at most 127 deep). The error is a description of the first defect.
Result<SqlValue, std::string> read_tagged_value(std::string_view text);
Result<TaggedEntries, std::string> read_tagged_entries(std::string_view text);

}  // namespace morvel::sql
