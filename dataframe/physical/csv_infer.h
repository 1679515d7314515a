// Our inference of CSV column types from the start of a file. The records are split here (quotes
// doubled inside quoted fields, LF, CRLF or CR endings, empty lines skipped, as the library's
// reader splits them), and each field is matched against the shapes Boolean, Int64, Float64,
// Date32 and the four timestamp units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataframe/error.h"

namespace morvel::dataframe {

enum class CsvFieldShape : uint8_t {
  Boolean,
  Int64,
  Float64,
  Date32,
  TimestampS,
  TimestampMs,
  TimestampUs,
  TimestampNs,
  Text,
};

// The shape of one non-null field text.
CsvFieldShape csv_field_shape(std::string_view field);

// Splits records off the front of `data`; stops after `max_records` records or at the end.
// `at_eof` says whether `data` holds the whole rest of the file (a last record without line end
// counts then). Returns the records and the byte count consumed.
struct CsvRecords {
  std::vector<std::vector<std::string>> records;
  size_t consumed = 0;
};
CsvRecords split_csv_records(std::string_view data, char delimiter, std::optional<char> quote,
                             size_t max_records, bool at_eof);

}  // namespace morvel::dataframe
