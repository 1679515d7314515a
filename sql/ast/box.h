// Box<T>: the one owner of a child node of the syntax tree (a nested expression, statement,
// query body, FROM item or data type, or a rarely present clause kept out of its parent's
// size: a window, a WITH clause, ON CONFLICT). The deleter is defined out of line, so a header can
// hold a Box of a type it only declares (an expression holds a boxed subquery Statement).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace morvel::sql::ast {

struct Expr;
struct Statement;
struct QueryBody;
struct FromItem;
struct DataType;
struct Select;
struct WindowSpec;
struct WithClause;
struct OnConflict;

// Releases a boxed node; one overload per boxed type, defined beside the types.
struct BoxDelete {
  void operator()(Expr* p) const noexcept;
  void operator()(Statement* p) const noexcept;
  void operator()(QueryBody* p) const noexcept;
  void operator()(FromItem* p) const noexcept;
  void operator()(DataType* p) const noexcept;
  void operator()(Select* p) const noexcept;
  void operator()(WindowSpec* p) const noexcept;
  void operator()(WithClause* p) const noexcept;
  void operator()(OnConflict* p) const noexcept;
};

// The storage of the most numerous boxed nodes (expressions, FROM items, windows), blocks of
// kNodeBlockSize bytes: a block released on a thread is kept (up to a bound) for that thread's
// next node, which spares the general allocator a round trip per node. A thread's kept blocks
// are returned when it ends; a node may be released on another thread than the one that made
// it. The sanitizer builds use the plain allocator.
inline constexpr std::size_t kNodeBlockSize = 168;

#if defined(__SANITIZE_ADDRESS__)
#define MORVEL_PLAIN_NODE_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEL_PLAIN_NODE_ALLOCATOR 1
#endif
#endif

namespace detail {

struct KeptBlock {
  KeptBlock* next;
};
// A thread's kept blocks. Constant-initialised, so reaching it needs no guard; `state` says
// whether the thread's reaper is registered (Fresh: not yet; Gone: the thread is ending and keeps
// nothing more).
struct KeptNodes {
  enum State : uint8_t { Fresh, Live, Gone };
  KeptBlock* head = nullptr;
  uint32_t count = 0;
  State state = Fresh;
};
extern constinit thread_local KeptNodes kept_nodes_of_thread [[gnu::tls_model("initial-exec")]];
// A thread keeps at most this many released blocks (about 170 KiB).
inline constexpr uint32_t kKeptNodeLimit = 1024;
void* allocate_fresh_node();
void release_node_slowly(void* p) noexcept;

}  // namespace detail

// A block for a node of `size` bytes, at most kNodeBlockSize.
inline void* allocate_node([[maybe_unused]] std::size_t size) {
#ifdef MORVEL_PLAIN_NODE_ALLOCATOR
  return ::operator new(size);
#else
  detail::KeptNodes& k = detail::kept_nodes_of_thread;
  if (detail::KeptBlock* b = k.head) [[likely]] {
    k.head = b->next;
    --k.count;
    return b;
  }
  return detail::allocate_fresh_node();
#endif
}

inline void release_node(void* p) noexcept {
#ifdef MORVEL_PLAIN_NODE_ALLOCATOR
  ::operator delete(p);
#else
  detail::KeptNodes& k = detail::kept_nodes_of_thread;
  if (p == nullptr || k.state != detail::KeptNodes::Live || k.count == detail::kKeptNodeLimit)
      [[unlikely]] {
    return detail::release_node_slowly(p);
  }
  auto* b = static_cast<detail::KeptBlock*>(p);
  b->next = k.head;
  k.head = b;
  ++k.count;
#endif
}

// The blocks this thread keeps for its next nodes (for tests).
std::size_t kept_nodes() noexcept;

// Exactly one parent owns a boxed node; a null Box stands for an absent optional child.
template <class T>
using Box = std::unique_ptr<T, BoxDelete>;

// Moves `value` into a fresh allocation of its own.
template <class T>
Box<T> make_box(T&& value) {
  return Box<T>(new T(std::forward<T>(value)));
}

}  // namespace morvel::sql::ast
