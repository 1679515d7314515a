// Diagnostic texts used inside error messages: a list of names in brackets and an optional text
// as None / Some("…"), written by the one diagnostic writer (common/debug_writer.h). Shared by
// the planner's and the executor's constraint messages so that both quote names the same way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/debug_writer.h"

namespace morvel::sql {

// ["a", "b"]: the compact text of a sequence of texts.
std::string debug_name_list(const std::vector<std::string>& names);

// None, or Some("text"): the compact text of an optional text.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace morvel::sql
