// Quoted text forms used inside error messages: a name in double quotes with escapes, a list of
// such names in brackets, and an optional text as None / Some("…"). Shared by the planner's and
// the executor's constraint messages so that both quote names the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::sql {

// Appends `text` in double quotes: '"' and '\' get a backslash; tab, CR, LF and NUL become
// \t \r \n \0; other non-printable characters become \u{hex}. A byte that is not part of valid
// UTF-8 is written as \xNN, so the output is always valid text.
void append_debug_quoted(std::string& out, std::string_view text);

// ["a", "b"]: each name quoted as above, separated by ", ".
std::string debug_name_list(const std::vector<std::string>& names);

// None, or Some("text") with the text quoted as above.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace morvel::sql
