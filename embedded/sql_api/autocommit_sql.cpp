// SQL text in autocommit: the whole text in one key-value transaction and one catalog overlay,
// committed once; a lone PRAGMA, diagnostic call or sequence call through the autocommit
// dispatcher instead.
#include "core/kv/memory_read_view.h"
#include "embedded/database_state.h"
#include "embedded/owned_session/hnsw_session.h"
#include "embedded/sql_api/placeholders.h"
#include "embedded/sql_api/sql_execution.h"
#include "embedded/sql_api/statement_classes.h"
#include "embedded/statement_cache.h"
#include "sql/catalog/catalog_persistence.h"
#include "sql/executor/mod/autocommit.h"
#include "sql/executor/mod/dispatch.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/inspect/statement_shortcuts.h"
#include "sql/storage/catalog_index_state.h"
#include "sql/storage/range_changes.h"

namespace morvel::embedded {
namespace {

using Tag = sql::ast::StatementKind::Tag;

// Index id → table id over the committed catalog, for the journal's index entries.
EmbeddedResult<std::shared_ptr<const std::map<uint32_t, uint32_t>>> batch_index_tables(
    EmbeddedDatabase& db) {
  auto guard = MORVEL_TRY(read_catalog(db));
  return db.journal_index_tables(*guard);
}

// A PRAGMA that sets or reads a runtime setting; DESCRIBE and SHOW (PRAGMAs too) plan as Values
// rows, which run as a query in the transaction like any other.
bool goes_to_autocommit_dispatcher(const sql::ast::Statement& statement,
                                   const sql::LogicalPlan& plan) {
  return (statement.kind.tag() == Tag::Pragma && plan.as<sql::LogicalPlan::Values>() == nullptr) ||
         sql::plan_diagnostic_function(plan) || sql::sequence_call_of_plan(plan);
}

// What the indexes a statement took from the cache become unless they are published: put
// back as they were.
struct HnswGiveBack {
  sql::HnswStateMap& states;
  ~HnswGiveBack() {
    states.rollback(/*dirty_only=*/true);
    states.give_back();
  }
};

// One attempt at a text in autocommit; `commit_conflict` is set when it failed because its
// commit (or the catalog's name check at commit) met another transaction.
EmbeddedResult<std::vector<sql::ExecutionResult>> run_autocommit_text(
    EmbeddedDatabase& db, const std::vector<sql::ast::Statement>& statements,
    std::optional<sql::LogicalPlan> first_plan, bool& commit_conflict,
    const StatementCache::Kept* first_kept = nullptr,
    const StatementCache::Hit* first_hit = nullptr) {
  std::vector<sql::ExecutionResult> results;
  bool writing = false;
  bool row_changing = false;
  bool schema_changing = false;
  bool keeps_cache = true;
  for (const auto& s : statements) {
    writing = writing || is_write_statement(s);
    row_changing = row_changing || is_row_changing_statement(s);
    schema_changing = schema_changing || is_schema_changing_statement(s);
    keeps_cache = keeps_cache && keeps_hnsw_cache(s);
  }
  // Before the snapshot: a commit numbered up to the stamp is in it (a later one may be too,
  // which at worst refuses this text's commit for nothing and runs it again).
  const sql::CommitLedger::Hold held = db.state().commits.hold();
  const uint64_t stamp = held.stamp();
  KvTransaction txn = db.state().store.begin(writing ? TxnMode::ReadWrite : TxnMode::ReadOnly);
  // Only the keys the statements write are tracked, with their values before the first write,
  // so a batch's journal costs what the batch changes.
  std::optional<sql::SqlDataSnapshot> changes;
  if (row_changing) {
    auto index_tables = MORVEL_TRY(batch_index_tables(db));
    changes.emplace(
        sql::SqlDataSnapshot::sharing(to_bytes("local-default"), 1, std::move(index_tables)));
    changes->charge_to(db.state().store.memory());
  }
  sql::CatalogOverlay overlay;
  overlay.see_as_of(db.state().commits, stamp);
  // The statements share the database's cache of committed indexes: one state per index for
  // the whole text, taken from the cache and published back after the commit.
  sql::HnswStateMap hnsw_states(&db.state().hnsw_cache, committed_hnsw_loader(db));
  HnswGiveBack give_back_on_exit{hnsw_states};
  sql::TransactionContext context{txn,
                                  overlay,
                                  hnsw_states,
                                  writing,
                                  changes ? &*changes : nullptr,
                                  &db.state().sort_options,
                                  &db.state().copy_policy};
  results.reserve(statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    if (i == 0 && first_hit != nullptr) {
      sql::route_resolved(db.state().cluster_state, db.state().catalog_generation,
                          first_hit->kept->references, 0, &first_hit->kept->routed);
      auto run = run_kept_statement(db, *first_hit, context);
      if (!run) return unexpected(sql::SqlError::from_executor_error(std::move(run).error()));
      results.push_back(std::move(*run));
      continue;
    }
    sql::LogicalPlan plan;
    if (i == 0 && first_plan) {
      plan = std::move(*first_plan);
      if (first_kept != nullptr) {
        sql::route_resolved(db.state().cluster_state, db.state().catalog_generation,
                            first_kept->references, 0, &first_kept->routed);
      } else {
        MORVEL_TRY_VOID(route_planned(db, statements[0], overlay, 0, plan));
      }
    } else {
      plan = MORVEL_TRY(plan_and_route(db, statements[i], overlay, i));
    }
    auto run = sql::execute_plan_in_transaction(db.state().catalog, std::move(plan), context);
    if (!run) return unexpected(sql::SqlError::from_executor_error(std::move(run).error()));
    results.push_back(std::move(*run));
  }
  if (!writing) {
    // A read that met a concurrent commit took no effect either: it is retried as a write is.
    if (auto done = txn.commit(); !done) {
      commit_conflict = done.error().kind() == CoreError::Kind::TxnConflict;
      return unexpected(std::move(done).error());
    }
    return results;
  }
  {
    // Held from the commit's name check through the key-value commit and the merge, so no
    // other commit can take a name between the check and the merge.
    auto committed = MORVEL_TRY(write_catalog(db));
    const sql::CommitMarks marks =
        sql::CommitMarks::of(changes ? &*changes : nullptr, *committed, overlay);
    if (marks.meets_later_commit(db.state().commits, stamp)) {
      commit_conflict = true;
      return unexpected(EmbeddedError(CoreError::TxnConflict{}));
    }
    if (!overlay.empty()) {
      if (auto persisted = sql::persist_catalog_changes(txn, *committed, overlay); !persisted) {
        const auto* kv = persisted.error().get_if<sql::CatalogPersistenceError::Kv>();
        commit_conflict = kv != nullptr && kv->error.kind() == CoreError::Kind::TxnConflict;
        return unexpected(
            sql::SqlError::from_catalog_persistence_error(std::move(persisted).error()));
      }
    }
    if (changes) {
      // Its notes are freed as they go into the record, and the rest before the commit.
      MORVEL_TRY(sql::write_range_changes(std::move(*changes), txn));
      changes.reset();
    }
    // A search that loads an index meanwhile is ordered before or after this commit and the
    // reset, so the cache never keeps a state older than this commit.
    std::lock_guard publish(db.state().hnsw_publish);
    if (auto done = txn.commit(); !done) {
      commit_conflict = done.error().kind() == CoreError::Kind::TxnConflict;
      return unexpected(std::move(done).error());
    }
    db.apply_overlay(*committed, std::move(overlay));
    marks.record(db.state().commits);
    if (keeps_cache) {
      drop_vector_cache(db);
      hnsw_states.publish();
    } else {
      db.reset_vector_caches();
    }
  }
  if (schema_changing) db.invalidate_table_info_cache();
  return results;
}

// The text is one transaction of its own: when its commit meets another's, nothing of it
// took effect, so it runs again from the start over the newer data, a bounded number of times;
// the last conflict is the caller's. Attempts from `first_attempt` on; the first of them runs
// `first_plan` when given (planned over the catalog of that attempt).
EmbeddedResult<std::vector<sql::ExecutionResult>> run_with_retries(
    EmbeddedDatabase& db, const std::vector<sql::ast::Statement>& statements,
    std::optional<sql::LogicalPlan> first_plan, int first_attempt) {
  for (int attempt = first_attempt;; ++attempt) {
    bool commit_conflict = false;
    auto run = run_autocommit_text(db, statements, std::move(first_plan), commit_conflict);
    first_plan.reset();
    if (run || !commit_conflict || attempt == EmbeddedDatabase::kAutocommitAttempts) return run;
  }
}

// Where a lone statement's plan may be kept: its cache key and the literals' places.
struct CacheFill {
  const std::string& key;
  std::string_view text;
  std::span<const size_t> literal_at;
  std::span<const std::string> literals;
};

// Parses and runs `text`; with `fill`, a lone statement whose plan qualifies is kept.
EmbeddedResult<std::vector<sql::ExecutionResult>> parse_and_run(EmbeddedDatabase& db,
                                                                std::string_view text,
                                                                const CacheFill* fill) {
  DatabaseState& state = db.state();
  auto parsed = sql::parse_sql(text);
  if (!parsed) return unexpected(sql::SqlError::from_parser_error(std::move(parsed).error()));
  std::vector<sql::ast::Statement> statements = std::move(*parsed);
  std::vector<sql::ExecutionResult> results;
  if (statements.empty()) return results;

  // A lone statement is planned once: the plan that decides its dispatcher is the one it runs
  // with, as the first statement of a text is planned over an empty overlay either way.
  std::optional<sql::LogicalPlan> first_plan;
  if (statements.size() == 1) {
    const uint64_t epoch = state.statement_cache.epoch();
    sql::CatalogOverlay empty;
    sql::LogicalPlan plan = MORVEL_TRY(plan_in_view(db, statements[0], empty));
    if (goes_to_autocommit_dispatcher(statements[0], plan)) {
      // A setting may change what later statements plan to.
      if (statements[0].kind.tag() == Tag::Pragma) state.statement_cache.invalidate();
      auto run =
          sql::execute_plan_autocommit(state.store, std::move(plan),
                                       sql::AutoCommitHnsw{&state.hnsw_cache, &state.hnsw_publish});
      if (!run) return unexpected(sql::SqlError::from_executor_error(std::move(run).error()));
      results.push_back(std::move(*run));
      return results;
    }
    if (fill != nullptr) {
      auto slots = plan_reuse_slots(plan, fill->text, fill->literal_at, fill->literals);
      if (slots) {
        auto references = MORVEL_TRY(resolve_references(db, statements[0], plan));
        if (references) {
          auto kept = std::make_shared<StatementCache::Kept>(
              StatementCache::Kept{std::move(statements), std::move(*references), {}});
          StatementCache::Entry entry{kept,    plan,   std::move(*slots), nullptr, nullptr,
                                      nullptr, nullptr};
          {
            auto catalog = MORVEL_TRY(read_catalog(db));
            find_point_read(entry, *catalog, sql::CatalogOverlay{});
            find_knn_read(entry, *catalog, sql::CatalogOverlay{});
          }
          find_kept_row(entry);
          state.statement_cache.insert(fill->key, std::move(entry), epoch,
                                       kept_text_bytes(text, fill->literals));
          return run_with_retries(db, kept->statements, std::move(plan), 1);
        }
      }
    }
    first_plan.emplace(std::move(plan));
  }
  return run_with_retries(db, statements, std::move(first_plan), 1);
}

// A kept point read in a read-only transaction of its own, with the committed catalog held so
// that the entry's epoch is checked against the data the transaction sees; none when the
// general path must run the text (the catalog changed, or the read cannot answer it exactly).
EmbeddedResult<std::optional<sql::ExecutionResult>> run_kept_point_read(
    EmbeddedDatabase& db, const StatementCache::Hit& hit) {
  using Out = std::optional<sql::ExecutionResult>;
  DatabaseState& state = db.state();
  auto catalog = MORVEL_TRY(read_catalog(db));
  if (state.statement_cache.epoch() != hit.epoch) return Out();
  if (state.memory_kv != nullptr) {
    // In memory the read needs no transaction: the newest committed state under one lock.
    const MemoryReadView view(*state.memory_kv);
    return read_kept_point(db, hit, view);
  }
  KvTransaction txn = state.store.begin(TxnMode::ReadOnly);
  std::optional<sql::ExecutionResult> read = MORVEL_TRY(read_kept_point(db, hit, txn));
  if (!read) return Out();
  MORVEL_TRY_VOID(txn.commit());
  return read;
}

// A kept nearest-neighbour read in a read-only transaction of its own, as run_kept_point_read
// runs a point read; none when the general path must run the text (the catalog changed, or the
// index road gives way to the scan road).
EmbeddedResult<std::optional<sql::ExecutionResult>> run_kept_knn_read(
    EmbeddedDatabase& db, const StatementCache::Hit& hit) {
  using Out = std::optional<sql::ExecutionResult>;
  DatabaseState& state = db.state();
  auto catalog = MORVEL_TRY(read_catalog(db));
  if (state.statement_cache.epoch() != hit.epoch) return Out();
  KvTransaction txn = state.store.begin(TxnMode::ReadOnly);
  sql::HnswStateMap hnsw_states(&state.hnsw_cache, committed_hnsw_loader(db));
  HnswGiveBack give_back_on_exit{hnsw_states};
  auto run = sql::run_kept_knn(hit.knn->read, hit.knn_vector, txn, hnsw_states);
  if (run && !*run) return Out();
  sql::route_resolved(state.cluster_state, state.catalog_generation, hit.kept->references, 0,
                      &hit.kept->routed);
  if (!run) return unexpected(sql::SqlError::from_executor_error(std::move(run).error()));
  MORVEL_TRY_VOID(txn.commit());
  return Out(sql::ExecutionResult(sql::ExecutionResult::Query{std::move(**run)}));
}

EmbeddedResult<sql::ExecutionResult> last_result(std::vector<sql::ExecutionResult> results) {
  if (results.empty()) return sql::ExecutionResult(sql::ExecutionResult::Success{});
  return std::move(results.back());
}

// Runs a hit of the statement cache. `text` gives the spliced text, which only the retries
// after a commit conflict and a point read handed back to the general path parse.
template <class Text>
EmbeddedResult<sql::ExecutionResult> run_kept(EmbeddedDatabase& db, StatementCache::Hit& hit,
                                              const Text& text) {
  if (hit.point || hit.knn) {
    std::optional<sql::ExecutionResult> read;
    if (hit.point) {
      read = MORVEL_TRY(run_kept_point_read(db, hit));
    } else {
      read = MORVEL_TRY(run_kept_knn_read(db, hit));
    }
    if (read) return std::move(*read);
    return last_result(MORVEL_TRY(parse_and_run(db, text(), nullptr)));
  }
  bool commit_conflict = false;
  auto run = runs_kept_statement(hit)
                 ? run_autocommit_text(db, hit.kept->statements, std::nullopt, commit_conflict,
                                       hit.kept.get(), &hit)
                 : run_autocommit_text(db, hit.kept->statements, std::move(hit.plan),
                                       commit_conflict, hit.kept.get());
  if (!run && commit_conflict) {
    // The kept statement holds the first text's literals: the later attempts parse this one.
    auto parsed = sql::parse_sql(text());
    if (!parsed) return unexpected(sql::SqlError::from_parser_error(std::move(parsed).error()));
    run = run_with_retries(db, *parsed, std::nullopt, 2);
  }
  return last_result(MORVEL_TRY(std::move(run)));
}

}  // namespace

EmbeddedResult<std::vector<sql::ExecutionResult>> EmbeddedDatabase::execute_sql_batch(
    std::string_view text) {
  return parse_and_run(*this, text, nullptr);
}

EmbeddedResult<sql::ExecutionResult> EmbeddedDatabase::execute_spliced_sql(
    std::string_view sql_template, std::string_view spliced, std::span<const size_t> literal_at,
    std::span<const std::string> literals) {
  const std::optional<std::string> key = statement_cache_key(sql_template, literals);
  std::vector<sql::ExecutionResult> results;
  if (!key) {
    results = MORVEL_TRY(parse_and_run(*this, spliced, nullptr));
  } else if (auto hit = state_->statement_cache.find(*key, literals, /*point_reads=*/true,
                                                     /*count_miss=*/true, {}, /*rows=*/true,
                                                     /*knn_reads=*/true)) {
    return run_kept(*this, *hit, [&] { return std::string(spliced); });
  } else {
    const CacheFill fill{*key, spliced, literal_at, literals};
    results = MORVEL_TRY(parse_and_run(*this, spliced, &fill));
  }
  return last_result(std::move(results));
}

std::optional<EmbeddedResult<sql::ExecutionResult>> EmbeddedDatabase::execute_kept_sql(
    std::string_view sql_template, std::span<const ParamValue> params,
    std::span<const std::vector<double>> vectors) {
  thread_local std::string key;
  if (!statement_cache_key_into(key, sql_template, params, vectors)) return std::nullopt;
  StatementCache::Hit hit;
  if (!state_->statement_cache.find_into(hit, key, params, /*point_reads=*/true,
                                         /*count_miss=*/false, vectors, /*rows=*/true,
                                         /*knn_reads=*/true, /*dml_plans=*/true)) {
    return std::nullopt;
  }
  // A kept template was spliced with as many literals before: this splice succeeds.
  return run_kept(*this, hit, [&] {
    auto spliced = splice_placeholder_literals_at(
        sql_template, literals_with_vectors(param_literals(params), vectors));
    return spliced ? std::move(spliced->text) : std::string();
  });
}

std::optional<EmbeddedResult<sql::ExecutionResult>> EmbeddedDatabase::execute_kept_sql(
    std::string_view sql_template, std::span<const std::string> literals,
    std::span<const std::vector<double>> vectors) {
  return execute_kept_sql(sql_template, literal_params(literals), vectors);
}

EmbeddedResult<sql::ExecutionResult> EmbeddedDatabase::execute_sql(std::string_view text) {
  std::vector<sql::ExecutionResult> results = MORVEL_TRY(execute_sql_batch(text));
  if (results.empty()) return sql::ExecutionResult(sql::ExecutionResult::Success{});
  return std::move(results.back());
}

}  // namespace morvel::embedded
