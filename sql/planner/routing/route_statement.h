// Statement routing: after a statement planned, which cluster nodes would serve the tables it
// reads and writes, judged against the node identity, membership and placement views of the
// database's cluster state. The outcome replaces the database's latest routing diagnostics;
// nothing about the statement's execution changes, and routing never fails it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/ast/statement.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner_catalog.h"
#include "sql/planner/routing/cluster_state.h"

namespace morvel::sql {

// The route class of a statement kind (0 reads, 1 writes, 2 CREATE TABLE, 3 DROP TABLE, 4 other
// definitions and PRAGMA; COPY TO reads and COPY FROM writes), or none for EXPLAIN, CREATE
// CONTINUOUS AGGREGATE and transaction control, which record the fallback.
std::optional<uint8_t> route_class(const ast::Statement& statement);

// A table reference of a plan resolved against the catalog view: the qualified name of the
// table it names ("default.default." + the name when the view holds none), its id when found,
// and the reference's two tags (route class, role).
struct ResolvedReference {
  std::string name;
  std::optional<uint32_t> table_id;
  uint8_t statement_class = 0;
  uint8_t role = 0;
};

// The table references of `plan` (subqueries included, "__literal__" left out), resolved by
// name through `catalog`: the cost follows the statement, not the size of the catalog.
std::vector<ResolvedReference> resolve_plan_references(const LogicalPlan& plan,
                                                       uint8_t statement_class,
                                                       const PlannerCatalog& catalog);

// The routing record of resolved references against the state's membership and placement
// views: targets and exclusions sorted and without duplicates, the reason and decision by the
// number of distinct worker nodes that would serve. `generation` is the catalog generation.
RoutingDiagnostics compute_routing(const std::vector<ResolvedReference>& references,
                                   const ClusterState& state, uint64_t generation,
                                   std::string plan_id);

// The record of a statement that cannot be routed (planning failed, or its kind has no route
// class): local_only, planning_input_unavailable, the identity's role.
RoutingDiagnostics fallback_routing(const ClusterState& state, uint64_t generation,
                                    std::string plan_id);

// Routes the statement at `statement_index` (from 0) of the SQL text being run, and replaces
// `cell`'s latest routing diagnostics (plan id "embedded.statement.<index>"). Call after the
// statement planned and before it runs, holding the catalog read lock (lock order: catalog,
// then cluster state). `planned`, when given, is the caller's plan of the statement over the
// same catalog view; without it the statement is planned again here. A poisoned cell records
// nothing; a planning failure records the fallback. Never fails; thread-safe (serialised by
// the cell's write lock).
void route_statement(ClusterStateCell& cell, const std::atomic<uint64_t>& catalog_generation,
                     const PlannerCatalog& catalog, const ast::Statement& statement,
                     uint64_t statement_index, const LogicalPlan* planned = nullptr);

// Where a kept statement's record was last written (the cell's write count after it, the
// catalog generation and the statement index), so that the same record is not computed again
// while nothing else wrote the cell. Read and written under the cell's lock.
struct RoutedMark {
  uint64_t writes = 0;
  uint64_t generation = 0;
  uint64_t statement_index = 0;
};

// route_statement of a statement with a route class whose plan's references were resolved
// before (resolve_plan_references over the catalog the statement runs against): the same
// record, without the catalog. With `mark` (kept with `references`), a record the cell still
// holds as the last write of the same references, generation and index is left as it is.
// Never fails; thread-safe.
void route_resolved(ClusterStateCell& cell, const std::atomic<uint64_t>& catalog_generation,
                    const std::vector<ResolvedReference>& references, uint64_t statement_index,
                    RoutedMark* mark = nullptr);

}  // namespace morvel::sql
