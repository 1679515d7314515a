#include "embedded/owned_session/hnsw_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/clock.h"
#include "core/vector/hnsw_persistence.h"
#include "core/vector/hnsw_search_log.h"
#include "embedded/database_state.h"
#include "sql/executor/hnsw_bridge/hnsw_state.h"

namespace morvel::embedded {
namespace {

double ms_since(MonoClock::time_point t) {
  return std::chrono::duration<double, std::milli>(mono_now() - t).count();
}

}  // namespace

CoreResult<void> ensure_session_writable(const std::shared_ptr<OwnedTransactionSession>& session) {
  return in_session(session, [](OwnedTransaction& owned) -> CoreResult<void> {
    if (owned.mode() == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
    return {};
  });
}

CoreResult<sql::HnswIndexState*> hnsw_index_for_session(EmbeddedTransaction& txn,
                                                        const std::string& name) {
  sql::HnswStateMap& set = txn.hnsw_working_set();
  if (sql::HnswIndexState* found = set.find(name)) return found;
  return in_session(txn.session(),
                    [&](OwnedTransaction& owned) -> CoreResult<sql::HnswIndexState*> {
                      KvTransaction kv = KvTransaction::borrow_owned(owned);
                      return set.state(kv, name);
                    });
}

CoreResult<void> hnsw_upsert_in_session(EmbeddedTransaction& txn, const std::string& name,
                                        ByteView key, std::span<const float> vector,
                                        ByteView metadata) {
  MORVEL_TRY_VOID(ensure_session_writable(txn.session()));
  sql::HnswIndexState* state = MORVEL_TRY(hnsw_index_for_session(txn, name));
  MORVEL_TRY_VOID(state->index->upsert(key, vector, metadata, state->staging));
  state->dirty = true;
  txn.vectors_changed = true;
  return {};
}

CoreResult<bool> hnsw_delete_in_session(EmbeddedTransaction& txn, const std::string& name,
                                        ByteView key) {
  MORVEL_TRY_VOID(ensure_session_writable(txn.session()));
  sql::HnswIndexState* state = MORVEL_TRY(hnsw_index_for_session(txn, name));
  const bool removed = MORVEL_TRY(state->index->remove(key, state->staging));
  if (removed) {
    state->dirty = true;
    txn.vectors_changed = true;
  }
  return removed;
}

CoreResult<std::shared_ptr<HnswIndex>> committed_hnsw_index(EmbeddedDatabase& db,
                                                            const std::string& name, bool* loaded) {
  if (loaded) *loaded = false;
  if (std::shared_ptr<HnswIndex> cached = db.state().hnsw_cache.get(name)) return cached;
  std::lock_guard publish(db.state().hnsw_publish);
  // A publisher may have filled the entry while this thread waited.
  if (std::shared_ptr<HnswIndex> cached = db.state().hnsw_cache.get(name)) return cached;
  KvTransaction read = db.state().store.begin(TxnMode::ReadOnly);
  HnswIndex index = MORVEL_TRY(read_hnsw_index(name, read));
  if (loaded) *loaded = true;
  return db.state().hnsw_cache.insert(name, std::make_shared<HnswIndex>(std::move(index)));
}

sql::HnswStateMap::CommittedLoader committed_hnsw_loader(EmbeddedDatabase& db) {
  return [&db](const std::string& name) { return committed_hnsw_index(db, name); };
}

CoreResult<HnswSearchOutput> hnsw_search_cached(EmbeddedDatabase& db, const std::string& name,
                                                std::span<const float> query, uint64_t k,
                                                std::optional<uint64_t> ef_search, Metric* metric) {
  const bool profile = std::getenv("MORVEL_PROFILE_HNSW") != nullptr;
  const auto t0 = profile ? mono_now() : MonoClock::time_point();
  bool loaded = false;
  std::shared_ptr<HnswIndex> index = MORVEL_TRY(committed_hnsw_index(db, name, &loaded));
  const double load_ms = profile && loaded ? ms_since(t0) : 0.0;
  if (metric) *metric = index->with_graph([](const HnswGraph& g) { return g.config().metric; });
  const auto t1 = profile ? mono_now() : MonoClock::time_point();
  HnswSearchOutput out = MORVEL_TRY(index->search(query, k, ef_search));
  if (profile) {
    const std::string line =
        loaded ? hnsw_search_miss_line(name, k, ef_search, load_ms, ms_since(t1), ms_since(t0))
               : hnsw_search_hit_line(name, k, ef_search, ms_since(t1), ms_since(t0));
    std::fputs(line.c_str(), stderr);
  }
  return out;
}

CoreResult<HnswStats> hnsw_index_stats(EmbeddedDatabase& db, const std::string& name) {
  std::shared_ptr<HnswIndex> index = MORVEL_TRY(committed_hnsw_index(db, name));
  return index->stats();
}

CoreResult<void> drop_hnsw_index(EmbeddedDatabase& db, const std::string& name) {
  std::lock_guard publish(db.state().hnsw_publish);
  KvTransaction txn = db.state().store.begin(TxnMode::ReadWrite);
  HnswIndex index = MORVEL_TRY(read_hnsw_index(name, txn));
  MORVEL_TRY_VOID(sql::delete_hnsw_index_state(std::move(index), txn));
  MORVEL_TRY_VOID(txn.commit());
  db.state().hnsw_cache.remove(name);
  return {};
}

}  // namespace morvel::embedded
