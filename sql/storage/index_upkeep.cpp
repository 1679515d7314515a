#include "sql/storage/index_upkeep.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/endian.h"
#include "core/kv/memory_charge.h"
#include "core/vector/hnsw_persistence.h"
#include "sql/storage/hnsw_flush.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/table_storage.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"

namespace morvel::sql {
namespace {

using EK = ExecutorErrorKinds;

ExecutorError hnsw_error(CoreError e) { return EK::Hnsw{std::move(e)}; }

constexpr uint64_t kBuildBatchRows = 2048;
// How many entries a build makes between two checks of its memory charge.
constexpr size_t kChargeEvery = 1024;

}  // namespace

CoreResult<HnswIndexState*> HnswStateMap::state(KvTransaction& txn, const std::string& name) {
  if (HnswIndexState* found = find(name)) return found;
  if (cache_) {
    if (std::optional<HnswCache::Checkout> checkout = cache_->take(name)) {
      // The cached index serves only when it is the state this transaction sees.
      auto stored = txn.get(hnsw_meta_key(name));
      if (stored && *stored && checkout->index->stored_meta() == *stored) {
        HnswIndexState& state = adopt(name, checkout->index);
        state.checkout = std::move(checkout);
        return &state;
      }
      // Not the state this transaction sees: stale, or newer than its snapshot. Either way it
      // is released rather than cached again; the next commit or search miss fills the cache.
      if (!stored) return unexpected(std::move(stored.error()));
    }
  }
  HnswIndex index = MORVEL_TRY(read_hnsw_index(name, txn));
  return &adopt(name, std::make_shared<HnswIndex>(std::move(index)));
}

std::shared_ptr<HnswIndex> HnswStateMap::committed_matching(const std::string& name,
                                                            const Bytes& stored) {
  std::shared_ptr<HnswIndex> index = cache_ ? cache_->get(name) : nullptr;
  if (!index && loader_) {
    // A failed load is not this statement's error: the read through its own transaction
    // reports what is wrong with the entries it sees.
    CoreResult<std::shared_ptr<HnswIndex>> loaded = loader_(name);
    if (loaded) index = std::move(*loaded);
  }
  if (index && index->stored_meta() == stored) return index;
  return nullptr;
}

CoreResult<std::shared_ptr<HnswIndex>> HnswStateMap::index_for_search(KvTransaction& txn,
                                                                      const std::string& name) {
  if (HnswIndexState* found = find(name)) return found->index;
  if (cache_) {
    std::optional<Bytes> stored = MORVEL_TRY(txn.get(hnsw_meta_key(name)));
    if (!stored) return unexpected(CoreError::IndexNotFound{name});
    if (std::shared_ptr<HnswIndex> shared = committed_matching(name, *stored)) return shared;
  }
  HnswIndex index = MORVEL_TRY(read_hnsw_index(name, txn));
  return adopt(name, std::make_shared<HnswIndex>(std::move(index))).index;
}

CoreResult<void> HnswStateMap::drop_undone(KvTransaction& txn) {
  for (auto it = states_.begin(); it != states_.end();) {
    std::optional<Bytes> stored = MORVEL_TRY(txn.get(hnsw_meta_key(it->first)));
    if (stored == it->second.index->stored_meta()) {
      ++it;
      continue;
    }
    it->second.index->rollback_staged(it->second.staging);
    it = states_.erase(it);
  }
  return {};
}

void HnswStateMap::publish() {
  if (cache_) {
    for (auto& [name, state] : states_) {
      if (state.flushed) {
        cache_->insert(name, state.index);
      } else if (state.checkout) {
        cache_->give_back(name, std::move(*state.checkout));
      }
    }
  }
  states_.clear();
}

void HnswStateMap::give_back() {
  if (cache_) {
    for (auto& [name, state] : states_) {
      if (state.checkout && !state.flushed) cache_->give_back(name, std::move(*state.checkout));
    }
  }
  states_.clear();
}

HnswIndexState* HnswStateMap::find(const std::string& name) {
  auto it = states_.find(name);
  return it == states_.end() ? nullptr : &it->second;
}

HnswIndexState& HnswStateMap::adopt(const std::string& name, std::shared_ptr<HnswIndex> index) {
  auto [it, inserted] = states_.try_emplace(name);
  if (inserted) it->second.index = std::move(index);
  return it->second;
}

CoreResult<void> HnswStateMap::flush(KvTransaction& txn, bool dirty_only) {
  std::vector<std::string> names;
  for (auto& [name, state] : states_) {
    if (!dirty_only || state.dirty) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    HnswIndexState& state = states_.at(name);
    if (state.staging.undo) state.flushed = true;
    MORVEL_TRY_VOID(flush_hnsw_index(*state.index, txn, state.staging));
    state.dirty = false;
  }
  return {};
}

void HnswStateMap::rollback(bool dirty_only) {
  for (auto& [name, state] : states_) {
    if (dirty_only && !state.dirty) continue;
    state.index->rollback_staged(state.staging);
    state.dirty = false;
  }
}

Result<std::pair<const ColumnMetadata*, size_t>, ExecutorError> hnsw_vector_column(
    std::span<const ColumnMetadata> columns, const IndexMetadata& index) {
  if (index.column_indices.size() != 1) {
    return unexpected(ExecutorError(EK::InvalidOperation{
        "HNSW index", "HNSW インデックスは単一の VECTOR カラムのみサポートします"}));
  }
  const uint64_t position = index.column_indices[0];
  if (position >= columns.size()) {
    return unexpected(ExecutorError(
        EK::ColumnNotFound{index.columns.empty() ? std::string() : index.columns[0]}));
  }
  const ColumnMetadata& column = columns[position];
  if (column.data_type.kind() != ResolvedType::Kind::Vector) {
    return unexpected(hnsw_error(CoreError::InvalidColumnType{column.name, "VECTOR"}));
  }
  return std::pair<const ColumnMetadata*, size_t>{&column, size_t(position)};
}

Result<std::vector<float>, ExecutorError> hnsw_vector_of_row(uint64_t row_id,
                                                             const std::string& table_name,
                                                             const ColumnMetadata& column,
                                                             const SqlValue& value) {
  if (const auto* v = value.get_if<SqlValueKind::Vector>()) {
    const ResolvedType::Vector* declared = column.data_type.vector_payload();
    const uint64_t dimension = declared ? declared->dimension : 0;
    if (v->size() != dimension) {
      return unexpected(hnsw_error(CoreError::DimensionMismatch{dimension, v->size()}));
    }
    return *v;
  }
  if (value.is_null()) {
    return unexpected(ExecutorError(EK::InvalidOperation{
        "HNSW index", fmt::format("テーブル {} の HNSW インデックス対象カラム {} に NULL "
                                  "が含まれています (RowID={})",
                                  table_name, column.name, row_id)}));
  }
  return unexpected(hnsw_error(CoreError::InvalidColumnType{
      column.name, fmt::format("VECTOR (got {})", value.type_name())}));
}

ExecutorResult hnsw_on_row_insert(IndexUpkeepContext& context, const TableMetadata& table,
                                  const IndexMetadata& index, uint64_t row_id,
                                  std::span<const SqlValue> values) {
  if (!context.writable) return unexpected(hnsw_error(CoreError::TxnReadOnly{}));
  const auto [column, position] = MORVEL_TRY(hnsw_vector_column(table.columns, index));
  static const SqlValue kNull;
  const SqlValue& value = position < values.size() ? values[position] : kNull;
  const std::vector<float> vector =
      MORVEL_TRY(hnsw_vector_of_row(row_id, table.name, *column, value));
  auto state = context.states->state(*context.transaction, index.name);
  if (!state) return unexpected(hnsw_error(std::move(state.error())));
  Bytes key;
  append_be<uint64_t>(key, row_id);
  auto upserted = (*state)->index->upsert(key, vector, ByteView(), (*state)->staging);
  if (!upserted) return unexpected(hnsw_error(std::move(upserted.error())));
  (*state)->dirty = true;
  return {};
}

ExecutorResult hnsw_on_row_delete(IndexUpkeepContext& context, const IndexMetadata& index,
                                  uint64_t row_id) {
  if (!context.writable) return unexpected(hnsw_error(CoreError::TxnReadOnly{}));
  auto state = context.states->state(*context.transaction, index.name);
  if (!state) return unexpected(hnsw_error(std::move(state.error())));
  Bytes key;
  append_be<uint64_t>(key, row_id);
  auto removed = (*state)->index->remove(key, (*state)->staging);
  if (!removed) return unexpected(hnsw_error(std::move(removed.error())));
  (*state)->dirty = true;
  return {};
}

ExecutorResult maintain_hnsw_indexes_on_insert(IndexUpkeepContext& context,
                                               const TableMetadata& table,
                                               std::span<const IndexMetadata> indexes,
                                               std::span<const RowBatchEntry> rows) {
  for (const IndexMetadata& index : indexes) {
    for (const RowBatchEntry& row : rows) {
      MORVEL_TRY_VOID(hnsw_on_row_insert(context, table, index, row.row_id, row.values));
    }
  }
  return {};
}

ExecutorResult for_each_table_row(KvTransaction& txn, const TableMetadata& table,
                                  const std::function<ExecutorResult(const StoredRow&)>& visit) {
  TableStorage rows(txn, table);
  // Batches of at most 2048 rows, each read from just after the last row handled: gaps in
  // the row ids cost nothing and the largest row id is reached like any other.
  uint64_t next = 1;
  bool more = true;
  while (more) {
    std::vector<StoredRow> batch;
    {
      TableScanIterator scan = MORVEL_TRY(rows.scan_rows(next, std::nullopt));
      while (batch.size() < kBuildBatchRows) {
        std::optional<StoredRow> row = MORVEL_TRY(scan.next());
        if (!row) break;
        batch.push_back(std::move(*row));
      }
    }
    more = batch.size() == kBuildBatchRows;
    for (const StoredRow& row : batch) MORVEL_TRY_VOID(visit(row));
    if (batch.empty()) break;
    if (batch.back().first == std::numeric_limits<uint64_t>::max()) break;
    next = batch.back().first + 1;
  }
  return {};
}

namespace {

// The entries a fill writes. Every key starts with the same bytes (the index's tag and id); the
// sort's two words hold the sixteen after them, so a key no longer than that is kept only as its
// words and made again from them, and a longer one is kept whole in one buffer as well. For a
// unique index the indexed values of each (`width` a key), whose equal keys may still hold
// different values (text with NUL bytes), are kept to tell them apart.
struct FillEntries {
  struct Entry {
    uint64_t high, low;  // the key's words past the bytes every key shares, for the sort
    size_t at;           // where a long key lies in `keys` (unused for a short one)
    uint32_t size;
    uint32_t row;  // the entry's place in `values` (in width steps)
  };
  // The bytes every key of one index starts with (its tag and id).
  static constexpr size_t kSharedBytes = 5;
  static constexpr size_t kShortKey = kSharedBytes + 16;
  using KeyBuffer = std::array<uint8_t, kShortKey>;
  Bytes keys;
  std::vector<Entry> entries;
  std::vector<SqlValue> values;
  size_t width = 0;
  std::array<uint8_t, kSharedBytes> shared{};

  static bool is_short(const Entry& e) { return e.size <= kShortKey; }

  // Adds the entry of the key just appended to `keys` at `at`: its words taken, and its bytes
  // given back when the words hold them.
  void add_appended(size_t at) {
    const ByteView key(keys.data() + at, keys.size() - at);
    if (entries.empty()) std::copy_n(key.begin(), kSharedBytes, shared.begin());
    entries.push_back({index_key_word(key, kSharedBytes), index_key_word(key, kSharedBytes + 8), at,
                       static_cast<uint32_t>(key.size()), static_cast<uint32_t>(entries.size())});
    if (is_short(entries.back())) keys.resize(at);
  }

  // The key of `e`: a short one made in `out` from its words and the shared bytes.
  ByteView key(const Entry& e, KeyBuffer& out) const {
    if (!is_short(e)) return stored_key(e);
    std::copy(shared.begin(), shared.end(), out.begin());
    store_be<uint64_t>(out.data() + kSharedBytes, e.high);
    store_be<uint64_t>(out.data() + kSharedBytes + 8, e.low);
    return ByteView(out.data(), e.size);
  }
  // Orders two entries as their keys: equal words with one key short make the shorter key a
  // prefix of the other (the words are zero past a key's end).
  static bool less(const FillEntries& fill, const Entry& a, const Entry& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    if (is_short(a) || is_short(b)) return a.size < b.size;
    return compare_bytes(fill.stored_key(a), fill.stored_key(b)) < 0;
  }

  ByteView stored_key(const Entry& e) const { return ByteView(keys.data() + e.at, e.size); }
  std::span<const SqlValue> values_of(const Entry& e) const {
    return std::span<const SqlValue>(values).subspan(size_t(e.row) * width, width);
  }
  // What the fill holds as allocated: its buffers at their capacity, and the texts and blobs
  // of a unique index's values that live outside their holders.
  uint64_t held_bytes() const {
    return bytes_with(keys.capacity(), entries.capacity(), values.capacity());
  }
  // What the fill would hold with its buffers at these capacities.
  uint64_t bytes_with(size_t key_room, size_t entry_room, size_t value_room) const {
    return key_room + entry_room * sizeof(Entry) + value_room * sizeof(SqlValue) + value_payload;
  }
  uint64_t value_payload = 0;

  // Charges `bytes` beyond what `charge` carries already.
  static CoreResult<void> charge_up_to(MemoryCharge& charge, uint64_t bytes) {
    return bytes > charge.charged() ? charge.charge(bytes - charge.charged()) : CoreResult<void>{};
  }
  // Charges what the fill holds beyond what `charge` carries already.
  CoreResult<void> settle(MemoryCharge& charge) const { return charge_up_to(charge, held_bytes()); }

  // Room for `count` entries taken at once when the account has it (nothing otherwise: the
  // buffers then grow as entries come), so that a build whose size is known ahead does not grow
  // and copy its entries step by step.
  void reserve_entries(size_t count, MemoryCharge& charge) {
    if (count <= entries.capacity()) return;
    if (charge_up_to(charge, bytes_with(keys.capacity(), count, values.capacity()))) {
      entries.reserve(count);
    }
  }

  // Room for one more entry whose key takes at most `key_bound` bytes, charged to `charge`
  // before a buffer grows, so a build past the limit fails before it allocates.
  CoreResult<void> make_room(size_t key_bound, MemoryCharge& charge) {
    const auto grown = [](size_t capacity, size_t need) {
      return capacity >= need ? capacity : std::max({capacity * 2, need, size_t{1024}});
    };
    const size_t key_room = grown(keys.capacity(), keys.size() + key_bound);
    const size_t entry_room = grown(entries.capacity(), entries.size() + 1);
    const size_t value_room = grown(values.capacity(), values.size() + width);
    if (key_room == keys.capacity() && entry_room == entries.capacity() &&
        value_room == values.capacity()) {
      return entries.size() % kChargeEvery == 0 ? settle(charge) : CoreResult<void>{};
    }
    MORVEL_TRY_VOID(charge_up_to(charge, bytes_with(key_room, entry_room, value_room)));
    keys.reserve(key_room);
    entries.reserve(entry_room);
    values.reserve(value_room);
    return {};
  }
};

// The heap bytes a copied value holds beyond its holder (a text or blob past the string's own
// room); other kinds hold none that matter here.
uint64_t copied_value_payload(const SqlValue& v) {
  if (const std::string* text = v.get_if<SqlValueKind::Text>()) {
    return text->size() > 15 ? heap_block_bytes(text->size() + 1) : 0;
  }
  if (const Bytes* blob = v.get_if<SqlValueKind::Blob>()) return heap_block_bytes(blob->size());
  return 0;
}

// The row id at which a fill in row-id order would first meet a value seen before, or none.
// The entries are sorted by key: equal values are neighbours, each run in row-id order.
std::optional<uint64_t> first_duplicate_row(const FillEntries& fill) {
  const auto& entries = fill.entries;
  // A key's value part: the key less its row id.
  const auto value_part = [&](const FillEntries::Entry& e, FillEntries::KeyBuffer& buffer) {
    const ByteView key = fill.key(e, buffer);
    return key.first(key.size() - 8);
  };
  FillEntries::KeyBuffer run_buffer, end_buffer;
  std::optional<uint64_t> first;
  for (size_t run = 0; run < entries.size();) {
    size_t end = run + 1;
    const ByteView run_value = value_part(entries[run], run_buffer);
    while (end < entries.size() && bytes_equal(value_part(entries[end], end_buffer), run_value)) {
      ++end;
    }
    for (size_t j = run + 1; j < end; ++j) {
      for (size_t i = run; i < j; ++i) {
        if (!same_index_values(fill.values_of(entries[i]), fill.values_of(entries[j]))) continue;
        const ByteView key = fill.key(entries[j], end_buffer);
        const uint64_t row = load_be<uint64_t>(key.data() + key.size() - 8);
        if (!first || row < *first) first = row;
        break;
      }
    }
    run = end;
  }
  return first;
}

// Orders the entries by (high, low): a least-significant-byte-first radix sort over the 16
// bytes of the two words (each pass stable), passing over every byte that all entries share (a
// key's tag, the high bytes of small values and row ids), so most builds take a few passes over
// the entries instead of a comparison sort's many random reads.
void radix_sort_words(std::vector<FillEntries::Entry>& entries,
                      std::vector<FillEntries::Entry>& other) {
  const size_t n = entries.size();
  const auto byte_at = [](const FillEntries::Entry& e, int b) {
    return static_cast<uint8_t>(b < 8 ? e.low >> (8 * b) : e.high >> (8 * (b - 8)));
  };
  // One pass finds the bytes in which the entries differ at all, and whether their low words
  // ascend already (entries made in row-id order often do: short keys end in the row id, and
  // the passes over the high word keep that order among equal ones). Only the bytes a pass
  // sorts on are counted; a byte every entry shares leaves the order as it stands.
  uint64_t high_differs = 0, low_differs = 0;
  bool low_sorted = true;
  for (size_t i = 0; i < n; ++i) {
    high_differs |= entries[i].high ^ entries[0].high;
    low_differs |= entries[i].low ^ entries[0].low;
    if (i > 0 && entries[i].low < entries[i - 1].low) low_sorted = false;
  }
  std::array<int, 16> passes{};
  int pass_count = 0;
  for (int b = low_sorted ? 8 : 0; b < 16; ++b) {
    const uint64_t differs = b < 8 ? low_differs >> (8 * b) : high_differs >> (8 * (b - 8));
    if ((differs & 0xFF) != 0) passes[pass_count++] = b;
  }
  std::array<std::array<uint32_t, 256>, 16> counts{};
  for (const auto& e : entries) {
    for (int j = 0; j < pass_count; ++j) ++counts[j][byte_at(e, passes[j])];
  }
  other.resize(n);
  for (int j = 0; j < pass_count; ++j) {
    auto& count = counts[j];
    uint32_t at = 0;
    for (uint32_t& c : count) at += std::exchange(c, at);
    for (const auto& e : entries) other[count[byte_at(e, passes[j])]++] = e;
    entries.swap(other);
  }
}

// Sorts the entries by key. Most of the order comes from their two words; entries equal in both
// are ordered by their whole keys. The radix sort's second array is charged to `charge` while it
// lives.
CoreResult<void> sort_fill_entries(FillEntries& fill, MemoryCharge& charge) {
  auto& entries = fill.entries;
  const auto by_key = [&](const auto& a, const auto& b) { return FillEntries::less(fill, a, b); };
  // Below a few thousand entries the comparison sort is as quick.
  constexpr size_t kRadixFrom = 4096;
  if (entries.size() < kRadixFrom) {
    std::sort(entries.begin(), entries.end(), by_key);
    return {};
  }
  const uint64_t second = entries.size() * sizeof(FillEntries::Entry);
  MORVEL_TRY_VOID(charge.charge(second));
  {
    std::vector<FillEntries::Entry> other;
    radix_sort_words(entries, other);
  }
  charge.give_back(second);
  for (size_t run = 0; run < entries.size();) {
    size_t end = run + 1;
    while (end < entries.size() && entries[end].high == entries[run].high &&
           entries[end].low == entries[run].low) {
      ++end;
    }
    if (end - run > 1) std::sort(entries.begin() + run, entries.begin() + end, by_key);
    run = end;
  }
  return {};
}

}  // namespace

ExecutorResult build_btree_index(KvTransaction& txn, const TableMetadata& table,
                                 const IndexMetadata& index,
                                 std::span<const uint64_t> column_positions) {
  // One scan of the table makes every entry; they are written after it closes, in key order.
  // The index is new, so a unique one only has to tell the table's own rows apart.
  // Only the columns the entries and the NULL check read are decoded; the others are checked
  // as decoding checks them, so a damaged row fails as it would decoded whole.
  std::vector<uint8_t> modes(table.columns.size(), kColumnCheck);
  for (auto positions : {std::span<const uint64_t>(index.column_indices), column_positions}) {
    for (uint64_t p : positions) {
      if (p >= modes.size()) modes.resize(p + 1, kColumnCheck);
      modes[p] = kColumnDecode;
    }
  }
  // The entries wait in memory until they are sorted and written, so an in-memory store's
  // account carries them (checked as they grow) beside the write set they go to.
  MemoryCharge charge;  // declared first: given back after the entries are freed
  charge.bind(txn.memory_account());
  const auto storage_error = [](CoreError e) {
    return unexpected(ExecutorError(EK::Storage{StorageError(std::move(e))}));
  };
  FillEntries fill;
  fill.width = index.unique ? column_positions.size() : 0;
  // The table's row-id high water bounds its rows; up to kReservedEntries of them are made room
  // for at once.
  constexpr uint64_t kReservedEntries = uint64_t{1} << 20;
  if (const std::optional<uint64_t> high = TableStorage::row_id_high_water(txn, table.table_id)) {
    fill.reserve_entries(static_cast<size_t>(std::min(*high, kReservedEntries)), charge);
  }
  std::optional<StorageError> failed;  // the first row whose key cannot be made
  {
    TableStorage rows(txn, table);
    TableScanIterator scan = MORVEL_TRY(rows.scan_rows(1, std::nullopt));
    std::vector<SqlValue> values;
    ByteView row_bytes;
    for (;;) {
      const std::optional<uint64_t> row_id = MORVEL_TRY(scan.next_into(values, modes, row_bytes));
      if (!row_id) break;
      if (index.unique) {
        bool has_null = false;
        for (uint64_t p : index.column_indices)
          has_null |= p >= values.size() || values[p].is_null();
        if (has_null) continue;
      }
      // A key encodes the indexed values (texts escaped, at most twice their bytes) and the id.
      const size_t key_bound = 2 * row_bytes.size() + 16 * column_positions.size() + 16;
      if (auto room = fill.make_room(key_bound, charge); !room) {
        return storage_error(std::move(room).error());
      }
      const size_t at = fill.keys.size();
      if (auto key = append_entry_key(index.index_id, column_positions, values, *row_id, fill.keys);
          !key) {
        failed = std::move(key.error());
        break;
      }
      fill.add_appended(at);
      if (index.unique) {
        for (uint64_t p : column_positions) {
          fill.values.push_back(values[p]);
          fill.value_payload += copied_value_payload(values[p]);
        }
      }
    }
  }
  if (auto taken = fill.settle(charge); !taken) return storage_error(std::move(taken).error());
  if (auto sorted = sort_fill_entries(fill, charge); !sorted) {
    return storage_error(std::move(sorted).error());
  }
  // Rows before the first failing one were all indexed before it, so a duplicate among them
  // is met first.
  if (index.unique && first_duplicate_row(fill)) {
    return unexpected(ExecutorError(EK::ConstraintViolation{ConstraintViolation(
        ConstraintViolationKinds::Unique{index.name, index.columns, std::nullopt})}));
  }
  if (failed) return unexpected(ExecutorError(EK::Storage{std::move(*failed)}));
  // Sorted, the entries visit their long keys' bytes (laid out in row order) at random: each is
  // fetched some entries ahead so that its cache misses overlap the writes before it.
  constexpr size_t kFetchAhead = 16;
  const auto& entries = fill.entries;
  FillEntries::KeyBuffer short_key;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + kFetchAhead < entries.size() && !FillEntries::is_short(entries[i + kFetchAhead])) {
      __builtin_prefetch(fill.keys.data() + entries[i + kFetchAhead].at);
    }
    if (auto put = txn.put_view(fill.key(entries[i], short_key), ByteView()); !put) {
      return storage_error(std::move(put).error());
    }
  }
  return {};
}

}  // namespace morvel::sql
