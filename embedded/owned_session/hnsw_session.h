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
#include "core/vector/hnsw_cache.h"
#include "core/vector/hnsw_index.h"
#include "sql/storage/index_upkeep.h"

namespace morvel::embedded {

// The database's cache of committed indexes (core/vector/hnsw_cache.h).
using HnswCache = morvel::HnswCache;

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
  // Rolls the owned transaction back, then puts back every working index's graph and returns
  // the indexes it took from the database's cache.
  CoreResult<void> rollback();

 private:
  EmbeddedTransaction(EmbeddedDatabase& db, std::shared_ptr<OwnedTransactionSession> session)
      : db_(&db), session_(std::move(session)), working_set_(&db.hnsw_cache) {}
  EmbeddedDatabase* db_;
  std::shared_ptr<OwnedTransactionSession> session_;
  sql::HnswStateMap working_set_;
};

// TxnReadOnly / TxnClosed, or the error of beginning the session operation.
CoreResult<void> ensure_session_writable(const std::shared_ptr<OwnedTransactionSession>& session);
// The working entry of `name`: on first use taken from the database's cache when it holds the
// index as the session's transaction sees it, else loaded through the session (a failed load
// leaves the working set unchanged and the session usable).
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
