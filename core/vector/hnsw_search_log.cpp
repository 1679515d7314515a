/*
 * Builds the newline-terminated log line for a search, with a load time only on a cache miss, and
 * escapes the index name so that control characters or line separators in it cannot split the
 * line.
 */
#include "core/vector/hnsw_search_log.h"

#include <fmt/format.h>

namespace morvel {

namespace {

// An absent value prints as None, so it stays distinct from Some(0).
std::string ef_text(std::optional<uint64_t> ef) {
  return ef ? fmt::format("Some({})", *ef) : std::string("None");
}

}  // namespace

std::string escape_log_text(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could compare below
    // 0x20 and be escaped as controls.
    const auto c = static_cast<unsigned char>(name[i]);
    // Past the end these read as 0, which matches no continuation byte, so a cut-off sequence is
    // copied unchanged.
    const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    const auto third = i + 2 < name.size() ? static_cast<unsigned char>(name[i + 2]) : 0;
    // Doubled so that a literal backslash followed by n differs from an escaped newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // C1 control in UTF-8
      // The second byte equals the code point: C2 85 (U+0085) becomes \x85.
      out += fmt::format("\\x{:02x}", next);
      ++i;
    } else if (c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) {
      out += third == 0xa8 ? "\\u2028" : "\\u2029";
      // With the loop's own increment this consumes all three bytes.
      i += 2;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string hnsw_search_hit_line(std::string_view name, uint64_t k,
                                 std::optional<uint64_t> ef_search, double search_ms,
                                 double total_ms) {
  return fmt::format(
      "morvel.hnsw_search cache=hit name={} k={} ef_search={} search_ms={:.2f} total_ms={:.2f}\n",
      escape_log_text(name), k, ef_text(ef_search), search_ms, total_ms);
}

std::string hnsw_search_miss_line(std::string_view name, uint64_t k,
                                  std::optional<uint64_t> ef_search, double load_ms,
                                  double search_ms, double total_ms) {
  return fmt::format(
      "morvel.hnsw_search cache=miss name={} k={} ef_search={} load_ms={:.2f} search_ms={:.2f} "
      "total_ms={:.2f}\n",
      escape_log_text(name), k, ef_text(ef_search), load_ms, search_ms, total_ms);
}

}  // namespace morvel
