// One CSV field of COPY TO output and the CSV export: comma-separated, double-quoted only where
// needed. The callers frame the records and choose each value's rendering.
#pragma once

#include <string>
#include <string_view>

namespace morvel::sql {

// The text unchanged when it holds no comma, double quote, line feed or carriage return (the
// empty text stays empty); otherwise in double quotes with every inner double quote doubled.
// Nothing else is escaped.
std::string quote_csv_field(std::string_view text);

}  // namespace morvel::sql
