#include "core/lsm/table_scan_cursor.h"

#include "core/lsm/key_order.h"

namespace morvel::lsm {

namespace {
constexpr size_t kRunPrefetchAhead = 256;
// One read from the file takes at most this many blocks and bytes: enough to make the calls'
// own cost small beside copying the bytes.
constexpr size_t kMaxReadAheadBlocks = 32;
constexpr uint64_t kMaxReadAheadBytes = uint64_t{256} << 10;
}  // namespace

CoreResult<TableScanCursor> TableScanCursor::open(LsmKv& store, ScanTableRef ref, ByteView lower) {
  TableScanCursor t;
  t.table_id = ref.table_id;
  t.layout = std::move(ref.layout);
  if (!t.layout) {  // not verified yet: the open verifies it and reports a damaged file
    t.reader = MORVEL_TRY(store.sstable_reader(ref.table_id, nullptr));
    t.layout = t.reader->lock_or_throw()->layout();
  }
  t.next_block = t.layout->first_block_at_or_after(lower);
  return t;
}

CoreResult<const SstableEntryView*> TableScanCursor::next(LsmKv& store, ByteView lower,
                                                          const std::optional<Bytes>& end,
                                                          const std::optional<Bytes>& prefix,
                                                          uint64_t snapshot) {
  while (!exhausted) {
    if (!block_open) {
      if (next_block >= layout->index.size() ||
          (end && key_order(layout->index[next_block].first_key, *end) >= 0)) {
        exhausted = true;
        break;
      }
      // The entries about to go view the old block; the key compared across the boundary
      // is kept apart.
      if (last_accepted) {
        carried.assign(last_accepted->begin(), last_accepted->end());
        last_accepted = ByteView(carried);
      }
      block = store.buffer_pool().lookup(table_id, layout->index[next_block].offset);
      if (!block) {
        block = MORVEL_TRY(read_from_file(store, end, prefix));
      } else if (next_block - ahead_first < ahead.size()) {
        ahead[next_block - ahead_first].reset();  // cached meanwhile: the copy read ahead goes
      }
      auto opened = entries.open(layout->codec, *block, decompressed);
      if (!opened) {
        return unexpected(table_file_error(store.table_path(table_id), std::move(opened).error()));
      }
      block_open = true;
      // Below `end` as a whole, the block's entries need no comparison with it.
      block_below_end = end && key_order(layout->index[next_block].last_key, *end) < 0;
      ++next_block;
      continue;
    }
    const SstableEntryView* e = MORVEL_TRY(next_in_block(store, lower, end, prefix, snapshot));
    if (e != nullptr) return e;
  }
  return nullptr;
}

CoreResult<SharedBlock> TableScanCursor::read_from_file(LsmKv& store,
                                                        const std::optional<Bytes>& end,
                                                        const std::optional<Bytes>& prefix) {
  BufferPool& pool = store.buffer_pool();
  std::shared_ptr<BlockBytes> raw;
  if (next_block - ahead_first < ahead.size()) raw = std::move(ahead[next_block - ahead_first]);
  if (!reader) reader = MORVEL_TRY(store.sstable_reader(table_id, layout));
  // An opened reader never changes (its layout, path and file are fixed) and blocks are read
  // at their offsets, which needs no exclusive use of the file: the read goes on outside the
  // reader's lock, so lookups and other scans of the table do not queue behind it.
  const SstableReader* r = &*reader->lock_or_throw();
  if (!raw) {
    ahead.clear();
    // The blocks the scan will open after this one: those starting inside the range.
    const auto& index = layout->index;
    size_t n = 1;
    uint64_t bytes = index[next_block].stored_len;
    for (size_t i = next_block + 1; n < run_blocks && i < index.size(); ++i, ++n) {
      const ByteView first = index[i].first_key;
      if ((end && key_order(first, *end) >= 0) || (prefix && !starts_with(first, *prefix))) break;
      bytes += index[i].stored_len;
      if (bytes > kMaxReadAheadBytes) break;
    }
    run_blocks = std::min(run_blocks * 2, kMaxReadAheadBlocks);
    if (n > 1) {
      ahead = pool.read_ahead(*r, table_id, next_block, n);
      ahead_first = next_block;
      if (!ahead.empty()) raw = std::move(ahead.front());
    }
  }
  auto block = raw ? pool.adopt(store.io_counters(), table_id, layout->index[next_block].offset,
                                std::move(raw))
                   : pool.load(*r, store.io_counters(), table_id, next_block);
  if (!block) return unexpected(table_file_error(r->path(), std::move(block).error()));
  return std::move(*block);
}

CoreResult<const SstableEntryView*> TableScanCursor::next_in_block(
    LsmKv& store, ByteView lower, const std::optional<Bytes>& end,
    const std::optional<Bytes>& prefix, uint64_t snapshot) {
  while (block_open) {
    if (!entries.next(current)) {
      if (entries.damaged()) {
        return unexpected(table_file_error(store.table_path(table_id), entries.defect()));
      }
      block_open = false;
      break;
    }
    const SstableEntryView& e = current;
    if (!started) {
      if (key_order(e.key, lower) < 0) continue;
      started = true;
    }
    if ((end && !block_below_end && key_order(e.key, *end) >= 0) ||
        (prefix && !starts_with(e.key, *prefix))) {
      exhausted = true;  // keys only grow from here
      block_open = false;
      break;
    }
    if (last_accepted && key_equal(*last_accepted, e.key)) continue;
    if (e.seq > snapshot) continue;
    last_accepted = e.key;
    return &current;
  }
  return nullptr;
}

template <class Emit>
CoreResult<void> TableScanCursor::walk_block_run(LsmKv& store, ByteView lower,
                                                 const std::optional<Bytes>& end, uint64_t snapshot,
                                                 Emit&& emit) {
  if (!block_open) return {};
  // Locals, not members: the stores made by `emit` could alias members and force them to
  // memory on every entry.
  SstableBlockReader r = entries;
  const bool check_end = end && !block_below_end;
  bool have_last = last_accepted.has_value();
  ByteView last = have_last ? *last_accepted : ByteView();
  bool begun = started;
  SstableEntryView e;
  while (true) {
    if (!r.next(e)) {
      if (!r.damaged()) block_open = false;
      break;
    }
    // The pool's block is seldom in cache: asking a few entries ahead hides most of the miss
    // (a prefetch past the block's end is harmless).
    __builtin_prefetch(e.value.data() + e.value.size() + kRunPrefetchAhead);
    if (!begun) {
      if (key_order(e.key, lower) < 0) continue;
      begun = true;
    }
    if (check_end && key_order(e.key, *end) >= 0) {
      exhausted = true;  // keys only grow from here
      block_open = false;
      break;
    }
    if (have_last && key_equal(last, e.key)) continue;
    if (e.seq > snapshot) continue;
    last = e.key;
    have_last = true;
    emit(e);
  }
  entries = r;
  started = begun;
  if (have_last) last_accepted = last;
  current = e;
  if (r.damaged()) return unexpected(table_file_error(store.table_path(table_id), r.defect()));
  return {};
}

CoreResult<void> TableScanCursor::append_block_run(LsmKv& store, ByteView lower,
                                                   const std::optional<Bytes>& end,
                                                   uint64_t snapshot,
                                                   std::vector<std::pair<ByteView, ByteView>>& out,
                                                   std::vector<ByteView>* keys) {
  return walk_block_run(store, lower, end, snapshot, [&](const SstableEntryView& e) {
    if (keys) keys->push_back(e.key);
    if (e.kind == 0) out.emplace_back(e.key, e.value);
  });
}

CoreResult<void> TableScanCursor::append_block_keys(LsmKv& store, ByteView lower,
                                                    const std::optional<Bytes>& end,
                                                    uint64_t snapshot, RangeKeys& out) {
  return walk_block_run(store, lower, end, snapshot, [&](const SstableEntryView& e) {
    out.append(e.key);
    if (e.kind == 0) out.mark_live();
  });
}

}  // namespace morvel::lsm
