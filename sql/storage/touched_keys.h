// TouchedKeys: the change journal's notes of one transaction, each row or index key it wrote
// with the value the key had before the transaction's first write of it. A bulk load notes
// millions of keys, so a note is one record in an arena of large blocks (8 bytes beside the key
// and value), ordered per key group (a table's rows, one index) by a vector of addresses: keys
// noted in ascending order within their group, as loads and scans note them, are appended
// without a search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace morvel::sql {

// Not thread-safe; it belongs to one transaction. Copies are deep.
class TouchedKeys {
 public:
  // One note as views into the set; they last as long as the set (notes are never removed).
  struct Note {
    ByteView key;
    std::optional<ByteView> before;  // absent: the key was absent
  };

  TouchedKeys() = default;
  TouchedKeys(const TouchedKeys& other);
  TouchedKeys& operator=(const TouchedKeys& other);
  TouchedKeys(TouchedKeys&& other) noexcept { swap(other); }
  TouchedKeys& operator=(TouchedKeys&& other) noexcept {
    if (this != &other) {
      TouchedKeys gone(std::move(other));
      swap(gone);
    }
    return *this;
  }
  ~TouchedKeys() = default;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  bool contains(ByteView key) const;
  // Notes `key` (which must have no note yet) with `before`; returns the bytes the note took.
  // std::length_error for a key or value of 4 GiB or more.
  uint64_t add(ByteView key, std::optional<ByteView> before);
  // The most one add of these sizes takes, for a memory charge checked before adding.
  static uint64_t note_bytes(size_t key_size, std::optional<size_t> before_size);

  // Calls `fn(const Note&)` for every note in ascending key order while it returns something
  // true (true, or a Result<void> holding no error); returns the first false
  // one, or a value-initialised one (success for a Result) when every call passed.
  template <class Fn>
  auto for_each(Fn&& fn) const -> decltype(fn(std::declval<const Note&>())) {
    for (const auto& [prefix, group] : groups_) {
      auto s = group.sorted.begin();
      auto p = group.pending.begin();
      while (s != group.sorted.end() || p != group.pending.end()) {
        const Rec* r;
        if (p == group.pending.end() ||
            (s != group.sorted.end() && compare_bytes((*s)->key(), (*p)->key()) < 0)) {
          r = *s++;
        } else {
          r = *p++;
        }
        if (auto done = fn(Note{r->key(), r->before()}); !done) return done;
      }
    }
    return {};
  }
  // The notes as a map, key → value before.
  std::map<Bytes, std::optional<Bytes>, BytesLess> to_map() const;

 private:
  struct Rec {
    static constexpr uint32_t kAbsent = UINT32_MAX;
    uint32_t key_size;
    uint32_t before_size;  // kAbsent: the key was absent
    const uint8_t* key_data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    ByteView key() const { return ByteView(key_data(), key_size); }
    std::optional<ByteView> before() const {
      if (before_size == kAbsent) return std::nullopt;
      return ByteView(key_data() + key_size, before_size);
    }
  };
  struct RecLess {
    using is_transparent = void;
    static ByteView view(const Rec* r) { return r->key(); }
    static ByteView view(ByteView b) { return b; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return compare_bytes(view(a), view(b)) < 0;
    }
  };
  // The notes of one group: `sorted` ascending, and those noted below its last key in
  // `pending` until they are merged in (once pending passes an eighth of sorted).
  struct Group {
    std::vector<const Rec*> sorted;
    std::set<const Rec*, RecLess> pending;
  };
  void swap(TouchedKeys& other) noexcept;
  static ByteView group_prefix(ByteView key);
  Group& group_of(ByteView key);
  Rec* new_rec(ByteView key, std::optional<ByteView> before);

  std::map<Bytes, Group, BytesLess> groups_;
  Group* last_group_ = nullptr;  // the group of the last note, searched first
  ByteView last_prefix_;         // its prefix (a view of the map's key)
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* cursor_ = nullptr;
  size_t left_ = 0;
  size_t size_ = 0;
};

}  // namespace morvel::sql
