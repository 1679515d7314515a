// The cluster state an embedded database holds: its own node identity, the membership and
// placement views it was given, and the routing diagnostics of the last statement it routed.
// The database itself always executes locally; these records only describe which nodes would
// serve a statement's tables. Plain values, behind the database's ClusterStateCell.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::sql {

enum class NodeRole : uint8_t { Gateway = 0, Worker = 1 };
enum class ReachabilityState : uint8_t { Alive = 0, Suspect = 1, Dead = 2 };
enum class MemberState : uint8_t {
  Unconfigured = 0,
  Joining = 1,
  Active = 2,
  Leaving = 3,
  Unreachable = 4
};
enum class PlacementLifecycle : uint8_t { Active = 0, Stale = 1, Tombstoned = 2 };
enum class TargetExclusionReason : uint8_t {
  MemberInactive = 0,
  MemberUnknown = 1,
  RoleNotWorker = 2,
  PlacementStale = 3
};
enum class RouteDecision : uint8_t {
  LocalOnly = 0,
  FutureDistributedExecutionRequired = 1,
  ScatterGatherSimulated = 2
};
// In value order; routing produces 0 to 5 and 11.
enum class RouteReason : uint8_t {
  SingleResolvedTarget,
  PlacementAbsent,
  PlacementStale,
  PlacementTargetIneligible,
  MixedPlacementFallback,
  FutureDistributedExecutionRequired,
  ScatterGatherSimulated,
  VelnorUnavailable,
  MembershipSourceUnavailable,
  InvalidNodeIdentity,
  ConflictingNodeIdentity,
  PlanningInputUnavailable,
  RetryScheduled,
  RetryExhausted,
  SubRequestCancelled,
  DuplicateRequest,
  RequestConflict,
  StaleMetadataVersion,
  Unauthorized,
  InvalidRange,
  RangeCoverageIncomplete,
  SchemaOwnerRequired,
  OperationPending,
  MetadataCommitted,
};

// The names the diagnostics are reported with ("gateway", "member_unknown", "local_only",
// "single_resolved_target" ...).
std::string_view node_role_name(NodeRole role);
std::string_view exclusion_reason_name(TargetExclusionReason reason);
std::string_view route_decision_name(RouteDecision decision);
std::string_view route_reason_name(RouteReason reason);

struct ClusterMember {
  std::string node_id;
  std::optional<std::string> cluster_id;
  std::optional<std::string> advertised_endpoint;
  NodeRole role = NodeRole::Gateway;
  ReachabilityState raw_reachability_state = ReachabilityState::Alive;
  MemberState derived_state = MemberState::Unconfigured;
  std::optional<std::string> transition_reason;
};

// One node serving (part of) a table. Ordered field by field; an absent id sorts first.
struct RouteTarget {
  std::string node_id;
  std::string table_ref;  // catalog "." namespace "." table
  uint32_t table_id = 0;
  std::optional<std::string> shard_id;
  std::optional<std::string> range_id;
  friend bool operator==(const RouteTarget&, const RouteTarget&) = default;
  friend auto operator<=>(const RouteTarget&, const RouteTarget&) = default;
};

struct ExcludedTarget {
  RouteTarget target;
  TargetExclusionReason reason = TargetExclusionReason::MemberInactive;
  friend bool operator==(const ExcludedTarget&, const ExcludedTarget&) = default;
  friend auto operator<=>(const ExcludedTarget&, const ExcludedTarget&) = default;
};

struct ShardPlacement {
  std::string shard_id;
  std::vector<std::string> target_node_ids;
};
struct RangePlacement {
  std::string range_id;
  std::vector<std::string> target_node_ids;
  std::optional<std::string> start_bound;
  std::optional<std::string> end_bound;
};

struct TablePlacement {
  uint32_t schema_version = 1;
  uint64_t update_epoch = 0;
  std::string table_ref;
  uint32_t table_id = 0;
  PlacementLifecycle lifecycle_state = PlacementLifecycle::Active;
  std::vector<ShardPlacement> shards;
  std::vector<RangePlacement> ranges;
  std::vector<RouteTarget> targets;
};

struct RetrySummary {
  uint32_t max_attempts = 0;
  uint64_t max_backoff_ms = 0;
  std::optional<std::string> cancellation_state;
  friend bool operator==(const RetrySummary&, const RetrySummary&) = default;
};

// What Database.routing_diagnostics reports, field by field in this order.
struct RoutingDiagnostics {
  uint32_t schema_version = 1;
  uint64_t update_epoch = 0;
  RouteDecision decision = RouteDecision::LocalOnly;
  RouteReason reason = RouteReason::PlanningInputUnavailable;
  std::string plan_id;
  std::vector<NodeRole> roles;
  std::vector<RouteTarget> targets;
  std::vector<ExcludedTarget> excluded_targets;
  std::optional<RetrySummary> retry_summary;
  friend bool operator==(const RoutingDiagnostics&, const RoutingDiagnostics&) = default;
};

struct NodeIdentity {
  std::string node_id = "local";
  std::optional<std::string> cluster_id;
  std::optional<std::string> advertised_endpoint;
  uint64_t update_epoch = 0;
  uint32_t metadata_schema_version = 1;
  NodeRole role = NodeRole::Gateway;
  uint8_t lifecycle_state = 0;
};

struct MembershipView {
  std::vector<ClusterMember> members;
  uint64_t update_epoch = 0;
  uint32_t schema_version = 1;
  uint8_t source = 0;
};

struct PlacementView {
  std::vector<TablePlacement> placements;
  uint64_t update_epoch = 0;
  uint32_t schema_version = 1;
};

struct ClusterState {
  NodeIdentity identity;
  MembershipView membership;
  PlacementView placement;
  RoutingDiagnostics latest_routing;

  // Node "local" as a gateway at epoch 0, empty views at epoch 0 and schema version 1, and the
  // routing record "embedded.initial" (roles ["gateway"], local_only,
  // planning_input_unavailable).
  static ClusterState initial();
};

// The cluster state behind its reader-writer lock ("cluster state lock"). A callback that
// throws while holding the lock poisons it: every later access is refused (returns false) and
// the state is left as the throw left it. Thread-safe.
class ClusterStateCell {
 public:
  ClusterStateCell() : state_(ClusterState::initial()) {}
  ClusterStateCell(const ClusterStateCell&) = delete;
  ClusterStateCell& operator=(const ClusterStateCell&) = delete;

  // Runs `f` on the state under the shared lock; false (and `f` not run) when poisoned.
  bool read(const std::function<void(const ClusterState&)>& f) const;
  // Runs `f` on the state under the exclusive lock; false (and `f` not run) when poisoned.
  bool write(const std::function<void(ClusterState&)>& f);
  // As write, `f` also given how many writes came before (from 1 on); it returns whether it
  // changed the state, a write that changed nothing not counting.
  bool write_counted(const std::function<bool(ClusterState&, uint64_t)>& f);
  bool poisoned() const;

 private:
  mutable std::shared_mutex mutex_;
  ClusterState state_;
  bool poisoned_ = false;  // guarded by mutex_
  uint64_t writes_ = 1;    // guarded by mutex_
};

}  // namespace morvel::sql
