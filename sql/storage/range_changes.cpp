#include "sql/storage/range_changes.h"

#include <algorithm>

#include "absl/container/inlined_vector.h"
#include "common/endian.h"
#include "core/kv/memory_transaction.h"
#include "core/kv/row_key.h"
#include "sql/values/relational_keys.h"

namespace morvel::sql {
namespace {

bool in_journal_range(ByteView key) {
  return !key.empty() && (key[0] == RowKey::kSpace || key[0] == kIndexKeyTag);
}

// A deleted group's prefix: the key space byte and a u32 id.
constexpr size_t kDeletedGroupPrefix = 5;

}  // namespace

bool SqlDataSnapshot::in_deleted_group(ByteView key) const {
  return !deleted_groups_.empty() && key.size() >= kDeletedGroupPrefix &&
         std::binary_search(deleted_groups_.begin(), deleted_groups_.end(),
                            key.first(kDeletedGroupPrefix), BytesLess{});
}

bool SqlDataSnapshot::is_key_group(ByteView prefix) {
  return prefix.size() == kDeletedGroupPrefix && in_journal_range(prefix);
}

bool SqlDataSnapshot::note_deleted_group(ByteView prefix) {
  if (!is_key_group(prefix)) return false;
  const auto at =
      std::lower_bound(deleted_groups_.begin(), deleted_groups_.end(), prefix, BytesLess{});
  if (at == deleted_groups_.end() || !bytes_equal(*at, prefix)) {
    deleted_groups_.emplace(at, prefix.begin(), prefix.end());
  }
  return true;
}

CoreResult<void> SqlDataSnapshot::note_write(KvTransaction& txn, ByteView key) {
  if (!in_journal_range(key) || in_deleted_group(key) || touched_.contains(key)) return {};
  std::optional<Bytes> old = MORVEL_TRY(txn.get(key));
  std::optional<ByteView> before;
  if (old) before = ByteView(*old);
  MORVEL_TRY_VOID(charge_.check(TouchedKeys::note_bytes(
      key.size(), old ? std::optional<size_t>(old->size()) : std::nullopt)));
  charge_.add(touched_.add(key, before));
  return {};
}

namespace {

// A walk may pass one key per four keys it has read (and kWalkSlack more) before the rest is
// read by lookups: it runs only over nearly contiguous keys, as every key it passes joins the
// transaction's reads, and keys spread thinly cost at most kWalkSlack passes.
constexpr size_t kWalkPassesPer4 = 1;
constexpr size_t kWalkSlack = 64;
// Fewer keys than this are read by lookups.
constexpr size_t kMinWalk = 16;

// The values a batch's keys have now, as views: into the in-memory transaction's write set for
// its own writes (the record's writer never writes those keys), else into `held`, whose
// elements keep their room from one batch to the next.
struct CurrentValues {
  // A statement's batches are a key or two: held inline.
  absl::InlinedVector<std::optional<ByteView>, 8> now;
  absl::InlinedVector<Bytes, 4> held;
  std::vector<std::optional<Bytes>> read;  // another engine's lookups

  // now[i] = a copy of `value` in held[i].
  void hold(size_t i, ByteView value) {
    held[i].assign(value.begin(), value.end());
    now[i] = ByteView(held[i]);
  }
};

// The values `txn` sees of `keys` (ascending, distinct), as lookups read them. Only the
// in-memory store walks: there a lookup is a search of the whole map, while on disk a lookup
// costs about what a step of a walk does.
CoreResult<void> current_values(KvTransaction& txn, std::span<const ByteView> keys,
                                CurrentValues& out) {
  MemoryTransaction* memory = txn.as_memory();
  out.now.assign(keys.size(), std::nullopt);
  if (out.held.size() < keys.size()) out.held.resize(keys.size());
  size_t at = 0;
  if (keys.size() >= kMinWalk && memory != nullptr) {
    Bytes end(keys.back().begin(), keys.back().end());
    end.push_back(0);  // the smallest key above the last
    auto scan = MORVEL_TRY(txn.scan_range_streaming(keys.front(), end));
    size_t passed = 0, read = 0;
    bool ended = false;
    while (at < keys.size()) {
      const auto pair = scan.next_view();
      if (!pair) {
        ended = true;
        break;
      }
      while (at < keys.size() && compare_bytes(keys[at], pair->first) < 0) ++at;  // absent
      if (at < keys.size() && bytes_equal(keys[at], pair->first)) {
        out.hold(at++, pair->second);
        ++read;
      } else if (++passed > kWalkPassesPer4 * read / 4 + kWalkSlack) {
        break;
      }
    }
    MORVEL_TRY_VOID(scan.status());
    if (ended) return {};  // every key left is past the last stored one: absent
  }
  const std::span<const ByteView> rest = keys.subspan(at);
  if (rest.empty()) return {};
  if (memory != nullptr) {
    // Its own writes (every key of a statement's record) as views, nothing copied.
    return memory->get_ascending_views(rest, std::span(out.now).subspan(at),
                                       std::span(out.held).subspan(at, rest.size()));
  }
  MORVEL_TRY_VOID(txn.get_ascending(rest, out.read));
  for (size_t i = 0; i < rest.size(); ++i) {
    if (out.read[i]) {
      out.held[at + i].swap(*out.read[i]);
      out.now[at + i] = ByteView(out.held[at + i]);
    }
  }
  return {};
}

}  // namespace

CoreResult<void> SqlDataSnapshot::note_before(ByteView key, std::optional<ByteView> value) {
  if (!in_journal_range(key) || in_deleted_group(key)) return {};
  // A key noted before keeps its first note, and costs no room.
  const TouchedKeys::Place place = touched_.place(key);
  if (place.noted) return {};
  MORVEL_TRY_VOID(charge_.check(TouchedKeys::note_bytes(
      key.size(), value ? std::optional<size_t>(value->size()) : std::nullopt)));
  charge_.add(touched_.add_at(place, key, value));
  return {};
}

CoreResult<void> SqlDataSnapshot::note_sorted_before(std::span<const ByteView> keys,
                                                     std::optional<ByteView> value) {
  if (keys.empty() || !in_journal_range(keys.front()) || in_deleted_group(keys.front())) return {};
  const TouchedKeys::Unnoted unnoted =
      touched_.unnoted(keys, value ? std::optional<size_t>(value->size()) : std::nullopt);
  MORVEL_TRY_VOID(charge_.check(unnoted.bytes));
  touched_.add_sorted(keys, unnoted, value);
  charge_.add(unnoted.bytes);
  return {};
}

namespace {

// What the record says of a key whose value differs between the start and the end: its kind,
// and for an index key its index number and the indexed row's key. A key of an index the
// snapshot does not know (created after the start) has none. The key's form is checked here.
struct ChangeShape {
  ChangeKind kind = ChangeKind::RowPut;
  uint32_t index_number = 0;
  RowKey::Buffer row_key{};  // index kinds (a record lists a million of them: no allocation)
};

// The index of the last index key shaped and its table (none: unknown to the snapshot), which
// the keys that follow (one index's entries, in order) mostly share.
struct LastIndex {
  bool looked_up = false;
  uint32_t index_id = 0;
  std::optional<uint32_t> table_id;
};

[[gnu::cold, gnu::noinline]] CoreError invalid_row_key() {
  return CoreError::invalid_format(
      "invalid SQL row key in journal: invalid canonical primary row-key encoding");
}

[[gnu::cold, gnu::noinline]] CoreError invalid_index_key() {
  return CoreError::invalid_format("invalid SQL secondary-index key in journal");
}

// Sets `shape` for `key` (false: a key of an index the snapshot does not know). Inlined into
// the writers' loops, whose keys (a bulk record lists a million) then pay for the checks only,
// not for a call and a result to copy; the errors are built out of line.
[[gnu::always_inline]] inline CoreResult<bool> change_shape(const SqlDataSnapshot& snapshot,
                                                            ByteView key, bool present_now,
                                                            LastIndex& last, ChangeShape& shape) {
  if (key[0] == RowKey::kSpace) {
    if (key.size() != RowKey::kSize) [[unlikely]] {
      return unexpected(invalid_row_key());
    }
    shape.kind = present_now ? ChangeKind::RowPut : ChangeKind::RowDelete;
    shape.index_number = 0;
    return true;
  }
  if (key.size() < 13) [[unlikely]] {
    return unexpected(invalid_index_key());
  }
  const uint32_t index_id = load_be<uint32_t>(key.data() + 1);
  if (!last.looked_up || index_id != last.index_id) [[unlikely]] {
    const auto table = snapshot.index_tables().find(index_id);
    last.looked_up = true;
    last.index_id = index_id;
    last.table_id = table == snapshot.index_tables().end() ? std::nullopt
                                                           : std::optional<uint32_t>(table->second);
  }
  if (!last.table_id) return false;  // an index created after the start
  shape.kind = present_now ? ChangeKind::IndexPut : ChangeKind::IndexDelete;
  shape.index_number = index_id;
  RowKey::encode_into(*last.table_id, load_be<uint64_t>(key.data() + key.size() - 8),
                      shape.row_key);
  return true;
}

bool is_row_kind(ChangeKind kind) {
  return kind == ChangeKind::RowPut || kind == ChangeKind::RowDelete;
}

// The entry of one key whose value differs between the transaction's start and its end; the
// key and the values are copied from (Ref) or moved out of (a consumed snapshot's) arguments.
template <class KeyRef, class ValueRef>
CoreResult<void> append_change(const SqlDataSnapshot& snapshot, KeyRef&& key, ValueRef&& old_value,
                               ValueRef&& new_value, LastIndex& last,
                               std::vector<ChangeEntry>& changes) {
  if (old_value == new_value) return {};
  ChangeShape shape;
  const bool known = MORVEL_TRY(change_shape(snapshot, key, new_value.has_value(), last, shape));
  if (!known) return {};
  ChangeEntry e;
  e.kind = uint32_t(shape.kind);
  e.index_number = shape.index_number;
  if (is_row_kind(shape.kind)) {
    e.second = new_value ? *std::forward<ValueRef>(new_value) : *std::forward<ValueRef>(old_value);
  } else {
    e.second.assign(shape.row_key.begin(), shape.row_key.end());
  }
  e.first = std::forward<KeyRef>(key);
  changes.push_back(std::move(e));
  return {};
}

}  // namespace

CoreResult<std::vector<ChangeEntry>> range_changes_of(
    const SqlDataSnapshot& snapshot, const std::map<Bytes, std::optional<Bytes>, BytesLess>& before,
    const std::map<Bytes, std::optional<Bytes>, BytesLess>& after) {
  std::vector<ChangeEntry> changes;
  LastIndex last;
  auto b = before.begin();
  auto a = after.begin();
  static const std::optional<Bytes> kAbsent;
  // Merge of the two key lists in byte order.
  while (b != before.end() || a != after.end()) {
    const Bytes* key;
    const std::optional<Bytes>* old_value = &kAbsent;
    const std::optional<Bytes>* new_value = &kAbsent;
    if (a == after.end() || (b != before.end() && compare_bytes(b->first, a->first) < 0)) {
      key = &b->first;
      old_value = &b->second;
      ++b;
    } else if (b == before.end() || compare_bytes(a->first, b->first) < 0) {
      key = &a->first;
      new_value = &a->second;
      ++a;
    } else {
      key = &a->first;
      old_value = &b->second;
      new_value = &a->second;
      ++a;
      ++b;
    }
    MORVEL_TRY_VOID(append_change(snapshot, *key, *old_value, *new_value, last, changes));
  }
  return changes;
}

namespace {

// Reads the values now of the touched keys (of one 5-byte prefix, a table's or an index's keys,
// at most kChunk at a time) and calls `compare(run, before, now)` with each batch.
template <class Compare>
CoreResult<void> for_each_touched_batch(const SqlDataSnapshot& snapshot, SqlDataSnapshot* consumed,
                                        KvTransaction& txn, Compare&& compare) {
  constexpr size_t kPrefix = 5;
  constexpr size_t kChunk = 4096;
  // A statement's batches are a key or two: held inline, and the values read into room kept
  // from one batch to the next. Emptied by resize(0), which keeps the room a bulk record's
  // batches grew (clear() would free it, and each batch of thousands of keys grow it again).
  absl::InlinedVector<ByteView, 8> run;
  absl::InlinedVector<std::optional<ByteView>, 8> before;
  CurrentValues now;
  auto empty_batch = [&] {
    run.resize(0);
    before.resize(0);
  };
  auto flush = [&]() -> CoreResult<void> {
    MORVEL_TRY_VOID(current_values(txn, run, now));
    MORVEL_TRY_VOID(compare(std::span<const ByteView>(run),
                            std::span<const std::optional<ByteView>>(before),
                            std::span<const std::optional<ByteView>>(now.now)));
    empty_batch();
    return {};
  };
  // A group noted whole: its keys as the store's snapshot held them and as the transaction sees
  // them now, in batches; its notes (taken before it was deleted) are passed over.
  const std::vector<Bytes>& groups = snapshot.deleted_groups();
  size_t next_group = 0;
  std::vector<std::optional<ByteView>> now_of_group;
  auto walk_group = [&](ByteView prefix) -> CoreResult<void> {
    MORVEL_TRY_VOID(flush());
    MemoryTransaction* memory = txn.as_memory();
    if (memory == nullptr) {
      return unexpected(CoreError::invalid_format("deleted key group outside the in-memory store"));
    }
    const Bytes end = prefix_successor(prefix);
    return memory->walk_range_states(
        prefix, end, [&](std::span<const RangeKeyState> states) -> CoreResult<void> {
          now_of_group.clear();
          for (const RangeKeyState& s : states) {
            run.push_back(s.key);
            before.push_back(s.before);
            now_of_group.push_back(s.now);  // the views last for the call
          }
          MORVEL_TRY_VOID(compare(std::span<const ByteView>(run),
                                  std::span<const std::optional<ByteView>>(before),
                                  std::span<const std::optional<ByteView>>(now_of_group)));
          empty_batch();
          return {};
        });
  };
  // The groups noted whole that sort before `key` (none of their keys begins it).
  auto walk_groups_before = [&](ByteView key) -> CoreResult<void> {
    while (next_group < groups.size() && !starts_with(key, groups[next_group]) &&
           compare_bytes(groups[next_group], key) < 0) {
      MORVEL_TRY_VOID(walk_group(groups[next_group++]));
    }
    return {};
  };
  auto note = [&](const TouchedKeys::Note& n) -> CoreResult<void> {
    if (next_group < groups.size()) {
      MORVEL_TRY_VOID(walk_groups_before(n.key));
      if (next_group < groups.size() && starts_with(n.key, groups[next_group])) return {};
    }
    if (!run.empty() &&
        (run.size() == kChunk || n.key.size() < kPrefix || run.back().size() < kPrefix ||
         !bytes_equal(n.key.first(kPrefix), run.back().first(kPrefix)))) {
      MORVEL_TRY_VOID(flush());
    }
    run.push_back(n.key);
    before.push_back(n.before);
    return {};
  };
  if (consumed != nullptr) {
    // A group's notes are freed once flushed: the batch holds views of them.
    MORVEL_TRY_VOID(consumed->drain_touched(note, flush));
  } else {
    MORVEL_TRY_VOID(snapshot.touched().for_each(note));
  }
  MORVEL_TRY_VOID(flush());
  while (next_group < groups.size()) MORVEL_TRY_VOID(walk_group(groups[next_group++]));
  return {};
}

bool same_value(const std::optional<ByteView>& before, const std::optional<ByteView>& now) {
  if (before.has_value() != now.has_value()) return false;
  return !before || bytes_equal(*before, *now);
}

}  // namespace

CoreResult<std::optional<RangeChangeRecord>> record_range_changes(SqlDataSnapshot snapshot,
                                                                  KvTransaction& txn) {
  std::vector<ChangeEntry> changes;
  LastIndex last;
  MORVEL_TRY_VOID(for_each_touched_batch(
      snapshot, nullptr, txn,
      [&](std::span<const ByteView> keys, std::span<const std::optional<ByteView>> before,
          std::span<const std::optional<ByteView>> now) -> CoreResult<void> {
        for (size_t i = 0; i < keys.size(); ++i) {
          std::optional<Bytes> old, current;
          if (before[i]) old.emplace(before[i]->begin(), before[i]->end());
          if (now[i]) current.emplace(now[i]->begin(), now[i]->end());
          MORVEL_TRY_VOID(append_change(snapshot, Bytes(keys[i].begin(), keys[i].end()),
                                        std::move(old), std::move(current), last, changes));
        }
        return {};
      }));
  if (changes.empty()) return std::optional<RangeChangeRecord>();
  RangeChangeRecord record = MORVEL_TRY(
      append_range_changes(txn, snapshot.scope(), snapshot.range_id(), std::move(changes)));
  return std::optional<RangeChangeRecord>(std::move(record));
}

}  // namespace morvel::sql

namespace morvel::sql {

namespace {

CoreResult<std::optional<Bytes>> write_changes(const SqlDataSnapshot& snapshot,
                                               SqlDataSnapshot* consumed, KvTransaction& txn) {
  RangeChangeWriter writer(snapshot.scope(), txn);
  // The record as it grows is charged to an in-memory store's account, until the write set's
  // charge takes it over.
  MemoryCharge& charge = writer.charge();
  charge.bind(txn.memory_account());
  const auto settle = [&] {
    return charge.charge(writer.size() - std::min<uint64_t>(writer.size(), charge.charged()));
  };
  // A batch of wide rows can hold far more than the limit leaves: the record is charged as it
  // grows, at most this much past its last charge.
  constexpr uint64_t kChargeStep = uint64_t{1} << 20;
  LastIndex last;
  ChangeShape shape;
  MORVEL_TRY_VOID(for_each_touched_batch(
      snapshot, consumed, txn,
      [&](std::span<const ByteView> keys, std::span<const std::optional<ByteView>> before,
          std::span<const std::optional<ByteView>> now) -> CoreResult<void> {
        for (size_t i = 0; i < keys.size(); ++i) {
          if (charge.bound() && writer.size() > charge.charged() + kChargeStep) {
            MORVEL_TRY_VOID(settle());
          }
          if (same_value(before[i], now[i])) continue;
          const bool known =
              MORVEL_TRY(change_shape(snapshot, keys[i], now[i].has_value(), last, shape));
          if (!known) continue;
          if (is_row_kind(shape.kind)) {
            writer.add(uint32_t(shape.kind), 0, keys[i], now[i] ? *now[i] : *before[i]);
          } else {
            writer.add(uint32_t(shape.kind), shape.index_number, keys[i], shape.row_key);
          }
        }
        return settle();
      }));
  if (writer.count() == 0) return std::optional<Bytes>();
  Bytes key;
  MORVEL_TRY_VOID(writer.append_record(txn, snapshot.range_id(), &key));
  return std::optional<Bytes>(std::move(key));
}

}  // namespace

CoreResult<std::optional<Bytes>> write_range_changes(const SqlDataSnapshot& snapshot,
                                                     KvTransaction& txn) {
  return write_changes(snapshot, nullptr, txn);
}

CoreResult<std::optional<Bytes>> write_range_changes(SqlDataSnapshot&& snapshot,
                                                     KvTransaction& txn) {
  return write_changes(snapshot, &snapshot, txn);
}

}  // namespace morvel::sql
