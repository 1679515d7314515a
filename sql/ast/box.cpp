// The node store's slow paths, the out-of-line deleters of Box and the statement's special
// members: here every boxed type is complete.
#include "sql/ast/box.h"

#include <memory>
#include <variant>

#include "sql/ast/statement.h"

namespace morvel::sql::ast {

#ifdef MORVEL_PLAIN_NODE_ALLOCATOR

std::size_t kept_nodes() noexcept { return 0; }

#else

namespace detail {

constinit thread_local KeptNodes kept_nodes_of_thread;

}  // namespace detail

namespace {

using detail::KeptBlock;
using detail::KeptNodes;

struct KeptNodesReaper {
  ~KeptNodesReaper() {
    KeptNodes& k = detail::kept_nodes_of_thread;
    k.state = KeptNodes::Gone;
    while (k.head != nullptr) {
      KeptBlock* next = k.head->next;
      ::operator delete(k.head);
      k.head = next;
    }
    k.count = 0;
  }
};

}  // namespace

// Every node kept in blocks fits one.
static_assert(sizeof(Expr) <= kNodeBlockSize && sizeof(FromItem) <= kNodeBlockSize &&
              sizeof(WindowSpec) <= kNodeBlockSize && sizeof(KeptBlock) <= kNodeBlockSize);

void* detail::allocate_fresh_node() { return ::operator new(kNodeBlockSize); }

// A null block, a thread whose reaper is not registered yet or that is ending, or a full store.
void detail::release_node_slowly(void* p) noexcept {
  if (p == nullptr) return;
  KeptNodes& k = kept_nodes_of_thread;
  if (k.state != KeptNodes::Live) {
    if (k.state == KeptNodes::Gone) return ::operator delete(p);
    thread_local KeptNodesReaper reaper;
    (void)reaper;
    k.state = KeptNodes::Live;
  }
  if (k.count == kKeptNodeLimit) return ::operator delete(p);
  KeptBlock* b = static_cast<KeptBlock*>(p);
  b->next = k.head;
  k.head = b;
  ++k.count;
}

std::size_t kept_nodes() noexcept { return detail::kept_nodes_of_thread.count; }

#endif

// A unique_ptr calls its deleter with a non-null pointer only. The common kinds are ended by
// their alternative's own destructor, without the variant's visit (an indirect call per node),
// and the node's block released without ~Expr: nothing else in it holds a resource. A left-deep
// operand chain is released by a loop; the decoder's nesting bound bounds the recursion on the
// right.
void BoxDelete::operator()(Expr* p) const noexcept {
  while (p != nullptr) {
    ExprKind::Value& v = p->kind.value;
    Expr* next = nullptr;
    if (auto* c = std::get_if<ExprKind::ColumnRef>(&v)) {
      std::destroy_at(c);
    } else if (auto* l = std::get_if<ExprKind::Literal>(&v)) {
      std::destroy_at(l);
    } else if (auto* b = std::get_if<ExprKind::BinaryOp>(&v)) {
      next = b->left.release();
      if (Expr* right = b->right.release()) (*this)(right);
    } else {
      delete p;
      return;
    }
    Expr::operator delete(p);
    p = next;
  }
}
void BoxDelete::operator()(Statement* p) const noexcept { delete p; }

StatementKind::StatementKind(StatementKind&&) noexcept = default;
StatementKind& StatementKind::operator=(StatementKind&&) noexcept = default;
StatementKind::~StatementKind() = default;

void BoxDelete::operator()(QueryBody* p) const noexcept { delete p; }
// As for expressions: tables and joins without the variant's visit, a left-deep join chain by a
// loop.
void BoxDelete::operator()(FromItem* p) const noexcept {
  while (p != nullptr) {
    FromItem* next = nullptr;
    if (auto* t = std::get_if<FromItem::Table>(&p->value)) {
      std::destroy_at(t);
    } else if (auto* j = std::get_if<FromItem::Join>(&p->value)) {
      next = j->left.release();
      std::destroy_at(j);
    } else {
      delete p;
      return;
    }
    FromItem::operator delete(p);
    p = next;
  }
}
void BoxDelete::operator()(DataType* p) const noexcept { delete p; }
void BoxDelete::operator()(Select* p) const noexcept { delete p; }
void BoxDelete::operator()(WindowSpec* p) const noexcept { delete p; }
void BoxDelete::operator()(WithClause* p) const noexcept { delete p; }
void BoxDelete::operator()(OnConflict* p) const noexcept { delete p; }

}  // namespace morvel::sql::ast
