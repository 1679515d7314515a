// HNSW indexes as the embedded API reaches them: inside a transaction through a working set
// loaded from the transaction's own owned session, and outside transactions through a cache of
// the database, loaded by a short read-only transaction on a miss.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "common/poison_lock.h"
#include "core/core_error.h"
#include "core/kv/kv_store.h"
#include "core/kv/owned_session.h"
#include "core/vector/hnsw_index.h"
#include "sql/storage/index_upkeep.h"

namespace morvel::embedded {

// Index name → shared index. A search keeps its own handle, so replacing an entry never
// disturbs it. Never held during a load or a search.
class HnswCache {
 public:
  std::shared_ptr<HnswIndex> get(const std::string& name);
  // Caches the index under `name`, replacing (and releasing) an earlier one; returns it.
  std::shared_ptr<HnswIndex> insert(const std::string& name, std::shared_ptr<HnswIndex> index);
  void remove(const std::string& name);
  void clear();

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<HnswIndex>>;
  RwLock<Map> map_{LockMessage{"hnsw cache lock poisoned"}};
};

struct EmbeddedDatabase {
  KvStore store;
  HnswCache hnsw_cache;
  // Held from an HNSW-changing commit to its cache update, and across a search miss's load and
  // insert, so that the cache never ends up with an older state than the newest commit's.
  std::mutex hnsw_publish;
};

// The HNSW side of one embedded transaction: its owned session and its working set. The
// working set is the transaction's one HnswStateMap: statements run inside the transaction
// use the same map, so an index has one in-memory state per transaction.
class EmbeddedTransaction {
 public:
  static CoreResult<std::unique_ptr<EmbeddedTransaction>> begin(EmbeddedDatabase& db, TxnMode mode);

  const std::shared_ptr<OwnedTransactionSession>& session() const { return session_; }
  sql::HnswStateMap& hnsw_working_set() { return working_set_; }

  // Flushes every working index into the owned transaction (stopping at the first failure,
  // which fails the commit), commits, then hands each working index to the database's cache
  // and empties the working set.
  CoreResult<void> commit();
  // Rolls the owned transaction back, then puts back every working index's graph.
  CoreResult<void> rollback();

 private:
  EmbeddedTransaction(EmbeddedDatabase& db, std::shared_ptr<OwnedTransactionSession> session)
      : db_(&db), session_(std::move(session)) {}
  EmbeddedDatabase* db_;
  std::shared_ptr<OwnedTransactionSession> session_;
  sql::HnswStateMap working_set_;
};

// TxnReadOnly / TxnClosed, or the error of beginning the session operation.
CoreResult<void> ensure_session_writable(const std::shared_ptr<OwnedTransactionSession>& session);
// The working entry of `name`, loaded through the session on first use (a failed load leaves
// the working set unchanged and the session usable).
CoreResult<sql::HnswIndexState*> hnsw_index_for_session(EmbeddedTransaction& txn,
                                                        const std::string& name);
CoreResult<void> hnsw_upsert_in_session(EmbeddedTransaction& txn, const std::string& name,
                                        ByteView key, std::span<const float> vector,
                                        ByteView metadata);
CoreResult<bool> hnsw_delete_in_session(EmbeddedTransaction& txn, const std::string& name,
                                        ByteView key);
// Searches the cached index, loading it on a miss. With MORVEL_PROFILE_HNSW set (to anything),
// writes one timing line to standard error per successful search.
CoreResult<HnswSearchOutput> hnsw_search_cached(EmbeddedDatabase& db, const std::string& name,
                                                std::span<const float> query, uint64_t k,
                                                std::optional<uint64_t> ef_search);

}  // namespace morvel::embedded
