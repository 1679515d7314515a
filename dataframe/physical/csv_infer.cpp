// Field shapes and record splitting for CSV type inference.
#include "dataframe/physical/csv_infer.h"

namespace morvel::dataframe {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the digit run starting at `at`; a start at or past the end gives 0, so callers may
// pass an index just behind the last character.
size_t digits(std::string_view s, size_t at) {
  size_t n = 0;
  while (at + n < s.size() && is_digit(s[at + n])) ++n;
  return n;
}

// Only `a` is folded to lower case, so `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_int(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  return i < s.size() && digits(s, i) == s.size() - i;
}

// Needs at least one digit around the point and either a point or an exponent: "1.", ".5" and
// "1e5" pass, while ".", "1e" and plain "12" do not.
bool is_float(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  const size_t whole = digits(s, i);
  i += whole;
  size_t frac = 0;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    frac = digits(s, i + 1);
    i += 1 + frac;
  }
  if (whole + frac == 0) return false;
  bool exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t e = digits(s, j);
    if (e == 0) return false;
    i = j + e;
    exponent = true;
  }
  return i == s.size() && (point || exponent);
}

bool is_date_at(std::string_view s, size_t at) {
  // The length test comes first and keeps the fixed indexes in range. Digit runs must match
  // exactly, so "2024-01-012" fails on its three-digit day.
  return s.size() >= at + 10 && digits(s, at) == 4 && s[at + 4] == '-' && digits(s, at + 5) == 2 &&
         s[at + 7] == '-' && digits(s, at + 8) == 2;
}

}  // namespace

CsvFieldShape csv_field_shape(std::string_view f) {
  if (iequals(f, "true") || iequals(f, "false")) return CsvFieldShape::Boolean;
  if (is_int(f)) return CsvFieldShape::Int64;
  if (is_float(f)) return CsvFieldShape::Float64;
  if (!is_date_at(f, 0)) return CsvFieldShape::Text;
  if (f.size() == 10) return CsvFieldShape::Date32;
  // date, 'T' or ' ', HH:MM:SS, an optional fraction of up to nine digits.
  if (f.size() < 19 || (f[10] != 'T' && f[10] != ' ') || digits(f, 11) != 2 || f[13] != ':' ||
      digits(f, 14) != 2 || f[16] != ':' || digits(f, 17) != 2)
    return CsvFieldShape::Text;
  size_t i = 19;
  size_t frac = 0;
  if (i < f.size() && f[i] == '.') {
    frac = digits(f, i + 1);
    if (frac == 0 || frac > 9) return CsvFieldShape::Text;
    i += 1 + frac;
  }
  // Trailing text (a zone such as "Z") cannot be decoded into a timestamp without a time zone,
  // so such a field is text rather than a timestamp the read would then refuse.
  if (i != f.size()) return CsvFieldShape::Text;
  // The fraction's digit count picks the coarsest unit that holds it: ".5" gives milliseconds,
  // ".1234" microseconds and ".1234567" nanoseconds.
  if (frac == 0) return CsvFieldShape::TimestampS;
  if (frac <= 3) return CsvFieldShape::TimestampMs;
  if (frac <= 6) return CsvFieldShape::TimestampUs;
  return CsvFieldShape::TimestampNs;
}

// `pos` moves only past finished lines, so an incomplete tail stays unconsumed and can be offered
// again with more bytes. For "a,b\n1," the first record ends at byte 4; before the end of the file
// that is all that is consumed, while at the end a second record of "1" and an empty field follows
// and 6 bytes are consumed.
CsvRecords split_csv_records(std::string_view data, char delimiter, std::optional<char> quote,
                             size_t max_records, bool at_eof) {
  CsvRecords out;
  size_t pos = 0;
  while (out.records.size() < max_records && pos < data.size()) {
    std::vector<std::string> record;
    std::string field;
    size_t i = pos;
    bool complete = false;
    bool in_quotes = false;
    // Tells a blank line from a line holding only a quoted empty field: both end with an empty
    // `field`, but the quotes clear this flag, so the second still yields a record.
    bool line_empty = true;
    while (i < data.size()) {
      const char c = data[i];
      if (in_quotes) {
        if (quote && c == *quote) {
          if (i + 1 < data.size() && data[i + 1] == *quote) {
            field.push_back(c);
            i += 2;
            continue;
          }
          // Breaking here leaves `complete` false, so the whole record is read again once the next
          // byte shows whether this quote closes the field.
          if (i + 1 >= data.size() && !at_eof) break;  // a doubled quote may follow
          in_quotes = false;
          ++i;
          continue;
        }
        field.push_back(c);
        ++i;
        continue;
      }
      if (quote && c == *quote) {
        in_quotes = true;
        line_empty = false;
        ++i;
        continue;
      }
      if (c == delimiter) {
        record.push_back(std::move(field));
        // A moved-from string has an unspecified value, so it is cleared before the next field is
        // collected.
        field.clear();
        line_empty = false;
        ++i;
        continue;
      }
      if (c == '\n' || c == '\r') {
        if (c == '\r') {
          // Ending the record at a lone "\r" here would make the "\n" of the next chunk look like
          // a line of its own.
          if (i + 1 >= data.size() && !at_eof) break;  // "\r\n" may be split
          if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
        }
        ++i;
        complete = true;
        break;
      }
      field.push_back(c);
      line_empty = false;
      ++i;
    }
    if (!complete) {
      if (!at_eof || i < data.size()) break;  // wait for more bytes
      if (in_quotes) break;                   // unterminated quote: left to the reader
      complete = true;
    }
    // Set before the blank-line test, so skipped lines count as consumed although they don't count
    // towards `max_records`.
    pos = i;
    if (line_empty && field.empty() && record.empty()) continue;  // empty line
    record.push_back(std::move(field));
    out.records.push_back(std::move(record));
  }
  out.consumed = pos;
  return out;
}

}  // namespace morvel::dataframe
