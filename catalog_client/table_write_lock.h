// TableWriteGuard: serialises the writes (append, merge, overwrite) of one catalog table inside
// the process, so that a read-modify-write of the table's file never interleaves with another
// write of the same table. Tables are told apart by their three names; a table's entry lives
// only while some write of it holds or waits for it.
//
// Lock order: taken first, with the interpreter lock released (a waiting thread must not hold
// it, or the holder could never take it back for its polars calls); the interpreter lock and
// the registry's locks are taken inside it, never the other way round.
#pragma once

#include <string>

namespace morvel::catalog_client {

class TableWriteGuard {
 public:
  // Blocks until no other thread writes the table. The same thread may take a table it already
  // holds (a nested write from a callback), which counts once more. Thread-safe.
  TableWriteGuard(const std::string& catalog, const std::string& ns, const std::string& table);
  // Only unlocks: safe with or without the interpreter lock.
  ~TableWriteGuard();
  TableWriteGuard(const TableWriteGuard&) = delete;
  TableWriteGuard& operator=(const TableWriteGuard&) = delete;

  struct Slot;  // one table's lock and its count of holders and waiters

 private:
  Slot* slot_;
};

}  // namespace morvel::catalog_client
