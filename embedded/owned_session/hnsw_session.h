// The database's HNSW service: indexes as the embedded API and SQL reach them. Inside a
// transaction through a working set loaded from the transaction's own owned session; outside
// transactions (searches, statistics, SQL statements that only read an index) through the
// database's one cache of committed indexes, loaded by a short read-only transaction on a miss;
// creating and dropping an index keep that cache in step with the store.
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
#include "embedded/owned_session/transaction.h"
#include "sql/storage/index_upkeep.h"

namespace morvel::embedded {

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
// The committed index of `name`: the cached one, else read through a new read-only transaction
// and cached. The load holds the database's publish lock, so that no commit falls between its
// read and its insert (the cache never gets an older state than the newest commit's). Sets
// `*loaded` to whether it was read. IndexNotFound or the reader's errors; nothing is cached then.
// Thread-safe.
CoreResult<std::shared_ptr<HnswIndex>> committed_hnsw_index(EmbeddedDatabase& db,
                                                            const std::string& name,
                                                            bool* loaded = nullptr);
// committed_hnsw_index as the SQL statements' maps take it. `db` must outlive the loader.
sql::HnswStateMap::CommittedLoader committed_hnsw_loader(EmbeddedDatabase& db);
// Searches the cached index, loading it on a miss; `*metric` (when given) is the index's metric.
// With MORVEL_PROFILE_HNSW set (to anything), writes one timing line to standard error per
// successful search. Thread-safe.
CoreResult<HnswSearchOutput> hnsw_search_cached(EmbeddedDatabase& db, const std::string& name,
                                                std::span<const float> query, uint64_t k,
                                                std::optional<uint64_t> ef_search,
                                                Metric* metric = nullptr);
// The statistics of the committed index (cached, or loaded and cached). Thread-safe.
CoreResult<HnswStats> hnsw_index_stats(EmbeddedDatabase& db, const std::string& name);
// Deletes every stored entry of the index in one committed transaction, then its cache entry;
// IndexNotFound when it has no metadata. Holds the publish lock throughout. Thread-safe.
CoreResult<void> drop_hnsw_index(EmbeddedDatabase& db, const std::string& name);

}  // namespace morvel::embedded
