// The matcher of glob key searches: `*` any run of bytes, `?` one byte, a backslash escapes the
// next byte, every other byte matches itself, and the whole key must match. It matches in time
// linear in the key's length whatever the pattern, and checks the search's cancel flag while it
// walks a long key, so a search can stop inside one key.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "core/core_error.h"
#include "core/kv/key_search_types.h"

namespace morvel {

class GlobMatcher {
 public:
  enum class Outcome { NoMatch, Match, Cancelled };

  // InvalidParameter "pattern" / "glob ends with an escape byte" for a trailing escape.
  static CoreResult<GlobMatcher> compile(std::string_view glob);

  // The bytes before the first unescaped `*` or `?`, escapes removed.
  const Bytes& literal_prefix() const { return literal_prefix_; }

  // Whether `key` matches; Cancelled when `cancel` was seen set partway through a long key.
  // Work is at most the key's length times ⌈longest `?`-holding segment / 64⌉ word steps.
  Outcome match(ByteView key, const SearchCancelFlag& cancel) const;

 private:
  // The pattern between two runs of stars: bytes, and for `?` segments, shift-and masks.
  struct Segment {
    Bytes bytes;            // `?` positions hold 0 and are marked in `any`
    std::vector<bool> any;  // per position: `?`
    bool has_any = false;
    size_t words = 0;               // 64-bit words per mask
    std::vector<uint16_t> mask_of;  // byte value → index into masks (0 = only the `?`)
    std::vector<uint64_t> masks;    // masks, `words` each: positions the byte may take
    bool matches_at(ByteView key, size_t pos) const;
  };
  // First position >= from where `seg` matches wholly inside key[from, end), or npos; npos
  // with `cancelled` set when the flag was seen set.
  size_t find(const Segment& seg, ByteView key, size_t from, size_t end,
              const SearchCancelFlag& cancel, bool& cancelled) const;
  static void build_masks(Segment& seg);

  Bytes literal_prefix_;
  std::vector<Segment> segments_;  // split at runs of stars
  bool has_star_ = false;
};

}  // namespace morvel
