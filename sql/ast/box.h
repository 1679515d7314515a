// Box<T>: the one owner of a child node of the syntax tree (a nested expression, statement,
// query body, FROM item or data type, or a rarely present clause kept out of its parent's
// size: a window, a WITH clause, ON CONFLICT). The deleter is defined out of line, so a header can
// hold a Box of a type it only declares (an expression holds a boxed subquery Statement).
#pragma once

#include <cstddef>
#include <memory>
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
// A block for a node of `size` bytes, at most kNodeBlockSize.
void* allocate_node(std::size_t size);
void release_node(void* p) noexcept;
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
