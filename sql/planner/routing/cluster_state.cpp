/*
 * Turns the routing enums into their reported names and guards the shared cluster state. Reads
 * share the lock and writes take it alone; both look at the poison flag only once they hold it.
 * Every write goes through write_counted, whose running count lets a caller tell whether anything
 * else has changed the state since its own last write.
 */
#include "sql/planner/routing/cluster_state.h"

#include <array>
#include <mutex>

namespace morvel::sql {

std::string_view node_role_name(NodeRole role) {
  return role == NodeRole::Worker ? "worker" : "gateway";
}

std::string_view exclusion_reason_name(TargetExclusionReason reason) {
  static constexpr std::array<std::string_view, 4> kNames = {"member_inactive", "member_unknown",
                                                             "role_not_worker", "placement_stale"};
  return kNames[static_cast<size_t>(reason)];
}

std::string_view route_decision_name(RouteDecision decision) {
  static constexpr std::array<std::string_view, 3> kNames = {
      "local_only", "future_distributed_execution_required", "scatter_gather_simulated"};
  return kNames[static_cast<size_t>(decision)];
}

// Indexed by enum value, so the table must keep the enum's order: PlanningInputUnavailable is 11
// and picks the twelfth entry.
std::string_view route_reason_name(RouteReason reason) {
  static constexpr std::array<std::string_view, 24> kNames = {
      "single_resolved_target",
      "placement_absent",
      "placement_stale",
      "placement_target_ineligible",
      "mixed_placement_fallback",
      "future_distributed_execution_required",
      "scatter_gather_simulated",
      "dovido_unavailable",
      "membership_source_unavailable",
      "invalid_node_identity",
      "conflicting_node_identity",
      "planning_input_unavailable",
      "retry_scheduled",
      "retry_exhausted",
      "sub_request_cancelled",
      "duplicate_request",
      "request_conflict",
      "stale_metadata_version",
      "unauthorized",
      "invalid_range",
      "range_coverage_incomplete",
      "schema_owner_required",
      "operation_pending",
      "metadata_committed",
  };
  return kNames[static_cast<size_t>(reason)];
}

ClusterState ClusterState::initial() {
  ClusterState s;
  s.latest_routing.plan_id = "embedded.initial";
  s.latest_routing.roles = {NodeRole::Gateway};
  return s;
}

bool ClusterStateCell::read(const std::function<void(const ClusterState&)>& f) const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return false;
  // A reader cannot change the state, so a throw here leaves it whole: not poisoned.
  f(state_);
  return true;
}

// Returning true makes each plain write count as a change, even one that stored equal values, so
// counts remembered from before it no longer match.
bool ClusterStateCell::write(const std::function<void(ClusterState&)>& f) {
  return write_counted([&](ClusterState& state, uint64_t) {
    f(state);
    return true;
  });
}

// The callback sees the count before its own increment. The result says that it ran, not that it
// changed anything: a callback returning false leaves the count alone, yet the caller still gets
// true. The mutex is not recursive, so a callback must not call back into the same cell.
bool ClusterStateCell::write_counted(const std::function<bool(ClusterState&, uint64_t)>& f) {
  std::unique_lock lock(mutex_);
  if (poisoned_) return false;
  try {
    if (f(state_, writes_)) ++writes_;
  } catch (...) {
    // A throw may leave the state half changed, so the flag is set while the lock is still held,
    // and the exception then goes on to the caller.
    poisoned_ = true;
    throw;
  }
  return true;
}

bool ClusterStateCell::poisoned() const {
  std::shared_lock lock(mutex_);
  return poisoned_;
}

}  // namespace morvel::sql
