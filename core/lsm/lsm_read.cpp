// The read side of LsmKv: point reads at a snapshot and the merged range read that plain
// scans use, plus the two helpers of the owned transactions' streaming scans.
#include <algorithm>

#include "core/lsm/bloom_filter.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/sstable_format.h"

namespace morvel::lsm {
namespace {

bool newer(uint64_t seq, uint64_t ord, uint64_t than_seq, uint64_t than_ord) {
  return seq > than_seq || (seq == than_seq && ord > than_ord);
}

// The newest version visible at `snapshot` of every key in [start, end) of one table (end
// empty: no upper bound), appended to `out` in ascending key order, reading only the blocks the
// index places in the range. `keys_only`: values are not copied (see versions_collect_range).
CoreResult<void> scan_table_range(const SstableReader& reader, BufferPool& pool, LsmIoStats& stats,
                                  uint64_t table_id, ByteView start, std::optional<ByteView> end,
                                  uint64_t snapshot, VersionBatch& out, bool keys_only) {
  const auto& index = reader.index();
  auto it = std::partition_point(index.begin(), index.end(), [&](const SstableIndexEntry& e) {
    return compare_bytes(e.last_key, start) < 0;
  });
  const size_t first = out.size();
  {
    // Sized once from the blocks in the range, rather than grown by copying as they are read.
    size_t blocks = 0, stored = 0;
    for (auto b = it; b != index.end() && !(end && compare_bytes(b->first_key, *end) >= 0); ++b) {
      ++blocks;
      stored += b->stored_len;
    }
    const SstableHeader& h = reader.header();
    const size_t entries =
        h.block_count == 0 ? 0 : static_cast<size_t>(h.entry_count * blocks / h.block_count);
    out.reserve(entries, keys_only ? entries * h.max_key_len : stored);
  }
  Bytes decompressed;
  std::vector<SstableEntryView> views;
  for (; it != index.end(); ++it) {
    if (end && compare_bytes(it->first_key, *end) >= 0) break;
    SharedBlock raw =
        MORVEL_TRY(pool.read_shared_block(reader, stats, table_id, it - index.begin()));
    MORVEL_TRY_VOID(decode_sstable_block_views(reader.codec(), *raw, decompressed, views));
    for (const SstableEntryView& e : views) {
      if (compare_bytes(e.key, start) < 0) continue;
      if (end && compare_bytes(e.key, *end) >= 0) return {};
      // The last accepted key is the last one appended (older versions of it follow it).
      if (out.size() > first && bytes_equal(out.key(out.size() - 1), e.key)) continue;
      if (e.seq > snapshot) continue;
      std::optional<ByteView> value;
      if (e.kind == 0) value = keys_only ? ByteView() : e.value;
      out.append(e.key, value, e.seq, e.ord);
    }
  }
  return {};
}

// Merges per-source runs (each ascending, one entry per key; earlier sources first), handing
// `emit` (source, position) of each key's version with the greatest (seq, ord), the earliest
// source's on a tie, in key order.
template <class Emit>
void merge_sources(const std::vector<VersionBatch>& sources, Emit&& emit) {
  // One source needs no merge (a range that lies in one table or memtable).
  size_t filled = 0, only = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i].empty()) ++filled, only = i;
  }
  if (filled == 1) {
    for (size_t p = 0; p < sources[only].size(); ++p) emit(only, p);
    return;
  }
  std::vector<size_t> pos(sources.size(), 0);
  const auto key = [&](size_t s) { return sources[s].key(pos[s]); };
  // A min-heap of source indexes by their next key, then by source order.
  auto later = [&](size_t a, size_t b) {
    const int c = compare_bytes(key(a), key(b));
    return c != 0 ? c > 0 : a > b;
  };
  std::vector<size_t> heap;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i].empty()) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  const auto take = [&]() {
    std::pop_heap(heap.begin(), heap.end(), later);
    const size_t src = heap.back();
    heap.pop_back();
    const size_t at = pos[src]++;
    if (pos[src] < sources[src].size()) {
      heap.push_back(src);
      std::push_heap(heap.begin(), heap.end(), later);
    }
    return std::pair{src, at};
  };
  while (!heap.empty()) {
    auto [best_src, best_at] = take();
    const ByteView best_key = sources[best_src].key(best_at);
    // Later sources holding the same key: the heap hands them out in source order.
    while (!heap.empty() && bytes_equal(key(heap.front()), best_key)) {
      auto [src, at] = take();
      const VersionBatch& b = sources[best_src];
      if (newer(sources[src].seq(at), sources[src].ord(at), b.seq(best_at), b.ord(best_at))) {
        best_src = src;
        best_at = at;
      }
    }
    emit(best_src, best_at);
  }
}

bool covers(const TableMeta& t, ByteView key) {
  return compare_bytes(t.first_key, key) <= 0 && compare_bytes(key, t.last_key) <= 0;
}

}  // namespace

CoreResult<std::optional<StoredVersion>> LsmKv::get_at_snapshot(ByteView key, uint64_t snapshot) {
  {
    auto g = active_memtable_.read_or_throw();
    if (auto v = (*g)->get(key, snapshot)) return v;
  }
  auto queue = immutable_memtables_.read_or_throw();
  for (auto it = queue->rbegin(); it != queue->rend(); ++it) {
    if (auto v = (*it)->get(key, snapshot)) return v;
  }
  auto levels = levels_.read_or_throw();
  std::optional<StoredVersion> best;
  const auto [h1, h2] = bloom_hashes(key);
  for (const auto& level : *levels) {
    // Newest tables first (flushes append): once a version is found, a table whose newest
    // sequence is below it cannot hold a newer one and is passed over unread.
    for (auto it = level.rbegin(); it != level.rend(); ++it) {
      const TableMeta& t = *it;
      if (best && t.max_seq < best->seq) continue;
      if (!covers(t, key)) continue;
      // A verified table's filter answers without opening the file.
      if (t.layout && t.layout->bloom && !t.layout->bloom->may_contain_hashes(h1, h2)) continue;
      // Read in place, not moved out through MORVEL_TRY: g++ 12 then took the moved optional
      // for maybe uninitialised.
      CoreResult<std::optional<VersionedEntry>> found = table_get(t, key, snapshot);
      if (!found) return unexpected(std::move(found).error());
      std::optional<VersionedEntry>& entry = *found;
      if (entry && (!best || newer(entry->seq, entry->ord, best->seq, best->ord))) {
        best = StoredVersion{std::move(entry->value), entry->seq, entry->ord};
      }
    }
  }
  return best;
}

CoreResult<std::optional<VersionedEntry>> LsmKv::table_get(const TableMeta& t, ByteView key,
                                                           uint64_t snapshot) {
  if (!t.layout) {
    SharedSstableReader reader = MORVEL_TRY(sstable_reader(t.table_id, t.layout));
    auto r = reader->lock_or_throw();
    auto found = r->get(buffer_pool_, *io_stats_, t.table_id, key, snapshot);
    if (!found) return unexpected(table_file_error(r->path(), std::move(found).error()));
    return found;
  }
  // The verified layout holds the index and filter: the block is found without the file,
  // and a block the pool holds costs no file handle (past the reader cache's 256 readers a
  // handle means an open).
  const SstableLayout& layout = *t.layout;
  const auto& index = layout.index;
  auto it = index.begin() + static_cast<ptrdiff_t>(layout.first_block_at_or_after(key));
  for (; it != index.end(); ++it) {
    if (compare_bytes(it->first_key, key) > 0) break;
    if (compare_bytes(key, it->last_key) > 0) continue;
    SharedBlock block = buffer_pool_.lookup(t.table_id, it->offset);
    if (!block) {
      SharedSstableReader reader = MORVEL_TRY(sstable_reader(t.table_id, t.layout));
      auto r = reader->lock_or_throw();
      auto loaded = buffer_pool_.load(*r, *io_stats_, t.table_id, it - index.begin());
      if (!loaded) return unexpected(table_file_error(r->path(), std::move(loaded).error()));
      block = std::move(*loaded);
    }
    auto found = find_in_sstable_block(layout.codec, *block, key, snapshot);
    if (!found)
      return unexpected(table_file_error(table_path(t.table_id), std::move(found).error()));
    if (*found) return found;
  }
  return std::optional<VersionedEntry>{};
}

bool LsmKv::any_version_above(uint64_t snapshot) {
  {
    auto g = active_memtable_.read_or_throw();
    if ((*g)->max_seq() > snapshot) return true;
  }
  auto queue = immutable_memtables_.read_or_throw();
  for (const auto& frozen : *queue) {
    if (frozen->max_seq() > snapshot) return true;
  }
  auto levels = levels_.read_or_throw();
  for (const auto& level : *levels) {
    for (const auto& t : level) {
      if (t.max_seq > snapshot) return true;
    }
  }
  return false;
}

CoreResult<bool> LsmKv::has_version_above(ByteView key, uint64_t snapshot) {
  {
    auto g = active_memtable_.read_or_throw();
    if ((*g)->max_seq() > snapshot) {
      if (auto s = (*g)->newest_seq(key); s && *s > snapshot) return true;
    }
  }
  // A source whose versions are all at or below the snapshot cannot conflict.
  auto queue = immutable_memtables_.read_or_throw();
  for (auto it = queue->rbegin(); it != queue->rend(); ++it) {
    if ((*it)->max_seq() <= snapshot) continue;
    if (auto s = (*it)->newest_seq(key)) {
      if (*s > snapshot) return true;
    }
  }
  auto levels = levels_.read_or_throw();
  for (const auto& level : *levels) {
    for (const auto& t : level) {
      if (t.max_seq <= snapshot || !covers(t, key)) continue;
      if (t.layout && t.layout->bloom && !t.layout->bloom->may_contain(key)) continue;
      auto found = MORVEL_TRY(table_get(t, key, UINT64_MAX));
      if (found && found->seq > snapshot) return true;
    }
  }
  return false;
}

CoreResult<std::vector<VersionBatch>> LsmKv::collect_sources(ByteView lower,
                                                             std::optional<ByteView> upper,
                                                             uint64_t snapshot, bool keys_only) {
  const KeyBound lo = KeyBound::included(lower);
  const KeyBound hi = upper ? KeyBound::excluded(*upper) : KeyBound::unbounded();
  std::vector<VersionBatch> sources;
  auto active = active_memtable_.read_or_throw();
  (*active)->collect_range(lo, hi, snapshot, sources.emplace_back(), keys_only);
  auto queue = immutable_memtables_.read_or_throw();
  for (auto it = queue->rbegin(); it != queue->rend(); ++it) {
    (*it)->collect_range(lo, hi, snapshot, sources.emplace_back(), keys_only);
  }
  auto levels = levels_.read_or_throw();
  for (const auto& level : *levels) {
    for (const auto& t : level) {
      if (compare_bytes(t.last_key, lower) < 0) continue;
      if (upper && compare_bytes(t.first_key, *upper) >= 0) continue;
      SharedSstableReader reader = MORVEL_TRY(sstable_reader(t.table_id, t.layout));
      auto r = reader->lock_or_throw();
      auto scanned = scan_table_range(*r, buffer_pool_, *io_stats_, t.table_id, lower, upper,
                                      snapshot, sources.emplace_back(), keys_only);
      if (!scanned) return unexpected(table_file_error(r->path(), std::move(scanned).error()));
    }
  }
  return sources;
}

CoreResult<LsmScanView> LsmKv::collect_range(ByteView lower, std::optional<ByteView> upper,
                                             uint64_t snapshot, bool keys_only) {
  const std::vector<VersionBatch> sources =
      MORVEL_TRY(collect_sources(lower, upper, snapshot, keys_only));
  size_t total = 0;
  for (const auto& s : sources) total += s.size();
  LsmScanView view;
  view.reserve(total);
  merge_sources(sources, [&](size_t src, size_t at) {
    const ByteView key = sources[src].key(at);
    std::optional<Bytes> value;
    if (auto v = sources[src].value(at)) value.emplace(v->begin(), v->end());
    view.emplace_back(Bytes(key.begin(), key.end()), std::move(value));
  });
  return view;
}

std::optional<Bytes> LsmKv::next_memtable_key(const ScanBounds& bounds,
                                              const std::optional<Bytes>& after,
                                              uint64_t snapshot) {
  const KeyBound lower = after ? KeyBound::excluded(*after) : KeyBound::included(bounds.start);
  const Bytes* end = bounds.end ? &*bounds.end : nullptr;
  const Bytes* prefix = bounds.prefix ? &*bounds.prefix : nullptr;
  std::optional<Bytes> best;
  {
    auto active = active_memtable_.read_or_throw();
    best = (*active)->next_key(lower, end, prefix, snapshot);
  }
  auto queue = immutable_memtables_.read_or_throw();
  for (const auto& m : *queue) {
    auto k = m->next_key(lower, end, prefix, snapshot);
    if (k && (!best || compare_bytes(*k, *best) < 0)) best = std::move(k);
  }
  return best;
}

std::vector<ScanTableRef> LsmKv::overlapping_tables(const ScanBounds& bounds) {
  std::optional<Bytes> end = bounds.end;
  if (!end && bounds.prefix) {
    Bytes s = prefix_successor(*bounds.prefix);
    if (!s.empty()) end = std::move(s);
  }
  std::vector<ScanTableRef> out;
  auto levels = levels_.read_or_throw();
  for (const auto& level : *levels) {
    for (const auto& t : level) {
      if (compare_bytes(t.last_key, bounds.start) < 0) continue;
      if (end && compare_bytes(t.first_key, *end) >= 0) continue;
      out.push_back({t.table_id, t.layout});
    }
  }
  return out;
}

}  // namespace morvel::lsm
