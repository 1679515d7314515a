#include "core/kv/kv_store.h"

#include "core/kv/owned_memory_transaction.h"

namespace morvel {

KvStore::KvStore(std::shared_ptr<MemoryKv> memory) : engine_(std::move(memory)) {}
KvStore::KvStore(std::shared_ptr<lsm::LsmKv> lsm) : engine_(std::move(lsm)) {}

KvStore KvStore::in_memory(std::optional<uint64_t> memory_limit) {
  return KvStore(MemoryKv::create(memory_limit));
}

std::shared_ptr<MemoryKv> KvStore::memory() const {
  auto* p = std::get_if<std::shared_ptr<MemoryKv>>(&engine_);
  return p ? *p : nullptr;
}

std::shared_ptr<lsm::LsmKv> KvStore::lsm() const {
  auto* p = std::get_if<std::shared_ptr<lsm::LsmKv>>(&engine_);
  return p ? *p : nullptr;
}

KvTransaction KvStore::begin(TxnMode mode) const {
  if (auto mem = memory()) return KvTransaction(MemoryTransaction(std::move(mem), mode));
  return KvTransaction(LsmTransaction::begin(*this, mode));
}

CoreResult<std::unique_ptr<OwnedTransaction>> KvStore::begin_owned_transaction(TxnMode mode) const {
  if (auto mem = memory()) return begin_owned_memory_transaction(std::move(mem), mode);
  return begin_owned_lsm_transaction(*this, mode);
}

KvTransaction KvTransaction::borrow_owned(OwnedTransaction& owned) {
  return KvTransaction(Owned{&owned});
}

OwnedTransaction* KvTransaction::as_owned() {
  auto* o = std::get_if<Owned>(&txn_);
  return o ? o->txn : nullptr;
}

TxnMode KvTransaction::mode() const {
  struct {
    TxnMode operator()(const MemoryTransaction& t) const { return t.mode(); }
    TxnMode operator()(const LsmTransaction& t) const { return t.mode; }
    TxnMode operator()(const Owned& t) const { return t.txn->mode(); }
    TxnMode operator()(const Ended& t) const { return t.mode; }
  } visitor;
  return std::visit(visitor, txn_);
}

CoreResult<std::optional<Bytes>> KvTransaction::get(ByteView key) {
  if (auto* m = as_memory()) return m->get(key);
  if (auto* l = as_lsm()) return l->get(key);
  if (auto* o = as_owned()) return o->get(key);
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<void> KvTransaction::put(Bytes key, Bytes value) {
  if (auto* m = as_memory()) return m->put(std::move(key), std::move(value));
  if (auto* l = as_lsm()) {
    if (l->mode == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
    l->write_set.insert_or_assign(std::move(key), std::optional<Bytes>(std::move(value)));
    return {};
  }
  if (auto* o = as_owned()) return o->put(std::move(key), std::move(value));
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<void> KvTransaction::delete_key(Bytes key) {
  if (auto* m = as_memory()) return m->delete_key(std::move(key));
  if (auto* l = as_lsm()) {
    if (l->mode == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
    l->write_set.insert_or_assign(std::move(key), std::nullopt);
    return {};
  }
  if (auto* o = as_owned()) return o->delete_key(std::move(key));
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<KvScanIterator> KvTransaction::scan_prefix(ByteView prefix) {
  if (auto* m = as_memory()) return m->scan_prefix(prefix);
  if (auto* l = as_lsm()) return l->scan_prefix(prefix);
  if (auto* o = as_owned()) {
    auto cursor = MORVEL_TRY(o->scan_prefix(prefix));
    return KvScanIterator::from_pairs(MORVEL_TRY(collect_owned_scan(std::move(cursor))));
  }
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<KvScanIterator> KvTransaction::scan_range(ByteView start, ByteView end) {
  if (auto* m = as_memory()) return m->scan_range(start, end);
  if (auto* l = as_lsm()) return l->scan_range(start, end);
  if (auto* o = as_owned()) {
    auto cursor = MORVEL_TRY(o->scan_range(start, end));
    return KvScanIterator::from_pairs(MORVEL_TRY(collect_owned_scan(std::move(cursor))));
  }
  return unexpected(CoreError::TxnClosed{});
}

namespace {
CoreError owned_terminal_refusal() {
  return CoreError::InvalidParameter{"owned_transaction_adapter",
                                     "terminal ownership belongs to OwnedTransactionSession"};
}
}  // namespace

CoreResult<void> KvTransaction::commit() {
  if (auto* m = as_memory()) return m->commit();
  if (auto* l = as_lsm()) {
    LsmTransaction txn = std::move(*l);
    txn_ = Ended{txn.mode};
    if (txn.mode == TxnMode::ReadWrite && !txn.write_set.empty()) return txn.commit();
    return {};
  }
  if (as_owned()) return unexpected(owned_terminal_refusal());
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<void> KvTransaction::rollback() {
  if (auto* m = as_memory()) return m->rollback();
  if (auto* l = as_lsm()) {
    txn_ = Ended{l->mode};
    return {};
  }
  if (as_owned()) return unexpected(owned_terminal_refusal());
  return unexpected(CoreError::TxnClosed{});
}

CoreResult<std::vector<KvPair>> collect_owned_scan(std::unique_ptr<OwnedScanCursor> cursor) {
  std::vector<KvPair> pairs;
  while (true) {
    auto next = cursor->next();
    if (!next) return unexpected(std::move(next).error());
    if (!*next) break;
    pairs.push_back(std::move(**next));
  }
  MORVEL_TRY_VOID(cursor->close());
  return pairs;
}

}  // namespace morvel
