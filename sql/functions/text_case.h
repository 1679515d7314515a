// Unicode default case conversion without locale, over the generated tables in common/: full
// mappings (one character may become several) and the final-sigma rule of lower case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvel::sql {

// Appends the full upper-case mapping of every character of `text`.
void append_upper(std::string_view text, std::string& out);
// Appends the lower-case conversion of the characters in bytes [from, to) of `text`; the
// final-sigma context is read from the whole text.
void append_lower(std::string_view text, size_t from, size_t to, std::string& out);
inline void append_lower(std::string_view text, std::string& out) {
  append_lower(text, 0, text.size(), out);
}
// initcap: after every white-space character a new piece starts; its first character is
// upper-cased and the rest lower-cased.
std::string initcap_text(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

}  // namespace morvel::sql
