#include "sql/executor/dml/kept_targets.h"

#include <atomic>

#include "common/thread_heap.h"

namespace morvel::sql {
namespace {

std::atomic<bool> g_keep_dml_targets{true};

}  // namespace

void set_dml_targets_kept(bool keep) { g_keep_dml_targets.store(keep); }

std::optional<uint64_t> kept_catalog_version(const PlannerCatalog& catalog) {
  if (!g_keep_dml_targets.load(std::memory_order_relaxed)) return std::nullopt;
  // Targets resolved over definitions of a transaction, or over a snapshot that hides a
  // committed index, are not everyone's.
  if (catalog.overlay() && !catalog.overlay()->plans_are_shared()) return std::nullopt;
  return catalog.committed().version();
}

ThreadKeptState& thread_kept_state() { return thread_heap_object<ThreadKeptState>(); }

}  // namespace morvel::sql
