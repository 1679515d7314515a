#include "core/kv/change_journal.h"

// The SHA256_* calls are deprecated in favour of EVP, which costs more per digest here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>

#include "absl/container/inlined_vector.h"
#include "common/endian.h"
#include "common/thread_heap.h"
#include "core/kv/counter_allocator.h"
#include "core/kv/memory_transaction.h"

namespace morvel {
namespace {

void put_bytes(Bytes& out, ByteView b) {
  append_le<uint64_t>(out, b.size());
  append(out, b);
}

bool has_index_number(uint32_t kind) { return kind == 2 || kind == 3; }

}  // namespace

Bytes encode_change_list(const std::vector<ChangeEntry>& changes) {
  size_t size = 8;
  for (const ChangeEntry& c : changes) size += 4 + 4 + 16 + c.first.size() + c.second.size();
  Bytes out;
  out.reserve(size);
  append_le<uint64_t>(out, changes.size());
  for (const ChangeEntry& c : changes) {
    append_le<uint32_t>(out, c.kind);
    if (has_index_number(c.kind)) append_le<uint32_t>(out, c.index_number);
    put_bytes(out, c.first);
    put_bytes(out, c.second);
  }
  return out;
}

namespace {

// The digest of the pieces' bytes one after another, as lowercase hex in `hex` (its room kept).
// Through the one-shot SHA-256 calls, not the EVP digest interface: a one-row change list is a
// few blocks, and setting up an EVP digest (its provider's context, init and final through the
// method table) took longer than hashing them. Both run the same block code (with the
// processor's SHA instructions where it has them).
void sha256_hex_into(std::span<const ByteView> pieces, std::string& hex) {
  SHA256_CTX ctx;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  bool ok = SHA256_Init(&ctx) == 1;
  for (size_t i = 0; ok && i < pieces.size(); ++i) {
    ok = SHA256_Update(&ctx, pieces[i].data(), pieces[i].size()) == 1;
  }
  if (!ok || SHA256_Final(digest, &ctx) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  // As to_hex, into the kept room.
  static constexpr char kDigits[] = "0123456789abcdef";
  hex.resize(2 * sizeof digest);
  for (size_t i = 0; i < sizeof digest; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
}

std::string sha256_hex(ByteView bytes) {
  std::string hex;
  sha256_hex_into(std::span<const ByteView>(&bytes, 1), hex);
  return hex;
}

// The fields before the change list: scope, origin, epoch, previous epoch (1 or 9 bytes) and the
// identity (its length and 64 hex digits).
size_t header_size(size_t scope_size, bool previous) {
  return 8 + scope_size + 8 + 8 + (previous ? 9 : 1) + 8 + 64;
}

}  // namespace

// A record's fields without its changes, as views: what the writer knows of the record it
// writes. The layouts below take it or a RangeChangeRecord (the same field names).
struct RangeChangeWriter::Head {
  ByteView scope;
  uint64_t origin = 0;
  uint64_t epoch = 0;
  std::optional<uint64_t> previous_epoch;
  std::string_view identity;
};

namespace {

template <class Record>
size_t record_header_size(const Record& r) {
  return header_size(r.scope.size(), r.previous_epoch.has_value()) - 64 + r.identity.size();
}

// Writes the fields a record's value holds before its change list (record_header_size bytes).
template <class Record>
void write_record_header(uint8_t* out, const Record& r) {
  auto put = [&](ByteView b) {
    store_le<uint64_t>(out, b.size());
    if (!b.empty()) std::memcpy(out + 8, b.data(), b.size());
    out += 8 + b.size();
  };
  put(ByteView(r.scope));
  store_le<uint64_t>(out, r.origin);
  store_le<uint64_t>(out + 8, r.epoch);
  out += 16;
  *out++ = r.previous_epoch ? 1 : 0;
  if (r.previous_epoch) {
    store_le<uint64_t>(out, *r.previous_epoch);
    out += 8;
  }
  put(as_bytes(r.identity));
}

void put_record_header(Bytes& out, const RangeChangeRecord& r) {
  const size_t at = out.size();
  out.resize(at + record_header_size(r));
  write_record_header(out.data() + at, r);
}

Bytes encode_value_with(const RangeChangeRecord& r, ByteView encoded_changes) {
  Bytes out;
  out.reserve(8 + r.scope.size() + 8 + 8 + 9 + 8 + r.identity.size() + encoded_changes.size());
  put_record_header(out, r);
  append(out, encoded_changes);
  return out;
}

}  // namespace

std::string change_list_identity(const std::vector<ChangeEntry>& changes) {
  return sha256_hex(encode_change_list(changes));
}

namespace {

// Sized once and written in place (its room kept from one record to the next).
template <class Record>
void write_record_key(const Record& r, Bytes& key) {
  const size_t prefix = kRangeChangePrefix.size(), scope = r.scope.size();
  key.resize(prefix + scope + 18 + r.identity.size());
  uint8_t* out = key.data();
  std::memcpy(out, kRangeChangePrefix.data(), prefix);
  out += prefix;
  if (scope != 0) std::memcpy(out, r.scope.data(), scope);
  out += scope;
  *out++ = 0;
  store_be<uint64_t>(out, r.origin);
  store_be<uint64_t>(out + 8, r.epoch);
  out += 16;
  *out++ = 0;
  if (!r.identity.empty()) std::memcpy(out, r.identity.data(), r.identity.size());
}

void write_epoch_key(ByteView scope, Bytes& key) {
  key.clear();
  key.reserve(kRangeChangePrefix.size() + 6 + scope.size());
  append(key, kRangeChangePrefix);
  append(key, std::string_view("epoch/"));
  append(key, scope);
}

}  // namespace

Bytes range_change_record_key(const RangeChangeRecord& r) {
  Bytes key;
  write_record_key(r, key);
  return key;
}

Bytes encode_range_change_value(const RangeChangeRecord& r) {
  return encode_value_with(r, encode_change_list(r.changes));
}

Bytes range_change_epoch_key(ByteView scope) {
  Bytes key;
  write_epoch_key(scope, key);
  return key;
}

CoreResult<Bytes> change_journal_append(KvTransaction& txn, const RangeChangeRecord& record) {
  Bytes key = range_change_record_key(record);
  MORVEL_TRY_VOID(txn.put(key, encode_range_change_value(record)));
  return key;
}

CoreError range_change_epoch_overflow() {
  return CoreError::invalid_format("range-change epoch overflow");
}

CoreResult<RangeChangeRecord> append_range_changes(KvTransaction& txn, ByteView scope,
                                                   uint64_t origin,
                                                   std::vector<ChangeEntry> changes) {
  RangeChangeWriter writer(scope, txn);
  for (const ChangeEntry& c : changes) writer.add(c.kind, c.index_number, c.first, c.second);
  RangeChangeRecord record = MORVEL_TRY(writer.append(txn, origin));
  record.changes = std::move(changes);
  return record;
}

namespace {

// The first block grows as a vector does up to this; the list goes on in blocks of this size.
constexpr size_t kWriterBlock = size_t(1) << 20;

// A record this small keeps its buffer for the thread's next writer.
constexpr size_t kKeptScratch = size_t(64) << 10;

}  // namespace

// The buffers of the thread's writer (the value and the two keys it writes), kept with their
// room from one commit to the next, so that a one-row statement's record takes nothing from the
// allocator for them. A writer made while another of the thread holds them has its own.
struct RangeChangeWriter::Scratch {
  Bytes scope;
  Bytes value;
  Bytes epoch_key;
  Bytes record_key;
  std::string identity;
  bool taken = false;
};

RangeChangeWriter::RangeChangeWriter(ByteView scope) {
  const size_t first = header_size(scope.size(), true) + 8;  // the list's count follows
  Scratch& kept = thread_heap_object<Scratch>();
  if (!kept.taken) {
    // Sized while still the thread's: a resize that throws leaves the buffers for the next
    // writer.
    kept.scope.assign(scope.begin(), scope.end());
    kept.value.clear();
    kept.value.resize(first);
    kept.taken = true;
    scratch_ = &kept;
    value_.swap(kept.value);
  } else {
    own_ = std::make_unique<Scratch>();
    scratch_ = own_.get();
    own_->scope.assign(scope.begin(), scope.end());
    value_.resize(first);
  }
  scope_ = scratch_->scope;
  size_ = value_.size();
}

RangeChangeWriter::RangeChangeWriter(ByteView scope, KvTransaction& txn)
    : RangeChangeWriter(scope) {
  MemoryTransaction* memory = txn.as_memory();
  if (memory != nullptr && !memory->ended() && memory->mode() == TxnMode::ReadWrite) {
    into_ = memory;
  }
}

RangeChangeWriter::~RangeChangeWriter() {
  if (in_set_) into_->drop_value();
  if (own_ == nullptr) {
    if (value_.capacity() <= kKeptScratch) {
      value_.clear();
      scratch_->value.swap(value_);
    }
    scratch_->taken = false;
  }
}

void RangeChangeWriter::move_into_write_set() {
  uint8_t* out = into_->grow_value(record_key_size(), value_.size());
  std::memcpy(out, value_.data(), value_.size());
  Bytes().swap(value_);
  in_set_ = true;
}

uint8_t* RangeChangeWriter::room_for(size_t size) {
  Bytes* last = more_.empty() ? &value_ : &more_.back();
  if (!in_set_ && last->size() + size > kWriterBlock && !last->empty() && into_ != nullptr) {
    move_into_write_set();
  }
  if (in_set_) {
    size_ += size;
    return into_->grow_value(record_key_size(), size);
  }
  if (last->size() + size > kWriterBlock && !last->empty()) {
    more_.emplace_back().reserve(std::max(kWriterBlock, size));
    last = &more_.back();
  }
  const size_t at = last->size();
  last->resize(at + size);
  size_ += size;
  return last->data() + at;
}

void RangeChangeWriter::add(uint32_t kind, uint32_t index_number, ByteView first, ByteView second) {
  const bool numbered = has_index_number(kind);
  uint8_t* p = room_for(4 + (numbered ? 4 : 0) + 8 + first.size() + 8 + second.size());
  store_le<uint32_t>(p, kind);
  p += 4;
  if (numbered) {
    store_le<uint32_t>(p, index_number);
    p += 4;
  }
  for (ByteView part : {first, second}) {
    store_le<uint64_t>(p, part.size());
    if (!part.empty()) std::memcpy(p + 8, part.data(), part.size());
    p += 8 + part.size();
  }
  ++count_;
}

CoreResult<RangeChangeRecord> RangeChangeWriter::append(KvTransaction& txn, uint64_t origin,
                                                        Bytes* key) {
  RangeChangeRecord record;
  MORVEL_TRY_VOID(write_record(txn, origin, key, &record));
  return record;
}

CoreResult<void> RangeChangeWriter::append_record(KvTransaction& txn, uint64_t origin, Bytes* key) {
  return write_record(txn, origin, key, nullptr);
}

CoreResult<void> RangeChangeWriter::write_record(KvTransaction& txn, uint64_t origin, Bytes* key,
                                                 RangeChangeRecord* out) {
  // The thread's writers mostly write one scope: its epoch key is kept as it is.
  Bytes& epoch_key = scratch_->epoch_key;
  constexpr size_t kEpochPrefix = kRangeChangePrefix.size() + 6;
  if (epoch_key.size() != kEpochPrefix + scope_.size() ||
      !bytes_equal(ByteView(epoch_key).subspan(kEpochPrefix), scope_)) {
    write_epoch_key(scope_, epoch_key);
  }
  // Epochs come from the store's counter allocator, so that writers of one scope do not all
  // meet on its epoch key; the previous epoch is the one handed out before (it may belong to a
  // transaction that rolled back).
  const CounterReservation reserved = MORVEL_TRY(reserve_counter(txn, epoch_key, 1));
  if (reserved.stored_size) {
    return unexpected(CoreError::invalid_format("invalid range-change epoch state"));
  }
  if (reserved.first == std::numeric_limits<uint64_t>::max()) {
    return unexpected(range_change_epoch_overflow());
  }
  Head head;
  head.scope = scope_;
  head.origin = origin;
  head.epoch = reserved.first;
  if (head.epoch > 1) head.previous_epoch = head.epoch - 1;
  if (out != nullptr) {
    out->scope.assign(scope_.begin(), scope_.end());
    out->origin = origin;
    out->epoch = head.epoch;
    out->previous_epoch = head.previous_epoch;
  }
  const size_t room = header_size(scope_.size(), true);
  if (in_set_) return append_in_set(head, room, key, out);
  store_le<uint64_t>(value_.data() + room, count_);
  absl::InlinedVector<ByteView, 4> list{ByteView(value_).subspan(room)};
  for (const Bytes& block : more_) list.emplace_back(block);
  sha256_hex_into(list, scratch_->identity);
  head.identity = scratch_->identity;
  if (out != nullptr) out->identity = scratch_->identity;
  // The header goes just before the list; without a previous epoch it is 8 bytes shorter, and
  // the bytes before it are cut off.
  const size_t start = room - record_header_size(head);
  write_record_header(value_.data() + start, head);
  count_ = 0;
  Bytes& record_key = scratch_->record_key;
  write_record_key(head, record_key);
  if (key != nullptr) *key = record_key;
  const size_t total = size_ - start;
  size_ = 0;
  // Copies the value to `out` (`total` bytes), freeing each block once copied. The last block
  // goes first: the newest blocks lie at the heap's top, which the allocator gives back to the
  // system as they are freed, so the copy's pages replace theirs rather than adding to them.
  auto fill = [&](uint8_t* out) {
    uint8_t* end = out + total;
    while (!more_.empty()) {
      Bytes& block = more_.back();
      end -= block.size();
      if (!block.empty()) std::memcpy(end, block.data(), block.size());
      more_.pop_back();
    }
    std::memcpy(out, value_.data() + start, value_.size() - start);
    Bytes().swap(value_);
  };
  charge_.release();
  if (MemoryTransaction* memory = txn.as_memory(); memory != nullptr && !more_.empty()) {
    const std::span<uint8_t> place = MORVEL_TRY(memory->put_room(record_key, total));
    fill(place.data());
    return {};
  }
  if (more_.empty() && txn.as_memory() != nullptr) {
    // Copied into the write set from where it lies: the buffer stays for the next record.
    return txn.put_view(record_key, ByteView(value_).subspan(start));
  }
  if (!more_.empty()) {
    Bytes value(total);
    fill(value.data());
    value_ = std::move(value);
  } else if (start != 0) {
    value_.erase(value_.begin(), value_.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return txn.put(record_key, std::exchange(value_, Bytes{}));
}

CoreResult<void> RangeChangeWriter::append_in_set(Head& head, size_t room, Bytes* key,
                                                  RangeChangeRecord* out) {
  const std::span<uint8_t> value = into_->value_so_far();
  store_le<uint64_t>(value.data() + room, count_);
  const ByteView list = ByteView(value).subspan(room);
  sha256_hex_into(std::span<const ByteView>(&list, 1), scratch_->identity);
  head.identity = scratch_->identity;
  if (out != nullptr) out->identity = scratch_->identity;
  const size_t start = room - record_header_size(head);
  write_record_header(value.data() + start, head);
  count_ = 0;
  size_ = 0;
  Bytes& record_key = scratch_->record_key;
  write_record_key(head, record_key);
  if (key != nullptr) *key = record_key;
  charge_.release();
  in_set_ = false;
  return into_->place_value(record_key, start);
}

CoreResult<Bytes> encode_key_list(const std::vector<Bytes>& keys) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (keys.size() > kMax) return unexpected(CoreError::invalid_format("too many keys"));
  size_t total = 4;
  for (const Bytes& k : keys) {
    if (k.size() > kMax) return unexpected(CoreError::invalid_format("key too long"));
    total += 4 + k.size();
  }
  Bytes out;
  out.reserve(total);
  append_le<uint32_t>(out, static_cast<uint32_t>(keys.size()));
  for (const Bytes& k : keys) {
    append_le<uint32_t>(out, static_cast<uint32_t>(k.size()));
    append(out, k);
  }
  return out;
}

}  // namespace morvel
