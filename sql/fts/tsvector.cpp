/*
 * Turns tokens into the quoted text form of a text-search vector and reads that text back into
 * tokens. Both writers work alike: an open-addressing table maps each term to a group, a `next`
 * array chains the group's occurrences in input order, and just the distinct groups are sorted
 * before the text is written. The reader cuts its input at white space, lets read_entry append one
 * token per position, and at the end brings the tokens into position order. Writers and reader
 * apply the same byte limit, so a text that a writer returns is not refused for its length.
 */
#include "sql/fts/tsvector.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/endian.h"
#include "common/unsigned_decimal.h"

namespace morvel::sql {
namespace {

// The largest 64-bit value has 20 digits, so 24 bytes cannot run out and the error code needs no
// test.
void append_decimal(uint64_t v, std::string& out) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, size_t(res.ptr - buf));
}

Result<uint64_t, std::string> read_position(std::string_view piece) {
  if (std::optional<uint64_t> v = parse_unsigned_decimal(piece)) return *v;
  return unexpected(std::string("invalid TSVECTOR position"));
}

// `positions` counts over the whole text, not per entry, so the caller passes the same counter for
// each one. Tokens appended before a failure stay in `out`.
Result<void, std::string> read_entry(std::string_view entry, size_t& positions,
                                     std::vector<FtsToken>& out) {
  // The last colon separates the positions, since a term may hold colons itself: 'a:b':3 gives the
  // term a:b and the position 3.
  const size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return unexpected(std::string("invalid TSVECTOR entry"));
  const std::string_view quoted = entry.substr(0, colon);
  // The size test must come first: front() and back() need a non-empty view, and a lone quote
  // would otherwise pass as both the opening and the closing one.
  if (quoted.size() < 2 || quoted.front() != '\'' || quoted.back() != '\'') {
    return unexpected(std::string("invalid TSVECTOR term"));
  }
  std::string term;
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  term.reserve(inner.size());
  // A doubled quote adds one quote and skips its twin, so it''s becomes it's; a single inner quote
  // is kept as it is.
  for (size_t i = 0; i < inner.size(); ++i) {
    term += inner[i];
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  std::string_view rest = entry.substr(colon + 1);
  while (true) {
    const size_t comma = rest.find(',');
    // Tested before the piece is read, so the 65537th position fails with this message whatever
    // its text is.
    if (positions >= kTsvectorMaxPositions) {
      return unexpected(std::string("TSVECTOR exceeds 65536 positions"));
    }
    const uint64_t p = MORVEL_TRY(read_position(rest.substr(0, comma)));
    ++positions;
    out.push_back(FtsToken{term, p, 0, 0});
    // Without a comma, substr(0, npos) has already taken the whole rest, so this was the entry's
    // last position.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

// The first eight bytes of a term, big-endian, zero-padded (terms hold no zero byte), read
// straight from the term so no store has to be forwarded to the load.
uint64_t term_prefix(std::string_view term) {
  // For "ab" the result is 0x6162000000000000, so comparing two prefixes as integers gives the
  // byte order of the terms' first eight bytes.
  const auto* p = reinterpret_cast<const uint8_t*>(term.data());
  if (term.size() >= 8) return load_be<uint64_t>(p);
  uint64_t v = 0;
  for (size_t k = 0; k < 8; ++k) v = (v << 8) | (k < term.size() ? p[k] : 0);
  return v;
}

// A term's slot hash; `prefix` is term_prefix(term).
uint64_t term_hash(std::string_view term, uint64_t prefix) {
  // Length and the bytes past the eighth are mixed in because the prefix alone cannot tell long
  // terms apart. The final shifts bring high bits down, as the callers keep just the low bits for
  // the slot.
  uint64_t h = prefix ^ (term.size() * 0x9E3779B97F4A7C15ull);
  for (size_t k = 8; k < term.size(); ++k) h = (h ^ uint8_t(term[k])) * 0x100000001B3ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

// Writes the term up to and including the colon, it's as 'it''s':, so the caller must append the
// positions directly after it.
void append_quoted_term(std::string_view term, std::string& out) {
  out += '\'';
  if (term.find('\'') == std::string_view::npos) {
    out += term;
  } else {
    for (char c : term) {
      out += c;
      if (c == '\'') out += '\'';
    }
  }
  out += "':";
}

}  // namespace

// Term i spans the bytes from ends[i - 1] (0 for the first) to ends[i] and has position i + 1, so
// positions are neither stored nor sorted.
Result<std::string, std::string> format_tsvector_terms(const FtsTermList& terms) {
  // As format_tsvector, with the terms as views into one buffer and positions already ascending.
  struct Group {
    uint64_t prefix;
    uint32_t from;  // the term's bytes
    uint32_t size;
    uint32_t first;  // first occurrence; later ones follow through `next`
    uint32_t last;
  };
  const uint32_t n = uint32_t(terms.ends.size());
  const char* bytes = terms.bytes.data();
  std::vector<Group> groups;
  groups.reserve(n);
  // UINT32_MAX ends a chain here and marks an empty slot in `slots`.
  std::vector<uint32_t> next(n, UINT32_MAX);
  // The capacity is a power of two, so a mask can replace the modulo, and at least 2n, so the
  // table stays at most half full and each probe ends at a match or an empty slot. Ten terms give
  // 32 slots.
  size_t capacity = 16;
  while (capacity < size_t(n) * 2) capacity <<= 1;
  std::vector<uint32_t> slots(capacity, UINT32_MAX);
  uint32_t from = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t to = terms.ends[i];
    const std::string_view term(bytes + from, to - from);
    // One load where eight bytes remain in the buffer, masked to the term's own bytes.
    const uint64_t prefix = from + 8 <= terms.bytes.size()
                                ? load_be<uint64_t>(reinterpret_cast<const uint8_t*>(term.data())) &
                                      (term.size() >= 8 ? ~0ull : ~0ull << (8 * (8 - term.size())))
                                : term_prefix(term);
    size_t slot = size_t(term_hash(term, prefix)) & (capacity - 1);
    while (true) {
      const uint32_t g = slots[slot];
      if (g == UINT32_MAX) {
        slots[slot] = uint32_t(groups.size());
        groups.push_back(Group{prefix, from, to - from, i, i});
        break;
      }
      Group& group = groups[g];
      // Up to eight bytes, equal prefix and equal size already mean equal terms; longer ones need
      // the byte comparison.
      if (group.prefix == prefix && group.size == term.size() &&
          (term.size() <= 8 || std::memcmp(bytes + group.from, term.data(), term.size()) == 0)) {
        next[group.last] = i;
        group.last = i;
        break;
      }
      slot = (slot + 1) & (capacity - 1);
    }
    from = to;
  }
  // Groups are distinct, so no two compare equal; the full comparison runs just for terms that
  // share their first eight bytes, where the shorter of two otherwise equal terms comes first.
  std::sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return std::string_view(bytes + a.from, a.size) < std::string_view(bytes + b.from, b.size);
  });
  // Each term once (quotes doubled at most), "'':" and a space, and per position at most five
  // digits (positions stop at 65536) and a comma.
  size_t bound = 0;
  for (const Group& g : groups) bound += 2 * size_t(g.size) + 4;
  bound += size_t(n) * 6;
  std::string out(bound, '\0');
  char* p = out.data();
  for (const Group& g : groups) {
    if (&g != groups.data()) *p++ = ' ';
    *p++ = '\'';
    const char* term = bytes + g.from;
    if (std::memchr(term, '\'', g.size) == nullptr) {
      std::memcpy(p, term, g.size);
      p += g.size;
    } else {
      for (uint32_t k = 0; k < g.size; ++k) {
        *p++ = term[k];
        if (term[k] == '\'') *p++ = '\'';
      }
    }
    *p++ = '\'';
    *p++ = ':';
    p = std::to_chars(p, p + 8, g.first + 1).ptr;
    for (uint32_t t = next[g.first]; t != UINT32_MAX; t = next[t]) {
      *p++ = ',';
      p = std::to_chars(p, p + 8, t + 1).ptr;
    }
  }
  // Cuts the buffer from its upper bound to the bytes written: a single term a reserves 12 and
  // uses 5 for 'a':1. The limit below must therefore test this size and not the bound.
  out.resize(size_t(p - out.data()));
  if (out.size() > kTsvectorMaxBytes) {
    return unexpected(std::string("TSVECTOR exceeds 1048576 bytes"));
  }
  return out;
}

Result<std::string, std::string> format_tsvector(std::vector<FtsToken> tokens) {
  // Group the tokens by term through a small open-addressing table, then sort the distinct
  // terms only. Terms are referenced, never moved; the first eight bytes of a term (big-endian,
  // zero-padded; terms hold no zero byte) settle most comparisons.
  struct Group {
    uint64_t prefix;
    uint32_t first;  // first token of the term; later ones follow through `next`
    uint32_t last;
    bool ascending;
  };
  const uint32_t n = uint32_t(tokens.size());
  std::vector<Group> groups;
  std::vector<uint32_t> next(n, UINT32_MAX);
  size_t capacity = 16;
  while (capacity < size_t(n) * 2) capacity <<= 1;
  std::vector<uint32_t> slots(capacity, UINT32_MAX);
  for (uint32_t i = 0; i < n; ++i) {
    const std::string& term = tokens[i].term;
    const uint64_t prefix = term_prefix(term);
    size_t slot = size_t(term_hash(term, prefix)) & (capacity - 1);
    while (true) {
      const uint32_t g = slots[slot];
      if (g == UINT32_MAX) {
        slots[slot] = uint32_t(groups.size());
        groups.push_back(Group{prefix, i, i, true});
        break;
      }
      Group& group = groups[g];
      if (group.prefix == prefix && tokens[group.first].term == term) {
        // Each token is compared with the previous one of its term: positions 3, 7, 5 clear the
        // flag at 5, and nothing sets it again. Equal neighbours leave it set, and both are
        // written.
        if (tokens[i].position < tokens[group.last].position) group.ascending = false;
        next[group.last] = i;
        group.last = i;
        break;
      }
      slot = (slot + 1) & (capacity - 1);
    }
  }
  std::sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return tokens[a.first].term < tokens[b.first].term;
  });
  std::string out;
  // This is an estimate, not a bound; the string grows when it is too small.
  out.reserve(size_t(n) * 12);
  std::vector<uint64_t> positions;
  for (const Group& g : groups) {
    if (&g != groups.data()) out += ' ';
    append_quoted_term(tokens[g.first].term, out);
    // The chain keeps input order, so ascending positions can be written straight from it; the
    // other branch copies them out and sorts them.
    if (g.ascending) {
      for (uint32_t t = g.first; t != UINT32_MAX; t = next[t]) {
        if (t != g.first) out += ',';
        append_decimal(tokens[t].position, out);
      }
    } else {
      positions.clear();
      for (uint32_t t = g.first; t != UINT32_MAX; t = next[t]) {
        positions.push_back(tokens[t].position);
      }
      std::sort(positions.begin(), positions.end());
      for (size_t k = 0; k < positions.size(); ++k) {
        if (k != 0) out += ',';
        append_decimal(positions[k], out);
      }
    }
    // Tested after each entry, so a text that grows too long stops here instead of being built to
    // its end.
    if (out.size() > kTsvectorMaxBytes) {
      return unexpected(std::string("TSVECTOR exceeds 1048576 bytes"));
    }
  }
  return out;
}

Result<std::vector<FtsToken>, std::string> parse_tsvector_text(std::string_view text) {
  if (text.size() > kTsvectorMaxBytes) {
    return unexpected(std::string("TSVECTOR exceeds 1048576 bytes"));
  }
  std::vector<FtsToken> tokens;
  size_t positions = 0;
  size_t pos = 0;
  // npos means that no entry is open; otherwise this is the byte where the open one began.
  size_t entry_start = std::string_view::npos;
  while (pos < text.size()) {
    const size_t at = pos;
    uint32_t c;
    // A sequence that next_fts_char does not accept counts as entry content. Quotes do not shield
    // white space, so it ends an entry even between them.
    const bool space = next_fts_char(text, pos, c) && fts_white_space(c);
    if (space && entry_start != std::string_view::npos) {
      MORVEL_TRY_VOID(read_entry(text.substr(entry_start, at - entry_start), positions, tokens));
      entry_start = std::string_view::npos;
    } else if (!space && entry_start == std::string_view::npos) {
      entry_start = at;
    }
  }
  // The last entry has no white space after it to close it when the text ends right there.
  if (entry_start != std::string_view::npos) {
    MORVEL_TRY_VOID(read_entry(text.substr(entry_start), positions, tokens));
  }
  // Writers order entries by term, so 'a':1,4 'b':2 reads as positions 1, 4, 2 and needs the
  // reordering below.
  if (std::is_sorted(tokens.begin(), tokens.end(), [](const FtsToken& a, const FtsToken& b) {
        return a.position < b.position;
      })) {
    return tokens;
  }
  // A stable order of (position, reading order) pairs, then one move per token.
  std::vector<std::pair<uint64_t, uint32_t>> order(tokens.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = {tokens[i].position, i};
  // The index breaks ties between equal positions, which makes the result stable although
  // std::sort is not.
  std::sort(order.begin(), order.end());
  std::vector<FtsToken> sorted;
  sorted.reserve(tokens.size());
  // Each index occurs once in `order`, so no token is moved from twice.
  for (const auto& [position, i] : order) sorted.push_back(std::move(tokens[i]));
  return sorted;
}

}  // namespace morvel::sql
