// Engine operations the Python Database calls directly: the checkpoints of close and flush, the
// cluster state's copy, the memory figure and the listing of stored sequences. None of them
// takes the catalog lock.
#include <algorithm>
#include <mutex>
#include <utility>

#include "common/utf8.h"
#include "core/kv/memory_kv.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "sql/catalog/catalog_keys.h"
#include "sql/executor/sql_error.h"

namespace morvel::embedded {

// Serves figures, checkpoints and listings from the database's shared state_. The store's kind
// decides much of it: an in-memory store reports its bytes and has nothing to checkpoint, while a
// store without a MemoryKv reports 0. flush_on_close puts a once-only flag around checkpoint, and
// list_sequences collects raw entries in a read-only transaction, has decode_sequences turn them
// into names and states, then sorts them.
uint64_t EmbeddedDatabase::memory_used_bytes() const {
  std::shared_ptr<MemoryKv> memory = state_->store.memory();
  return memory ? memory->used_bytes() + memory->deletion_trace_bytes() : 0;
}

EmbeddedResult<void> EmbeddedDatabase::flush_on_close() {
  if (state_->store.is_memory()) return {};
  // The atomic exchange gives the checkpoint to the first caller; later callers see true and
  // return without running one.
  if (state_->close_flushed.exchange(true, std::memory_order_acq_rel)) return {};
  EmbeddedResult<void> done = checkpoint();
  // A failed checkpoint clears the flag, so that a later close can try again.
  if (!done) state_->close_flushed.store(false, std::memory_order_release);
  return done;
}

EmbeddedResult<void> EmbeddedDatabase::checkpoint() {
  if (state_->store.is_memory()) return {};
  CoreResult<void> done = state_->store.engine()->checkpoint();
  if (!done) return unexpected(EmbeddedError::Core{std::move(done).error()});
  return {};
}

EmbeddedResult<sql::ClusterState> EmbeddedDatabase::cluster_state_snapshot() const {
  sql::ClusterState out;
  // The copy is made inside the callback, while read grants access to the state, so the caller
  // gets a value of its own.
  if (!state_->cluster_state.read([&](const sql::ClusterState& s) { out = s; })) {
    return unexpected(EmbeddedError(EmbeddedErrorKinds::ClusterStateLockPoisoned{}));
  }
  return out;
}

EmbeddedResult<std::vector<ListedSequence>> EmbeddedDatabase::list_sequences() {
  std::vector<std::pair<Bytes, Bytes>> entries;
  {
    // The inner scope ends the scan and its transaction before decoding starts; the entries are
    // moved out and outlive both.
    KvTransaction txn = state_->store.begin(TxnMode::ReadOnly);
    CoreResult<KvScanIterator> scan = txn.scan_prefix(as_bytes(sql::kSequencePrefix));
    if (!scan) {
      return unexpected(EmbeddedError(sql::SqlError::from_kv_error(std::move(scan).error())));
    }
    while (std::optional<KvPair> pair = scan->next()) entries.push_back(std::move(*pair));
  }
  auto listed = decode_sequences(entries);
  if (!listed) {
    return unexpected(EmbeddedError(sql::SqlError::from_executor_error(std::move(listed).error())));
  }
  // Names are ordered by byte value, so B sorts before a.
  std::sort(listed->begin(), listed->end(),
            [](const ListedSequence& a, const ListedSequence& b) { return a.name < b.name; });
  return std::move(*listed);
}

Result<std::vector<ListedSequence>, sql::ExecutorError> decode_sequences(
    const std::vector<std::pair<Bytes, Bytes>>& entries) {
  std::vector<ListedSequence> out;
  out.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    // A key no longer than the prefix gives an empty name; the length test keeps subspan within
    // the key.
    ByteView rest = ByteView(key).size() > sql::kSequencePrefix.size()
                        ? ByteView(key).subspan(sql::kSequencePrefix.size())
                        : ByteView();
    // One bad name or undecodable state fails the whole listing; no entry is skipped.
    if (std::optional<Utf8Error> bad = validate_utf8(rest)) {
      return unexpected(sql::ExecutorError(
          sql::ExecutorError::InvalidOperation{"sequence introspection", bad->message()}));
    }
    sql::SequenceState state = MORVEL_TRY(sql::SequenceState::decode(value));
    out.push_back({std::string(rest.begin(), rest.end()), std::move(state)});
  }
  return out;
}

}  // namespace morvel::embedded
