// One table's share of a streamed scan (the plain transactions' stream and the owned cursor):
// its entries in key order from a lower bound, one block at a time, read in place from the
// block the buffer pool holds (no copy of the block, no object per entry). The verified layout
// locates the blocks; a reader is taken only when the pool misses.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/lsm/lsm_kv.h"
#include "core/lsm/sstable_format.h"

namespace morvel::lsm {

struct TableScanCursor {
  std::shared_ptr<const SstableLayout> layout;
  SharedSstableReader reader;  // null until a block must come from the file
  uint64_t table_id = 0;
  size_t next_block = 0;
  SharedBlock block;   // the block the entries view
  Bytes decompressed;  // its payload, for a compressed table
  SstableBlockReader entries;
  bool block_open = false;
  bool block_below_end = false;  // every key of the open block is below the scan's end
  bool started = false;    // an entry at or past the lower bound was seen; keys only grow from it
  bool exhausted = false;  // no entry of the range is left
  SstableEntryView current;
  std::optional<ByteView> last_accepted;  // views the block, or `carried` across blocks
  Bytes carried;
  // Blocks read ahead and not reached yet: ahead[i] is block ahead_first + i (null once taken).
  std::vector<std::shared_ptr<BlockBytes>> ahead;
  size_t ahead_first = 0;
  // The length in blocks of the next read from the file: one at first, so a scan that stops
  // early reads little, and doubling while the scan goes on.
  size_t run_blocks = 1;

  // The cursor of `ref` from the first block that may hold `lower`. A table not yet verified
  // is verified here (its error: a damaged file).
  static CoreResult<TableScanCursor> open(LsmKv& store, ScanTableRef ref, ByteView lower);

  // The next key at or past `lower` (below `end`, with `prefix`, when given) with its newest
  // version visible at `snapshot`, viewing the current block (valid until the next call);
  // null once the table holds no more of the range. A block that cannot be read or decoded
  // gives the table file's error.
  CoreResult<const SstableEntryView*> next(LsmKv& store, ByteView lower,
                                           const std::optional<Bytes>& end,
                                           const std::optional<Bytes>& prefix, uint64_t snapshot);
  // As next, from the open block only: null (the block closed, or the range ended) where next
  // would go on to the next block. Entries handed out from one block stay valid together
  // until the next block opens.
  CoreResult<const SstableEntryView*> next_in_block(LsmKv& store, ByteView lower,
                                                    const std::optional<Bytes>& end,
                                                    const std::optional<Bytes>& prefix,
                                                    uint64_t snapshot);
  // What next_in_block would hand out from the rest of the open block (no prefix), its live
  // pairs appended to `out` and its tombstones dropped, in one loop over local state; `keys`,
  // when given, gets the key of every entry handed out, tombstones included. A defect gives the
  // table file's error after the pairs before it are appended.
  CoreResult<void> append_block_run(LsmKv& store, ByteView lower, const std::optional<Bytes>& end,
                                    uint64_t snapshot,
                                    std::vector<std::pair<ByteView, ByteView>>& out,
                                    std::vector<ByteView>* keys = nullptr);
  // The same walk, every key handed out appended to `out` with whether it holds a value.
  CoreResult<void> append_block_keys(LsmKv& store, ByteView lower, const std::optional<Bytes>& end,
                                     uint64_t snapshot, RangeKeys& out);

 private:
  // The loop of the block runs: `emit(entry)` for each entry handed out.
  template <class Emit>
  CoreResult<void> walk_block_run(LsmKv& store, ByteView lower, const std::optional<Bytes>& end,
                                  uint64_t snapshot, Emit&& emit);
  // Block `next_block` from the file: read ahead, or read now with the blocks after it that
  // the range still needs.
  CoreResult<SharedBlock> read_from_file(LsmKv& store, const std::optional<Bytes>& end,
                                         const std::optional<Bytes>& prefix);
};

}  // namespace morvel::lsm
