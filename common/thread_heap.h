// A per-thread object kept on the heap behind a thread-local pointer. The module's thread-locals
// live in the static TLS block (some are initial-exec), whose spare room libraries loaded beside
// it need too: an OpenMP runtime fails to load ("cannot allocate memory in static TLS block")
// once large per-thread records take it. A pointer costs that block 8 bytes, whatever T holds.
#pragma once

#include <memory>

namespace morvel {

// The calling thread's T, made on first use and destroyed when the thread ends. One object per
// type: give each use a type of its own.
template <class T>
T& thread_heap_object() {
  thread_local std::unique_ptr<T> object;
  if (!object) [[unlikely]]
    object = std::make_unique<T>();
  return *object;
}

}  // namespace morvel
