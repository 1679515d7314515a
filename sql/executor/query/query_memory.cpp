#include "sql/executor/query/query_memory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace morvel::sql {
namespace {

thread_local QueryMemory* statement_memory = nullptr;

// The process's resident bytes, read from the kernel's account of its pages (one read of a
// file kept open); the allocator's count of bytes in use where that file cannot be read. The
// allocator's own count walks its free lists, which after a large statement hold millions of
// chunks, so it is the fallback only.
uint64_t heap_in_use() {
  static const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (statm >= 0) {
    char buf[96];
    const ssize_t n = ::pread(statm, buf, sizeof(buf) - 1, 0);
    if (n > 0) {
      buf[n] = '\0';
      // "size resident shared ...", in pages.
      const char* p = std::strchr(buf, ' ');
      if (p != nullptr) return std::strtoull(p + 1, nullptr, 10) * page;
    }
  }
  const struct mallinfo2 info = mallinfo2();
  return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

}  // namespace

QueryMemory::QueryMemory(std::optional<uint64_t> limit) : limit_(limit) {
  if (limit_) base_ = heap_in_use();
}

Result<void, ExecutorError> QueryMemory::check() {
  if (!limit_) return {};
  if (--countdown_ != 0) return {};
  countdown_ = kCheckInterval;
  return check_now();
}

Result<void, ExecutorError> QueryMemory::check_now() {
  if (!limit_) return {};
  const uint64_t now = heap_in_use();
  const uint64_t grown = now > base_ ? now - base_ : 0;
  if (grown <= *limit_) return {};
  countdown_ = 1;  // every later check fails at once too
  return unexpected(ExecutorError::ResourceExhausted{
      fmt::format("query memory limit exceeded: {} bytes (limit {})", grown, *limit_)});
}

QueryMemoryScope::QueryMemoryScope(QueryMemory& memory) {
  if (statement_memory == nullptr) {
    statement_memory = &memory;
    installed_ = true;
  }
}

QueryMemoryScope::~QueryMemoryScope() {
  if (installed_) statement_memory = nullptr;
}

Result<void, ExecutorError> check_query_memory() {
  if (statement_memory == nullptr) return {};
  return statement_memory->check();
}

Result<void, ExecutorError> check_query_memory_now() {
  if (statement_memory == nullptr) return {};
  return statement_memory->check_now();
}

}  // namespace morvel::sql
