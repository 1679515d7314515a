// The node store's slow paths and the out-of-line deleters of Box: here every boxed type is
// complete.
#include "sql/ast/box.h"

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

void BoxDelete::operator()(Expr* p) const noexcept { delete p; }
void BoxDelete::operator()(Statement* p) const noexcept { delete p; }
void BoxDelete::operator()(QueryBody* p) const noexcept { delete p; }
void BoxDelete::operator()(FromItem* p) const noexcept { delete p; }
void BoxDelete::operator()(DataType* p) const noexcept { delete p; }
void BoxDelete::operator()(Select* p) const noexcept { delete p; }
void BoxDelete::operator()(WindowSpec* p) const noexcept { delete p; }
void BoxDelete::operator()(WithClause* p) const noexcept { delete p; }
void BoxDelete::operator()(OnConflict* p) const noexcept { delete p; }

}  // namespace morvel::sql::ast
