#pragma once
// Bump allocator that owns every node, list and string of one parse call. Nothing allocated
// here has a destructor that needs to run: the whole arena is released in one sweep, so even a
// very deep tree is freed without recursion.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace morvel::parser {

/// Monotonic allocator; not thread-safe (one arena belongs to one parse call).
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  /// Returns `size` bytes aligned to 8; throws std::bad_alloc when memory is exhausted.
  void* allocate(size_t size) {
    size = (size + 7) & ~size_t{7};
    if (size > static_cast<size_t>(end_ - next_)) return grow(size);
    void* p = next_;
    next_ += size;
    return p;
  }

  /// Constructs a T in the arena. T's destructor is never run, so T must own nothing outside it.
  template <class T, class... Args>
  [[gnu::always_inline]] T* make(Args&&... args) {
    return new (allocate(sizeof(T))) T(static_cast<Args&&>(args)...);
  }

  /// Copies a text into the arena; the view lives as long as the arena.
  /// Number of syntax-tree nodes made in this arena (counted by newNode).
  size_t nodeCount = 0;

  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    char* p = static_cast<char*>(allocate(text.size()));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

 private:
  struct Block {
    Block* prev;
  };
  void* grow(size_t size);

  // The first bytes come from inside the arena object itself, so a short statement costs
  // no heap allocation for its tree: 12 KiB hold about 80 nodes with their lists, a SELECT with
  // a few joins and a dozen column references.
  alignas(8) char inline_[12288];
  Block* head_ = nullptr;
  char* next_ = inline_;
  char* end_ = inline_ + sizeof(inline_);
  // The first heap block is 256 KiB, above the C allocator's initial mapping threshold: once
  // such a block has been freed, glibc keeps blocks of that size for reuse instead of handing
  // them back to the system after every call, which otherwise costs a page fault per 4 KiB
  // touched (it halved the throughput of multi-row INSERTs). Untouched pages cost nothing.
  size_t nextBlockSize_ = 262144;
};

/// Growable array whose storage comes from an arena; trivially destructible.
template <class T>
struct ArenaVec {
  T* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  // A list's first storage is taken in line, its later growth out of line: most lists stay
  // within their first four items.
  [[gnu::always_inline]] void push(Arena& arena, T value) {
    if (count == capacity) [[unlikely]] {
      if (capacity == 0) {
        items = static_cast<T*>(arena.allocate(sizeof(T) * kFirstCapacity));
        capacity = kFirstCapacity;
      } else {
        grow(arena);
      }
    }
    items[count++] = value;
  }
  void insertFront(Arena& arena, T value) {
    push(arena, value);
    std::memmove(static_cast<void*>(items + 1), items, sizeof(T) * (count - 1));
    items[0] = value;
  }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  T* begin() const { return items; }
  T* end() const { return items + count; }
  T& operator[](size_t i) const { return items[i]; }

 private:
  static constexpr uint32_t kFirstCapacity = 4;
  [[gnu::noinline]] void grow(Arena& arena) {
    uint32_t cap = capacity * 2;
    T* fresh = static_cast<T*>(arena.allocate(sizeof(T) * cap));
    std::memcpy(static_cast<void*>(fresh), items, sizeof(T) * count);
    items = fresh;
    capacity = cap;
  }
};

}  // namespace morvel::parser
