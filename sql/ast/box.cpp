// The out-of-line deleters of Box: here every boxed type is complete.
#include "sql/ast/box.h"

#include <cstdint>
#include <new>

#include "sql/ast/statement.h"

namespace morvel::sql::ast {

#if defined(__SANITIZE_ADDRESS__)
#define MORVEL_PLAIN_NODE_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEL_PLAIN_NODE_ALLOCATOR 1
#endif
#endif

#ifdef MORVEL_PLAIN_NODE_ALLOCATOR

void* allocate_node(std::size_t size) { return ::operator new(size); }
void release_node(void* p) noexcept { ::operator delete(p); }
std::size_t kept_nodes() noexcept { return 0; }

#else

namespace {

// A thread keeps at most this many released blocks (about 170 KiB).
constexpr uint32_t kKeptNodeLimit = 1024;

struct KeptBlock {
  KeptBlock* next;
};

// Constant-initialised, so reaching it needs no guard; `state` says whether the thread's
// reaper is registered (Fresh: not yet; Gone: the thread is ending and keeps nothing more).
struct KeptNodes {
  enum State : uint8_t { Fresh, Live, Gone };
  KeptBlock* head = nullptr;
  uint32_t count = 0;
  State state = Fresh;
};
thread_local KeptNodes t_kept;

struct KeptNodesReaper {
  ~KeptNodesReaper() {
    t_kept.state = KeptNodes::Gone;
    while (t_kept.head != nullptr) {
      KeptBlock* next = t_kept.head->next;
      ::operator delete(t_kept.head);
      t_kept.head = next;
    }
    t_kept.count = 0;
  }
};

void register_reaper() {
  thread_local KeptNodesReaper reaper;
  (void)reaper;
  t_kept.state = KeptNodes::Live;
}

}  // namespace

// Every node kept in blocks fits one.
static_assert(sizeof(Expr) <= kNodeBlockSize && sizeof(FromItem) <= kNodeBlockSize &&
              sizeof(WindowSpec) <= kNodeBlockSize && sizeof(KeptBlock) <= kNodeBlockSize);

void* allocate_node(std::size_t size) {
  (void)size;  // at most kNodeBlockSize: every block is of that size
  KeptNodes& k = t_kept;
  if (k.head != nullptr) {
    KeptBlock* b = k.head;
    k.head = b->next;
    --k.count;
    return b;
  }
  return ::operator new(kNodeBlockSize);
}

void release_node(void* p) noexcept {
  if (p == nullptr) return;
  KeptNodes& k = t_kept;
  if (k.state != KeptNodes::Live) {
    if (k.state == KeptNodes::Gone) return ::operator delete(p);
    register_reaper();
  }
  if (k.count == kKeptNodeLimit) return ::operator delete(p);
  KeptBlock* b = static_cast<KeptBlock*>(p);
  b->next = k.head;
  k.head = b;
  ++k.count;
}

std::size_t kept_nodes() noexcept { return t_kept.count; }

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
