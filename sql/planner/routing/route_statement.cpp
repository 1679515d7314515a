/*
 * Computes which cluster nodes would serve a statement's tables and stores the result as the
 * latest routing record. Table references are pulled from a plan and resolved to qualified names
 * and ids, then matched against placements, whose targets are in turn matched against members.
 * route_statement does all of this, planning first if it was given no plan, and falls back to a
 * plain local record when there is nothing to route. route_resolved starts from references
 * resolved earlier and can skip the work when its mark shows the stored record still stands. Both
 * work inside the cell's write lock, so the views read and the record written belong together.
 */
#include "sql/planner/routing/route_statement.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "common/overload.h"
#include "sql/planner/inspect/plan_references.h"
#include "sql/planner/planner.h"

namespace morvel::sql {
namespace {

// Must be spelled exactly like a placement's table_ref, as compute_routing compares the two as
// strings.
std::string qualified(const TableMetadata& t) {
  return t.catalog_name + "." + t.namespace_name + "." + t.name;
}

// Keeps first-seen order. The linear search suits the short lists here.
template <class T>
void add_distinct(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

// The generic lambda at the end takes any kind without its own overload, so a newly added
// statement kind gets no class, and with it the fallback record, until it is listed.
std::optional<uint8_t> route_class(const ast::Statement& statement) {
  using K = ast::StatementKind;
  using Out = std::optional<uint8_t>;
  return std::visit(Overload{
                        [](const ast::Select&) -> Out { return 0; },
                        [](const ast::Values&) -> Out { return 0; },
                        [](const ast::Insert&) -> Out { return 1; },
                        [](const ast::Update&) -> Out { return 1; },
                        [](const ast::Delete&) -> Out { return 1; },
                        [](const ast::Merge&) -> Out { return 1; },
                        [](const ast::CreateTable&) -> Out { return 2; },
                        [](const ast::DropTable&) -> Out { return 3; },
                        [](const ast::CreateView&) -> Out { return 4; },
                        [](const ast::DropView&) -> Out { return 4; },
                        [](const ast::AlterTable&) -> Out { return 4; },
                        [](const ast::Truncate&) -> Out { return 4; },
                        [](const ast::CreateIndex&) -> Out { return 4; },
                        [](const ast::DropIndex&) -> Out { return 4; },
                        [](const ast::CreateSequence&) -> Out { return 4; },
                        [](const ast::AlterSequence&) -> Out { return 4; },
                        [](const ast::DropSequence&) -> Out { return 4; },
                        [](const K::Pragma&) -> Out { return 4; },
                        [](const ast::CopyStatement& c) -> Out {
                          return c.direction == ast::CopyDirection::To ? 0 : 1;
                        },
                        [](const auto&) -> Out { return std::nullopt; },
                    },
                    statement.kind.value);
}

// Gives one entry per collected reference, in the same order and with repeats kept;
// compute_routing removes them.
std::vector<ResolvedReference> resolve_plan_references(const LogicalPlan& plan,
                                                       uint8_t statement_class,
                                                       const PlannerCatalog& catalog) {
  std::vector<RouteDiagnostic> diagnostics;
  std::vector<TableReference> references;
  collect_plan_references(plan, statement_class, 1, diagnostics, references);
  std::vector<ResolvedReference> out;
  out.reserve(references.size());
  for (const TableReference& r : references) {
    ResolvedReference resolved;
    resolved.statement_class = r.statement_class;
    resolved.role = r.role;
    if (const TableMetadata* t = catalog.find_table(r.table)) {
      resolved.name = qualified(*t);
      resolved.table_id = t->table_id;
    } else {
      // table_id stays empty here, which is how compute_routing recognises an unknown table and
      // reports it as having no placement.
      resolved.name = "default.default." + r.table;
    }
    out.push_back(std::move(resolved));
  }
  return out;
}

// Each distinct reference either adds a reason or contributes at least one target. The final
// reason is then chosen from the number of distinct nodes and the reasons collected.
RoutingDiagnostics compute_routing(const std::vector<ResolvedReference>& references,
                                   const ClusterState& state, uint64_t generation,
                                   std::string plan_id) {
  RoutingDiagnostics out;
  out.plan_id = std::move(plan_id);
  // The newest of the three inputs: placement epoch 3, membership epoch 5 and generation 4 give 5.
  out.update_epoch =
      std::max({state.placement.update_epoch, state.membership.update_epoch, generation});

  // Each (name, tags) once, in name order then tag order.
  std::set<std::tuple<std::string, uint8_t, uint8_t>> seen;
  std::vector<const ResolvedReference*> entries;
  for (const ResolvedReference& r : references) {
    if (seen.emplace(r.name, r.statement_class, r.role).second) entries.push_back(&r);
  }
  // out.roles is never sorted and keeps the order of discovery, so this sort is what makes it
  // independent of the order in which the plan names its tables. The entries point into
  // `references`, which stays unchanged throughout.
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::tie(a->name, a->statement_class, a->role) <
           std::tie(b->name, b->statement_class, b->role);
  });

  std::vector<RouteReason> reasons;
  for (const ResolvedReference* entry : entries) {
    const std::string& name = entry->name;
    if (!entry->table_id) {
      add_distinct(reasons, RouteReason::PlacementAbsent);
      continue;
    }
    const uint32_t id = *entry->table_id;
    // Name and id must both match, so a placement recorded for another table of the same name is
    // not used. The first active match wins.
    const TablePlacement* active = nullptr;
    for (const TablePlacement& p : state.placement.placements) {
      if (p.table_ref == name && p.table_id == id &&
          p.lifecycle_state == PlacementLifecycle::Active) {
        active = &p;
        break;
      }
    }
    if (active == nullptr) {
      // Any placement of this name makes the table stale rather than absent, even an active one
      // with a different id. With table id 7 and an active placement for id 5, the targets of that
      // placement are listed as PlacementStale and the reason is PlacementStale.
      bool any = false;
      for (const TablePlacement& p : state.placement.placements) {
        if (p.table_ref != name) continue;
        any = true;
        for (const RouteTarget& t : p.targets) {
          if (t.table_ref == name) {
            add_distinct(out.excluded_targets,
                         ExcludedTarget{t, TargetExclusionReason::PlacementStale});
          }
        }
      }
      add_distinct(reasons, any ? RouteReason::PlacementStale : RouteReason::PlacementAbsent);
      continue;
    }
    bool eligible = false;
    for (const RouteTarget& t : active->targets) {
      // A target naming another table or id is passed over without being listed as excluded.
      if (t.table_ref != name || t.table_id != id) continue;
      const ClusterMember* member = nullptr;
      for (const ClusterMember& m : state.membership.members) {
        if (m.node_id == t.node_id) {
          member = &m;
          break;
        }
      }
      if (member == nullptr) {
        add_distinct(out.excluded_targets, ExcludedTarget{t, TargetExclusionReason::MemberUnknown});
        continue;
      }
      // Recorded before the checks below, so roles also covers known members that end up excluded.
      // An unknown member has no role to add.
      add_distinct(out.roles, member->role);
      // State is tested before role, so an inactive gateway is reported as MemberInactive, not
      // RoleNotWorker.
      if (member->derived_state != MemberState::Active) {
        add_distinct(out.excluded_targets,
                     ExcludedTarget{t, TargetExclusionReason::MemberInactive});
      } else if (member->role == NodeRole::Gateway) {
        add_distinct(out.excluded_targets, ExcludedTarget{t, TargetExclusionReason::RoleNotWorker});
      } else {
        add_distinct(out.targets, t);
        // Set even if the target was already listed. A table both read and written has two entries
        // with the same targets, and the second must not count as ineligible.
        eligible = true;
      }
    }
    if (!eligible) add_distinct(reasons, RouteReason::PlacementTargetIneligible);
  }
  std::sort(out.targets.begin(), out.targets.end());
  std::sort(out.excluded_targets.begin(), out.excluded_targets.end());
  // Counts nodes, not targets: two tables served by the same node give two targets but k = 1.
  std::set<std::string_view> nodes;
  for (const RouteTarget& t : out.targets) nodes.insert(t.node_id);
  const size_t k = nodes.size();

  const auto holds = [&](RouteReason r) {
    return std::find(reasons.begin(), reasons.end(), r) != reasons.end();
  };
  // The order of these tests is the precedence. Two or more nodes win over any problem with single
  // tables; after that ineligible beats stale, and stale beats absent. One table on node n1 plus
  // one unplaced table gives k = 1 and MixedPlacementFallback; the unplaced table alone gives
  // PlacementAbsent.
  if (k >= 2) {
    out.reason = RouteReason::FutureDistributedExecutionRequired;
  } else if (holds(RouteReason::PlacementTargetIneligible)) {
    out.reason = RouteReason::PlacementTargetIneligible;
  } else if (holds(RouteReason::PlacementStale)) {
    out.reason = RouteReason::PlacementStale;
  } else if (holds(RouteReason::PlacementAbsent)) {
    out.reason = k == 1 ? RouteReason::MixedPlacementFallback : RouteReason::PlacementAbsent;
  } else {
    // With no reasons collected, k is 0 only when there were no references at all, as for a SELECT
    // that reads no table.
    out.reason = k == 0 ? RouteReason::PlanningInputUnavailable : RouteReason::SingleResolvedTarget;
  }
  out.decision =
      k >= 2 ? RouteDecision::FutureDistributedExecutionRequired : RouteDecision::LocalOnly;
  return out;
}

RoutingDiagnostics fallback_routing(const ClusterState& state, uint64_t generation,
                                    std::string plan_id) {
  RoutingDiagnostics out;
  // Uses the identity's epoch, where compute_routing uses those of the placement and membership
  // views.
  out.update_epoch = std::max(state.identity.update_epoch, generation);
  out.decision = RouteDecision::LocalOnly;
  out.reason = RouteReason::PlanningInputUnavailable;
  out.plan_id = std::move(plan_id);
  out.roles = {state.identity.role};
  return out;
}

void route_statement(ClusterStateCell& cell, const std::atomic<uint64_t>& catalog_generation,
                     const PlannerCatalog& catalog, const ast::Statement& statement,
                     uint64_t statement_index, const LogicalPlan* planned) {
  (void)cell.write([&](ClusterState& state) {
    // Loaded under the cell's lock, so the generation belongs to the same step as the views and
    // the record.
    const uint64_t g = catalog_generation.load(std::memory_order_acquire);
    std::string plan_id = "embedded.statement." + std::to_string(statement_index);
    const std::optional<uint8_t> klass = route_class(statement);
    std::optional<LogicalPlan> own;
    // Planning happens only for a kind with a route class; the others go straight to the fallback.
    // `own` holds the new plan so that the pointer below stays valid until the references are
    // resolved.
    if (planned == nullptr && klass) {
      const Planner planner(catalog);
      if (auto plan = plan_statement(planner, statement)) own = std::move(*plan);
    }
    const LogicalPlan* plan = planned != nullptr ? planned : own ? &*own : nullptr;
    if (!klass || plan == nullptr) {
      state.latest_routing = fallback_routing(state, g, std::move(plan_id));
      return;
    }
    const std::vector<ResolvedReference> references =
        resolve_plan_references(*plan, *klass, catalog);
    state.latest_routing = compute_routing(references, state, g, std::move(plan_id));
  });
}

// The references themselves are not compared with the mark, so a mark must stay with one list of
// references and one cell.
void route_resolved(ClusterStateCell& cell, const std::atomic<uint64_t>& catalog_generation,
                    const std::vector<ResolvedReference>& references, uint64_t statement_index,
                    RoutedMark* mark) {
  // The arguments reached through one pointer: a lambda of one capture fits std::function's
  // own buffer, so a statement's routing allocates nothing when the record stands.
  const struct {
    const std::atomic<uint64_t>& catalog_generation;
    const std::vector<ResolvedReference>& references;
    uint64_t statement_index;
    RoutedMark* mark;
  } args{catalog_generation, references, statement_index, mark};
  const auto* a = &args;
  (void)cell.write_counted([a](ClusterState& state, uint64_t writes) {
    const uint64_t g = a->catalog_generation.load(std::memory_order_acquire);
    // A fresh mark has writes 0 while the cell counts from 1, so the first call computes. Say the
    // count is 1: the mark becomes 2 and the cell moves to 2. A repeat call sees 2 in both and
    // returns early, leaving the count at 2. Any other counted write, such as a new placement view
    // or another statement's routing, moves it to 3 and forces a new computation.
    if (a->mark != nullptr && a->mark->writes == writes && a->mark->generation == g &&
        a->mark->statement_index == a->statement_index) {
      return false;  // the record in the cell is this one's
    }
    state.latest_routing = compute_routing(
        a->references, state, g, "embedded.statement." + std::to_string(a->statement_index));
    // writes + 1 is the count the cell will hold once this callback returns true, so the two lines
    // belong together. It is set after the record is stored, so a throw during the computation
    // leaves the old mark.
    if (a->mark != nullptr) *a->mark = RoutedMark{writes + 1, g, a->statement_index};
    return true;
  });
}

}  // namespace morvel::sql
