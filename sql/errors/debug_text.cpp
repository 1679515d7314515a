/*
 * Formats name lists and optional texts by passing a callback that drives a DebugWriter and
 * returning the resulting string.
 */
#include "sql/errors/debug_text.h"

namespace morvel::sql {

std::string debug_name_list(const std::vector<std::string>& names) {
  return write_debug_string([&](DebugWriter& w) {
    DebugWriter::Group g = w.list();
    for (const std::string& name : names) {
      w.item(g);
      w.text(name);
    }
    w.close(g);
  });
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  // `*text` is evaluated inside the callback because an empty optional has nothing to dereference.
  return write_debug_string(
      [&](DebugWriter& w) { w.optional(text.has_value(), [&] { w.text(*text); }); });
}

}  // namespace morvel::sql
