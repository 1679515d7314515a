// What the SQL entries of the database and of a transaction share: planning one statement
// against a catalog view (the committed catalog under its read lock, with an overlay), recording
// a statement's routing in the cluster state, and the conversions of the layers' errors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "embedded/database.h"
#include "embedded/embedded_error.h"
#include "embedded/statement_cache.h"
#include "sql/ast/statement.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/routing/route_statement.h"

namespace morvel {
class MemoryReadView;
}

namespace morvel::embedded {

// Plans `statement` over (committed catalog, `overlay`) with the catalog lock held for reading
// only while planning. A planner error as its SqlError; CatalogLockPoisoned.
EmbeddedResult<sql::LogicalPlan> plan_in_view(EmbeddedDatabase& db,
                                              const sql::ast::Statement& statement,
                                              const sql::CatalogOverlay& overlay);

// plan_in_view, then, under the same catalog read lock, records the routing of the planned
// statement `index` of the text being run ("embedded.statement.N") in the database's cluster
// state. Routing never fails the statement (a poisoned cluster-state lock records nothing).
EmbeddedResult<sql::LogicalPlan> plan_and_route(EmbeddedDatabase& db,
                                                const sql::ast::Statement& statement,
                                                const sql::CatalogOverlay& overlay, uint64_t index);

// Records the routing of `plan`, statement `index` of the text, which plan_in_view made over
// (committed catalog, `overlay`), under a catalog read lock of its own. CatalogLockPoisoned;
// routing itself never fails the statement.
EmbeddedResult<void> route_planned(EmbeddedDatabase& db, const sql::ast::Statement& statement,
                                   const sql::CatalogOverlay& overlay, uint64_t index,
                                   const sql::LogicalPlan& plan);

// The references of `plan`, planned over (committed catalog, an empty overlay), as routing
// resolves them, under a catalog read lock of its own; none when the statement has no route
// class. CatalogLockPoisoned.
EmbeddedResult<std::optional<std::vector<sql::ResolvedReference>>> resolve_references(
    EmbeddedDatabase& db, const sql::ast::Statement& statement, const sql::LogicalPlan& plan);

// The kept point read of `hit` through `txn`, with the statement's routing recorded; none when
// the read cannot answer it exactly (the caller runs the text). The caller holds the catalog's
// read lock and has checked the entry's epoch under it.
EmbeddedResult<std::optional<sql::ExecutionResult>> read_kept_point(EmbeddedDatabase& db,
                                                                    const StatementCache::Hit& hit,
                                                                    KvTransaction& txn);
// The same at the newest committed state of an in-memory store, read through `view`.
EmbeddedResult<std::optional<sql::ExecutionResult>> read_kept_point(EmbeddedDatabase& db,
                                                                    const StatementCache::Hit& hit,
                                                                    const MemoryReadView& view);

// A hit that runs without a plan of its own: kept INSERT rows or a kept UPDATE or DELETE plan.
inline bool runs_kept_statement(const StatementCache::Hit& hit) { return hit.row || hit.dml; }

// Empties the database's vector cache, taking its write lock only when there is something to
// drop: every write statement does this, and the cache is mostly empty already.
void drop_vector_cache(EmbeddedDatabase& db);
// That statement of `hit` in `context`: the INSERT's rows' values, or else its rows'
// expressions; the thread's copy of the UPDATE or DELETE plan.
Result<sql::ExecutionResult, sql::ExecutorError> run_kept_statement(
    EmbeddedDatabase& db, const StatementCache::Hit& hit, sql::TransactionContext& context);

}  // namespace morvel::embedded
