// The HNSW lifecycle of the embedded API: create, load, search, statistics and drop on the
// database's cache of committed indexes, and upsert and delete on a transaction's working copy.
#include "embedded/owned_session/hnsw_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/clock.h"
#include "core/vector/hnsw_persistence.h"
#include "core/vector/hnsw_search_log.h"
#include "embedded/database_state.h"
#include "embedded/owned_session/transaction_state.h"
#include "sql/executor/hnsw_bridge/hnsw_state.h"

namespace morvel::embedded {
namespace {

double ms_since(MonoClock::time_point t) {
  return std::chrono::duration<double, std::milli>(mono_now() - t).count();
}

EmbeddedError hnsw_core_error(CoreError e) { return EmbeddedError::Core{std::move(e)}; }

// TxnReadOnly / TxnClosed, or the error of beginning the session operation.
CoreResult<void> ensure_session_writable(const std::shared_ptr<OwnedTransactionSession>& session) {
  // The mode check is a session operation of its own. in_session ends it as successful even when
  // it yields TxnReadOnly, so the refusal leaves the session usable and working_hnsw_index can
  // begin its operation next.
  return in_session(session, [](OwnedTransaction& owned) -> CoreResult<void> {
    if (owned.mode() == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
    return {};
  });
}

}  // namespace

// Builds the index in memory, saves it in a transaction of its own and caches that same object, so
// the first search after a create needs no read from the store. The cache changes only once the
// commit has succeeded.
EmbeddedResult<void> EmbeddedDatabase::create_hnsw_index(std::string_view name,
                                                         const HnswConfig& config) {
  KvTransaction txn = state_->store.begin(TxnMode::ReadWrite);
  CoreResult<HnswIndex> created = HnswIndex::create(Bytes(name.begin(), name.end()), config);
  if (!created) return unexpected(hnsw_core_error(std::move(created).error()));
  auto index = std::make_shared<HnswIndex>(std::move(*created));
  // A failure leaves the writes in `txn`, which is released uncommitted.
  CoreResult<void> saved = save_hnsw_index(*index, txn);
  if (!saved) return unexpected(hnsw_core_error(std::move(saved).error()));
  // Held from the commit to the cache update, so that a search's load of the old graph in
  // between cannot replace the new one.
  std::lock_guard publish(state_->hnsw_publish);
  CoreResult<void> committed = txn.commit();
  if (!committed) return unexpected(hnsw_core_error(std::move(committed).error()));
  state_->hnsw_cache.insert(std::string(name), std::move(index));
  return {};
}

// Looks in the cache, then again under hnsw_publish, and reads the store only if both lookups
// miss. Threads missing the same name together therefore read it once: the first fills the entry
// and the others find it at the second lookup.
CoreResult<std::shared_ptr<HnswIndex>> EmbeddedDatabase::load_hnsw_index(const std::string& name,
                                                                         bool* loaded) {
  // Cleared before anything can return, so the flag is true only when this call read the index
  // from the store, not on a hit or a failed read.
  if (loaded) *loaded = false;
  // This lookup takes no publish lock, so a hit does not wait for a commit that is publishing.
  if (std::shared_ptr<HnswIndex> cached = state_->hnsw_cache.get(name)) return cached;
  std::lock_guard publish(state_->hnsw_publish);
  // A publisher may have filled the entry while this thread waited.
  if (std::shared_ptr<HnswIndex> cached = state_->hnsw_cache.get(name)) return cached;
  // Begun only once the lock is held: a snapshot taken before waiting could predate the
  // publisher's commit and put an outdated graph into the cache.
  KvTransaction read = state_->store.begin(TxnMode::ReadOnly);
  HnswIndex index = MORVEL_TRY(read_hnsw_index(name, read));
  if (loaded) *loaded = true;
  return state_->hnsw_cache.insert(name, std::make_shared<HnswIndex>(std::move(index)));
}

// The lambda keeps a plain reference. An EmbeddedTransaction meets the lifetime rule through
// database_, which is declared before state_ and so destroyed after it.
sql::HnswStateMap::CommittedLoader committed_hnsw_loader(EmbeddedDatabase& db) {
  return [&db](const std::string& name) { return db.load_hnsw_index(name); };
}

EmbeddedResult<HnswSearchOutput> EmbeddedDatabase::search_hnsw(const std::string& name,
                                                               std::span<const float> query,
                                                               uint64_t k,
                                                               std::optional<uint64_t> ef_search,
                                                               Metric* metric) {
  // Only the variable's presence counts, so an empty value turns profiling on too. It is looked up
  // on every search.
  const bool profile = std::getenv("MORVEL_PROFILE_HNSW") != nullptr;
  const auto t0 = profile ? mono_now() : MonoClock::time_point();
  bool loaded = false;
  CoreResult<std::shared_ptr<HnswIndex>> index = load_hnsw_index(name, &loaded);
  if (!index) return unexpected(hnsw_core_error(std::move(index).error()));
  // Includes any wait for the publish lock. With a 12 ms load and a 3 ms search, the miss line
  // gets 12, 3 and a total of about 15.
  const double load_ms = profile && loaded ? ms_since(t0) : 0.0;
  // Set before the search runs, so the caller has the metric even if the search fails; a failed
  // load leaves it untouched.
  if (metric) *metric = (*index)->with_graph([](const HnswGraph& g) { return g.config().metric; });
  const auto t1 = profile ? mono_now() : MonoClock::time_point();
  CoreResult<HnswSearchOutput> out = (*index)->search(query, k, ef_search);
  if (!out) return unexpected(hnsw_core_error(std::move(out).error()));
  if (profile) {
    const std::string line =
        loaded ? hnsw_search_miss_line(name, k, ef_search, load_ms, ms_since(t1), ms_since(t0))
               : hnsw_search_hit_line(name, k, ef_search, ms_since(t1), ms_since(t0));
    std::fputs(line.c_str(), stderr);
  }
  return std::move(*out);
}

EmbeddedResult<HnswStats> EmbeddedDatabase::hnsw_stats(const std::string& name) {
  CoreResult<std::shared_ptr<HnswIndex>> index = load_hnsw_index(name);
  if (!index) return unexpected(hnsw_core_error(std::move(index).error()));
  return (*index)->stats();
}

EmbeddedResult<void> EmbeddedDatabase::drop_hnsw_index(const std::string& name) {
  // Taken before the transaction begins and held until the cache entry is gone; otherwise a
  // concurrent load could read the index before the commit and cache it again after the removal.
  std::lock_guard publish(state_->hnsw_publish);
  KvTransaction txn = state_->store.begin(TxnMode::ReadWrite);
  // Gathers the three steps that can fail into one result. An early return leaves the transaction
  // uncommitted and the cache entry in place.
  CoreResult<void> dropped = [&]() -> CoreResult<void> {
    HnswIndex index = MORVEL_TRY(read_hnsw_index(name, txn));
    MORVEL_TRY_VOID(sql::delete_hnsw_index_state(std::move(index), txn));
    return txn.commit();
  }();
  if (!dropped) return unexpected(hnsw_core_error(std::move(dropped).error()));
  state_->hnsw_cache.remove(name);
  return {};
}

CoreResult<sql::HnswIndexState*> EmbeddedTransaction::working_hnsw_index(const std::string& name) {
  sql::HnswStateMap& set = state_->hnsw_staging;
  // A copy already in the map is returned without a session operation, so later changes build on
  // the earlier ones. The map keeps ownership of the state.
  if (sql::HnswIndexState* found = set.find(name)) return found;
  return in_session(session_, [&](OwnedTransaction& owned) -> CoreResult<sql::HnswIndexState*> {
    KvTransaction kv = KvTransaction::borrow_owned(owned);
    return set.state(kv, name);
  });
}

CoreResult<void> EmbeddedTransaction::upsert_to_hnsw(const std::string& name, ByteView key,
                                                     std::span<const float> vector,
                                                     ByteView metadata) {
  MORVEL_TRY_VOID(ensure_session_writable(session_));
  sql::HnswIndexState* state = MORVEL_TRY(working_hnsw_index(name));
  MORVEL_TRY_VOID(state->index->upsert(key, vector, metadata, state->staging));
  state->dirty = true;
  // Makes commit reset the database's vector cache. Like dirty, it is set only after the index
  // accepted the change.
  state_->vectors_changed = true;
  return {};
}

CoreResult<bool> EmbeddedTransaction::delete_from_hnsw(const std::string& name, ByteView key) {
  MORVEL_TRY_VOID(ensure_session_writable(session_));
  sql::HnswIndexState* state = MORVEL_TRY(working_hnsw_index(name));
  const bool removed = MORVEL_TRY(state->index->remove(key, state->staging));
  // Deleting a key that is not live changes no flags. If the same key is deleted twice, the first
  // call returns true and sets both, and the second returns false and leaves them as they were.
  if (removed) {
    state->dirty = true;
    state_->vectors_changed = true;
  }
  return removed;
}

}  // namespace morvel::embedded
