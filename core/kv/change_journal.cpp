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

// The digest of the pieces' bytes one after another. The one-shot SHA-256 calls, not the EVP
// digest interface: a one-row change list is a few blocks, and setting up an EVP digest (its
// provider's context, init and final through the method table) took longer than hashing them.
// Both run the same block code (with the processor's SHA instructions where it has them).
std::string sha256_hex(std::span<const ByteView> pieces) {
  SHA256_CTX ctx;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  bool ok = SHA256_Init(&ctx) == 1;
  for (size_t i = 0; ok && i < pieces.size(); ++i) {
    ok = SHA256_Update(&ctx, pieces[i].data(), pieces[i].size()) == 1;
  }
  if (!ok || SHA256_Final(digest, &ctx) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return to_hex(ByteView(digest, sizeof digest));
}

std::string sha256_hex(ByteView bytes) { return sha256_hex(std::span<const ByteView>(&bytes, 1)); }

// The fields before the change list: scope, origin, epoch, previous epoch (1 or 9 bytes) and the
// identity (its length and 64 hex digits).
size_t header_size(size_t scope_size, bool previous) {
  return 8 + scope_size + 8 + 8 + (previous ? 9 : 1) + 8 + 64;
}

size_t record_header_size(const RangeChangeRecord& r) {
  return header_size(r.scope.size(), r.previous_epoch.has_value()) - 64 + r.identity.size();
}

// Writes the fields a record's value holds before its change list (record_header_size bytes).
void write_record_header(uint8_t* out, const RangeChangeRecord& r) {
  auto put = [&](ByteView b) {
    store_le<uint64_t>(out, b.size());
    if (!b.empty()) std::memcpy(out + 8, b.data(), b.size());
    out += 8 + b.size();
  };
  put(r.scope);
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

void write_record_key(const RangeChangeRecord& r, Bytes& key) {
  key.clear();
  key.reserve(kRangeChangePrefix.size() + r.scope.size() + 18 + r.identity.size());
  append(key, kRangeChangePrefix);
  append(key, r.scope);
  key.push_back(0);
  append_be<uint64_t>(key, r.origin);
  append_be<uint64_t>(key, r.epoch);
  key.push_back(0);
  append(key, r.identity);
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
  Bytes value;
  Bytes epoch_key;
  Bytes record_key;
  bool taken = false;
};

RangeChangeWriter::RangeChangeWriter(ByteView scope) : scope_(scope.begin(), scope.end()) {
  const size_t first = header_size(scope.size(), true) + 8;  // the list's count follows
  Scratch& kept = thread_heap_object<Scratch>();
  if (!kept.taken) {
    // Sized while still the thread's: a resize that throws leaves the buffer for the next writer.
    kept.value.clear();
    kept.value.resize(first);
    kept.taken = true;
    scratch_ = &kept;
    value_.swap(kept.value);
  } else {
    own_ = std::make_unique<Scratch>();
    scratch_ = own_.get();
    value_.resize(first);
  }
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
  Bytes& epoch_key = scratch_->epoch_key;
  write_epoch_key(scope_, epoch_key);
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
  record.epoch = reserved.first;
  if (record.epoch > 1) record.previous_epoch = record.epoch - 1;
  record.scope = scope_;
  record.origin = origin;
  const size_t room = header_size(scope_.size(), true);
  if (in_set_) return append_in_set(std::move(record), room, key);
  store_le<uint64_t>(value_.data() + room, count_);
  std::vector<ByteView> list{ByteView(value_).subspan(room)};
  for (const Bytes& block : more_) list.emplace_back(block);
  record.identity = sha256_hex(list);
  // The header goes just before the list; without a previous epoch it is 8 bytes shorter, and
  // the bytes before it are cut off.
  const size_t start = room - record_header_size(record);
  write_record_header(value_.data() + start, record);
  count_ = 0;
  Bytes& record_key = scratch_->record_key;
  write_record_key(record, record_key);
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
    return record;
  }
  if (more_.empty() && txn.as_memory() != nullptr) {
    // Copied into the write set from where it lies: the buffer stays for the next record.
    MORVEL_TRY_VOID(txn.put_view(record_key, ByteView(value_).subspan(start)));
    return record;
  }
  if (!more_.empty()) {
    Bytes value(total);
    fill(value.data());
    value_ = std::move(value);
  } else if (start != 0) {
    value_.erase(value_.begin(), value_.begin() + static_cast<std::ptrdiff_t>(start));
  }
  MORVEL_TRY_VOID(txn.put(record_key, std::exchange(value_, Bytes{})));
  return record;
}

CoreResult<RangeChangeRecord> RangeChangeWriter::append_in_set(RangeChangeRecord record,
                                                               size_t room, Bytes* key) {
  const std::span<uint8_t> value = into_->value_so_far();
  store_le<uint64_t>(value.data() + room, count_);
  record.identity = sha256_hex(ByteView(value).subspan(room));
  const size_t start = room - record_header_size(record);
  write_record_header(value.data() + start, record);
  count_ = 0;
  size_ = 0;
  Bytes& record_key = scratch_->record_key;
  write_record_key(record, record_key);
  if (key != nullptr) *key = record_key;
  charge_.release();
  in_set_ = false;
  MORVEL_TRY_VOID(into_->place_value(record_key, start));
  return record;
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
