#include "core/kv/glob_matcher.h"

#include <cstring>

namespace morvel {
namespace {

// Bytes walked between two looks at the cancel flag.
constexpr size_t kCancelCheckBytes = 4096;
constexpr size_t npos = static_cast<size_t>(-1);

}  // namespace

CoreResult<GlobMatcher> GlobMatcher::compile(std::string_view glob) {
  GlobMatcher m;
  Segment current;
  bool escape = false;
  bool in_prefix = true;
  bool after_star = false;
  for (unsigned char b : glob) {
    if (!escape && b == '*') {
      in_prefix = false;
      // A run of stars matches what one star matches.
      if (!after_star) {
        m.segments_.push_back(std::move(current));
        current = Segment{};
      }
      m.has_star_ = true;
      after_star = true;
      continue;
    }
    after_star = false;
    if (!escape && b == '\\') {
      escape = true;
      continue;
    }
    const bool any = !escape && b == '?';
    escape = false;
    current.bytes.push_back(any ? 0 : b);
    current.any.push_back(any);
    current.has_any = current.has_any || any;
    if (any) in_prefix = false;
    if (in_prefix) m.literal_prefix_.push_back(b);
  }
  if (escape) {
    return unexpected(CoreError::InvalidParameter{"pattern", "glob ends with an escape byte"});
  }
  m.segments_.push_back(std::move(current));
  for (Segment& s : m.segments_) {
    if (s.has_any) build_masks(s);
  }
  return m;
}

void GlobMatcher::build_masks(Segment& s) {
  const size_t n = s.bytes.size();
  s.words = (n + 63) / 64;
  s.mask_of.assign(256, 0);
  uint16_t distinct = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!s.any[i] && s.mask_of[s.bytes[i]] == 0) s.mask_of[s.bytes[i]] = ++distinct;
  }
  // Mask 0 (bytes the segment never names) holds the `?` positions; every other mask holds
  // them too, besides its own byte's positions.
  s.masks.assign(static_cast<size_t>(distinct + 1) * s.words, 0);
  auto set = [&](size_t mask, size_t pos) {
    s.masks[mask * s.words + pos / 64] |= uint64_t{1} << (pos % 64);
  };
  for (size_t i = 0; i < n; ++i) {
    if (s.any[i]) {
      for (size_t m = 0; m <= distinct; ++m) set(m, i);
    } else {
      set(s.mask_of[s.bytes[i]], i);
    }
  }
}

bool GlobMatcher::Segment::matches_at(ByteView key, size_t pos) const {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!any[i] && key[pos + i] != bytes[i]) return false;
  }
  return true;
}

size_t GlobMatcher::find(const Segment& seg, ByteView key, size_t from, size_t end,
                         const SearchCancelFlag& cancel, bool& cancelled) const {
  const size_t n = seg.bytes.size();
  if (n == 0) return from;
  if (end < from || end - from < n) return npos;
  if (!seg.has_any) {
    // Linear-time substring search over windows, with a look at the flag between them.
    for (size_t start = from; start + n <= end; start += kCancelCheckBytes) {
      if (cancel.is_cancelled()) {
        cancelled = true;
        return npos;
      }
      const size_t window_end = std::min(end, start + kCancelCheckBytes + n - 1);
      const void* hit = memmem(key.data() + start, window_end - start, seg.bytes.data(), n);
      if (hit != nullptr) return static_cast<const uint8_t*>(hit) - key.data();
    }
    return npos;
  }
  // Shift-and: bit i of the state says the segment's first i + 1 positions match the bytes
  // just read.
  const size_t words = seg.words;
  const uint64_t top = 1ull << ((n - 1) % 64);
  std::vector<uint64_t> state(words, 0);
  for (size_t i = from; i < end; ++i) {
    if ((i - from) % kCancelCheckBytes == 0 && cancel.is_cancelled()) {
      cancelled = true;
      return npos;
    }
    const uint8_t c = key[i];
    const uint64_t* mask = &seg.masks[static_cast<size_t>(seg.mask_of[c]) * words];
    uint64_t carry = 1;
    for (size_t w = 0; w < words; ++w) {
      const uint64_t next = (state[w] << 1) | carry;
      carry = state[w] >> 63;
      state[w] = next & mask[w];
    }
    if (state[words - 1] & top) return i + 1 - n;
  }
  return npos;
}

GlobMatcher::Outcome GlobMatcher::match(ByteView key, const SearchCancelFlag& cancel) const {
  if (!has_star_) {
    const Segment& s = segments_.front();
    return key.size() == s.bytes.size() && s.matches_at(key, 0) ? Outcome::Match : Outcome::NoMatch;
  }
  const Segment& first = segments_.front();
  const Segment& last = segments_.back();
  if (key.size() < first.bytes.size() + last.bytes.size()) return Outcome::NoMatch;
  const size_t end = key.size() - last.bytes.size();
  if (!first.matches_at(key, 0) || !last.matches_at(key, end)) return Outcome::NoMatch;
  // Between the anchored ends, the leftmost place of each segment leaves the most room for
  // the ones after it, so a greedy walk decides the match.
  size_t pos = first.bytes.size();
  for (size_t i = 1; i + 1 < segments_.size(); ++i) {
    bool cancelled = false;
    const size_t at = find(segments_[i], key, pos, end, cancel, cancelled);
    if (cancelled) return Outcome::Cancelled;
    if (at == npos) return Outcome::NoMatch;
    pos = at + segments_[i].bytes.size();
  }
  return Outcome::Match;
}

}  // namespace morvel
