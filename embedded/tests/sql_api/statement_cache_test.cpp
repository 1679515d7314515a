// The statement cache: a kept plan filled with other literals is the plan the spliced text
// plans to, spans and all; statements run through the cache give the results and errors of
// the uncached path; catalog changes drop what was kept.
#include "embedded/statement_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "common/debug_writer.h"
#include "common/testing/temp_dir.h"
#include "core/kv/change_journal.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "embedded/sql_api/placeholders.h"
#include "embedded/sql_api/sql_execution.h"
#include "embedded/tests/sql_api/committed_indexes.h"
#include "sql/executor/dml/kept_targets.h"
#include "sql/executor/evaluator/evaluator.h"
#include "sql/executor/select/index_probe.h"
#include "sql/parse/parse_sql.h"
#include "sql/values/sql_value_text.h"

namespace morvel::embedded {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, k BIGINT, v DOUBLE, s TEXT, d DATE, "
    "n SMALLINT NOT NULL DEFAULT 0, e VECTOR(2))";

std::shared_ptr<EmbeddedDatabase> make_db() {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  EXPECT_TRUE(db->execute_sql(kSchema));
  EXPECT_TRUE(db->execute_sql("CREATE INDEX t_k ON t (k)"));
  EXPECT_TRUE(db->execute_sql("CREATE INDEX t_e ON t (e) USING HNSW"));
  EXPECT_TRUE(db->execute_sql(
      "INSERT INTO t (id, k, v, s, d, n, e) VALUES (1, 10, 1.5, 'a', "
      "DATE '2024-01-02', 1, [1.0, 0.5]), (2, -20, -2.5, 'it''s', NULL, 2, "
      "[-3.0, 2.0]), (3, 3000000000, 0.0, '', DATE '1999-12-31', 3, [0.25, -8.0])"));
  return db;
}

// A plan's text with its spans written as "_".
std::string spanless_text(const sql::LogicalPlan& plan) {
  return write_debug_string([&](DebugWriter& w) { write_debug(w, plan); }, DebugForm::Compact,
                            /*span_placeholder=*/true);
}

// A plan's full text, spans included (or written as "_"), or the error's text.
std::string plan_text(EmbeddedDatabase& db, std::string_view text, bool spans = true) {
  auto parsed = sql::parse_sql(text);
  if (!parsed) return "parse error: " + sql::SqlError::from_parser_error(parsed.error()).message();
  if (parsed->size() != 1) return "statements: " + std::to_string(parsed->size());
  sql::CatalogOverlay empty;
  auto plan = plan_in_view(db, parsed->front(), empty);
  if (!plan) return "plan error: " + plan.error().message();
  return spans ? sql::logical_plan_debug_text(*plan) : spanless_text(*plan);
}

// An UPDATE's or DELETE's plan as spanless_text gives it, except that each assignment whose value
// is a literal (or a minus over one) has that literal's text left out and the value it
// evaluates to written after the plan; an assignment of the thread's kept plan that took its
// bound value (its literal's text then unwritten) gives that value. Plans filled by literals and
// by bound values, and the plan of the spliced text, compare equal through it.
std::string dml_text(const sql::LogicalPlan& plan) {
  const auto* original = plan.as<sql::LogicalPlan::Update>();
  if (original == nullptr) return spanless_text(plan);
  sql::LogicalPlan copy = plan;
  auto& assignments = copy.as<sql::LogicalPlan::Update>()->assignments;
  std::string values;
  for (size_t i = 0; i < assignments.size(); ++i) {
    sql::TypedExpr* literal = &assignments[i].value;
    if (auto* u = literal->as<sql::TypedExprKind::UnaryOp>()) literal = u->operand.get();
    auto* node = literal->as<sql::TypedExprKind::Literal>();
    if (node == nullptr) continue;
    node->literal.text.clear();
    const sql::SqlValue* bound = sql::kept_assigned_value(sql::thread_kept_state(), *original, i);
    auto v = bound ? Result<sql::SqlValue, sql::ExecutorError>(*bound)
                   : sql::evaluate_expr(original->assignments[i].value, sql::RowContext{});
    values += " | " + (v ? write_debug_string([&](DebugWriter& w) { write_debug(w, *v); },
                                              DebugForm::Compact)
                         : "error: " + v.error().message());
    if (const double* d = v ? v->get_if<sql::SqlValueKind::Double>() : nullptr) {
      values += " bits " + std::to_string(std::bit_cast<uint64_t>(*d));
    }
  }
  return spanless_text(copy) + values;
}

// The same for the plan of `text` (or the error's text).
std::string dml_text(EmbeddedDatabase& db, std::string_view text) {
  auto parsed = sql::parse_sql(text);
  if (!parsed || parsed->size() != 1) return plan_text(db, text, false);
  sql::CatalogOverlay empty;
  auto plan = plan_in_view(db, parsed->front(), empty);
  if (!plan) return plan_text(db, text, false);
  return dml_text(*plan);
}

// The literals with each vector taken out as numbers, as the binder gives a vector parameter:
// its literal left empty, its elements read from the text. `vectors` stays empty without one.
std::vector<std::string> vectors_as_numbers(std::span<const std::string> literals,
                                            std::vector<std::vector<double>>& vectors) {
  std::vector<std::string> blank(literals.begin(), literals.end());
  vectors.clear();
  for (size_t k = 0; k < literals.size(); ++k) {
    if (literals[k].empty() || literals[k].front() != '[') continue;
    vectors.resize(literals.size());
    const std::string_view lit(literals[k]);
    for (size_t at = 1; at < lit.size();) {
      const size_t end = std::min(lit.find(',', at), lit.size() - 1);
      double v = 0;
      std::from_chars(lit.data() + at, lit.data() + end, v);
      vectors[k].push_back(v);
      at = end + 2;
    }
    blank[k].clear();
  }
  return blank;
}

// A literal as the binder binds the value it is the literal of: an integer, a double or a string
// whose literal it is exactly; anything else as its literal.
ParamValue bound_of_literal(const std::string& lit) {
  const char* const end = lit.data() + lit.size();
  if (int64_t i = 0; !lit.empty()) {
    const auto [p, ec] = std::from_chars(lit.data(), end, i);
    if (ec == std::errc() && p == end && std::to_string(i) == lit) return ParamValue::of_integer(i);
  }
  if (double d = 0; lit.find('.') != std::string::npos) {
    const auto [p, ec] = std::from_chars(lit.data(), end, d);
    if (ec == std::errc() && p == end && std::isfinite(d) && format_float_literal(d) == lit) {
      return ParamValue::of_double(d);
    }
  }
  if (lit.size() >= 2 && lit.front() == '\'' && lit.back() == '\'') {
    std::string text;
    for (size_t i = 1; i + 1 < lit.size(); ++i) {
      text.push_back(lit[i]);
      if (lit[i] == '\'') ++i;
    }
    if (quote_sql_text(text) == lit) return ParamValue::of_text(std::move(text));
  }
  return ParamValue::literal(lit);
}

std::vector<ParamValue> bound_of_literals(std::span<const std::string> literals) {
  std::vector<ParamValue> out;
  for (const std::string& lit : literals) out.push_back(bound_of_literal(lit));
  return out;
}

template <class T>
std::string outcome_text(const EmbeddedResult<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

std::string result_text(const EmbeddedResult<sql::ExecutionResult>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->as<sql::ExecutionResult::Success>()) return "success";
  if (const auto* n = r->as<sql::ExecutionResult::RowsAffected>()) {
    return "rows " + std::to_string(n->count);
  }
  const auto& set = r->as<sql::ExecutionResult::Query>()->result;
  std::string out;
  for (const auto& c : set.columns) out += c.name + "|";
  for (const auto& row : set.rows) {
    out += "\n";
    for (const auto& v : row) out += debug_text(v) + "|";
  }
  return out;
}

// A vector, mostly of the column's dimension: short decimals, or any finite double.
std::string random_vector_literal(std::mt19937_64& rng) {
  std::string out = "[";
  const size_t n = rng() % 4 == 0 ? 1 + rng() % 3 : 2;
  for (size_t j = 0; j < n; ++j) {
    double v = static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) / 8;
    if (rng() % 2 == 0) {
      do {
        v = std::bit_cast<double>(rng());
      } while (!std::isfinite(v));
    }
    out += (j > 0 ? ", " : "") + format_float_literal(v);
  }
  return out + "]";
}

// Literals as the binder renders them, of every parameter kind and with the texts that could
// change a parse: signs, points, 32/64-bit edges, quotes, comment and placeholder characters,
// unicode, NUL-free control bytes, keywords.
std::string random_literal(std::mt19937_64& rng) {
  static const char* const kFixed[] = {"NULL",
                                       "TRUE",
                                       "FALSE",
                                       "0",
                                       "-0",
                                       "2147483647",
                                       "2147483648",
                                       "-2147483648",
                                       "-2147483649",
                                       "9223372036854775807",
                                       "-9223372036854775808",
                                       "0.0",
                                       "-0.0",
                                       "1.5",
                                       "1000000000000000000000.0",
                                       "0.00000015",
                                       "'a'",
                                       "''",
                                       "'it''s'",
                                       "''''",
                                       "'?'",
                                       "'--'",
                                       "'/*'",
                                       "'\\'",
                                       "'é'",
                                       "'日本'",
                                       "'2024-01-02'",
                                       "'2024-13-45'",
                                       "'x y'",
                                       "'\t'",
                                       "DECIMAL '1.50'",
                                       "[1.0, 2.5]",
                                       "'NULL'",
                                       "'1'",
                                       "7",
                                       "77",
                                       "-7",
                                       "-77"};
  std::uniform_int_distribution<size_t> pick(0, std::size(kFixed) + 4);
  const size_t i = pick(rng);
  if (i < std::size(kFixed)) return kFixed[i];
  if (i > std::size(kFixed) + 2) return random_vector_literal(rng);
  std::uniform_int_distribution<int64_t> small(-40, 40);
  if (i == std::size(kFixed)) return std::to_string(small(rng));
  if (i == std::size(kFixed) + 1)
    return std::to_string(small(rng)) + "." + std::to_string(rng() % 100);
  std::string s = "'";
  for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
    const char c = "ab'?-"[rng() % 5];
    s.push_back(c);
    if (c == '\'') s.push_back(c);
  }
  s.push_back('\'');
  return s;
}

// Templates over t: the reusable shapes, and shapes where a parameter changes the parse or
// the plan, which must be refused or stay exact.
const char* const kTemplates[] = {
    "SELECT k, v, s FROM t WHERE id = ?",
    "SELECT * FROM t WHERE k = ? AND s <> ?",
    "SELECT id FROM t WHERE id BETWEEN ? AND ? OR s IN (?, ?)",
    "SELECT id FROM t WHERE ? < id",
    "SELECT id, ? FROM t WHERE s IS NOT NULL AND id >= ?",
    "SELECT ?, ?",
    "SELECT id FROM t WHERE d = ?",
    "SELECT id FROM t WHERE n = ?",
    "SELECT id FROM t WHERE id = -?",
    "SELECT id FROM t WHERE id = 1 - ?",
    "SELECT id FROM t WHERE id = ?+1",
    "SELECT id FROM t WHERE id = ?::INTEGER",
    "SELECT id FROM t WHERE d = DATE ?",
    "SELECT id FROM t LIMIT ?",
    "SELECT id FROM t WHERE s LIKE ?",
    "SELECT 1 ?",
    "SELECT id FROM t WHERE id = ? -- ?\n",
    "INSERT INTO t (id, k, v, s) VALUES (?, ?, ?, ?)",
    "INSERT INTO t (id, n) VALUES (?, ?)",
    "INSERT INTO t (id, d) VALUES (?, ?)",
    "UPDATE t SET v = ?, s = ? WHERE id = ?",
    "UPDATE t SET n = ? WHERE k = ?",
    "UPDATE t SET k = -?, d = ?, n = ?, v = -? WHERE id = ?",
    "DELETE FROM t WHERE id = ? OR k = ?",
    "INSERT INTO t (id, k, v, s) VALUES (?, ?, ?, ?), (?, ?, ?, ?), (?, ?, ?, ?)",
    "SELECT id, ?\nFROM t\nWHERE k = ? AND s <> ?\n  OR id IN (?, ?) AND v >= ?",
    "SELECT id FROM t ORDER BY vector_distance(e, ?, 'cosine') LIMIT 2",
    "SELECT id, s FROM t WHERE k <> ? ORDER BY vector_similarity(e, ?, 'inner') DESC LIMIT 2",
    "SELECT id, ? FROM t\nORDER BY VECTOR_DISTANCE(e, ?, 'l2') LIMIT 5",
};

size_t placeholder_count(std::string_view sql) {
  return splice_placeholder_literals_at(sql, {}).error();
}

// The property: for every template and literals of every kind, a plan kept from one text and
// filled with the literals of another text of the same key (their lengths differing, so the
// spans after them move) is exactly the plan of that text;
// and no kept plan stands for a text that fails to plan.
TEST(StatementCache, filled_plan_equals_the_plan_of_the_spliced_text) {
  auto db = make_db();
  std::mt19937_64 rng(74);
  size_t compared = 0;
  size_t compared_numbers = 0;
  size_t kept_templates = 0;
  size_t compared_rows = 0;
  size_t compared_values = 0;
  size_t compared_dml = 0;
  // INSERT entries that run without a plan copy: their rows, filled by find, are the rows of the
  // spliced text's plan (spans aside: the rows' are not moved).
  StatementCache rows_cache;
  for (const char* sql_template : kTemplates) {
    const size_t n = placeholder_count(sql_template);
    struct Kept {
      sql::LogicalPlan plan;
      std::vector<LiteralSlot> slots;
    };
    std::map<std::string, Kept> kept;
    bool any = false;
    for (int trial = 0; trial < 1500; ++trial) {
      std::vector<std::string> literals;
      for (size_t k = 0; k < n; ++k) literals.push_back(random_literal(rng));
      auto spliced = splice_placeholder_literals_at(sql_template, literals);
      ASSERT_TRUE(spliced);
      const auto key = statement_cache_key(sql_template, literals);
      if (!key) continue;
      const std::string fresh = plan_text(*db, spliced->text);
      if (auto it = kept.find(*key); it != kept.end()) {
        sql::LogicalPlan filled = it->second.plan;
        fill_plan_literals(filled, it->second.slots, literals);
        ASSERT_EQ(sql::logical_plan_debug_text(filled), fresh) << sql_template << "\n"
                                                               << spliced->text;
        ++compared;
        if (auto hit = rows_cache.find(*key, literals, false, false, {}, /*rows=*/true);
            hit && hit->row) {
          sql::LogicalPlan from_rows = it->second.plan;
          auto& values = from_rows.as<sql::LogicalPlan::Insert>()->values;
          values.assign(hit->row_exprs.begin(), hit->row_exprs.end());
          ASSERT_EQ(spanless_text(from_rows), plan_text(*db, spliced->text, false))
              << spliced->text;
          ++compared_rows;
        }
        // An UPDATE's or DELETE's plan filled in the thread's copy, by literals and by bound
        // values, is the spliced text's plan (spans aside: the copy's are not moved).
        for (const bool by_values : {false, true}) {
          const std::vector<ParamValue> params =
              by_values ? bound_of_literals(literals) : literal_params(literals);
          if (auto hit = rows_cache.find(*key, params, false, false, {}, false, false,
                                         /*dml_plans=*/true);
              hit && hit->dml) {
            ASSERT_EQ(dml_text(*hit->dml_plan), dml_text(*db, spliced->text)) << spliced->text;
            ++compared_dml;
          }
        }
        // Bound as values: the same key, and the rows' values are those the spliced text's rows
        // evaluate to.
        const std::vector<ParamValue> bound = bound_of_literals(literals);
        std::string bound_key;
        ASSERT_TRUE(statement_cache_key_into(bound_key, sql_template, bound));
        ASSERT_EQ(bound_key, *key) << spliced->text;
        if (auto hit = rows_cache.find(*key, bound, false, false, {}, /*rows=*/true);
            hit && hit->row && !hit->row_values.empty()) {
          auto parsed = sql::parse_sql(spliced->text);
          ASSERT_TRUE(parsed);
          sql::CatalogOverlay empty;
          auto plan = plan_in_view(*db, parsed->front(), empty);
          ASSERT_TRUE(plan);
          const auto& rows = plan->as<sql::LogicalPlan::Insert>()->values;
          ASSERT_EQ(rows.size(), hit->row_values.size());
          for (size_t r = 0; r < rows.size(); ++r) {
            ASSERT_EQ(rows[r].size(), hit->row_values[r].size());
            for (size_t v = 0; v < rows[r].size(); ++v) {
              auto expected = sql::evaluate_expr(rows[r][v], sql::RowContext{});
              ASSERT_TRUE(expected) << spliced->text;
              const sql::SqlValue& got = hit->row_values[r][v];
              ASSERT_EQ(debug_text(got), debug_text(*expected)) << spliced->text;
              // -0.0 and 0.0 print alike.
              if (expected->kind() == sql::SqlValueKind::Double) {
                ASSERT_EQ(std::signbit(got.get<sql::SqlValueKind::Double>()),
                          std::signbit(expected->get<sql::SqlValueKind::Double>()));
              }
            }
          }
          ++compared_values;
        }
        // The vectors bound as numbers: the same key, and the same plan but for the spans after
        // them, which only the parse of a text moves; their texts written back are the literals.
        std::vector<std::vector<double>> vectors;
        const std::vector<std::string> blank = vectors_as_numbers(literals, vectors);
        if (vectors.empty()) continue;
        std::string number_key;
        ASSERT_TRUE(statement_cache_key_into(number_key, sql_template, blank, vectors));
        ASSERT_EQ(number_key, *key);
        ASSERT_EQ(literals_with_vectors(blank, vectors), literals);
        sql::LogicalPlan from_numbers = it->second.plan;
        fill_plan_literals(from_numbers, it->second.slots, blank, vectors);
        ASSERT_EQ(spanless_text(from_numbers), plan_text(*db, spliced->text, false))
            << spliced->text;
        ++compared_numbers;
        continue;
      }
      auto parsed = sql::parse_sql(spliced->text);
      if (!parsed || parsed->size() != 1) continue;
      sql::CatalogOverlay empty;
      auto plan = plan_in_view(*db, parsed->front(), empty);
      if (!plan) continue;
      auto slots = plan_reuse_slots(*plan, spliced->text, spliced->literal_at, literals);
      if (!slots) continue;
      any = true;
      StatementCache::Entry entry{
          std::make_shared<StatementCache::Kept>(), *plan, *slots, nullptr, nullptr, nullptr};
      find_kept_row(entry);
      if (entry.row || entry.dml) rows_cache.insert(*key, std::move(entry), rows_cache.epoch(), 1);
      kept.emplace(*key, Kept{std::move(*plan), std::move(*slots)});
    }
    kept_templates += any ? 1 : 0;
    // A nearest-neighbour query with its vector as a parameter is kept.
    if (std::string_view(sql_template).find("vector_") != std::string_view::npos) {
      EXPECT_TRUE(any) << sql_template;
    }
  }
  EXPECT_GT(compared, 2000u);
  EXPECT_GT(compared_numbers, 100u);
  EXPECT_GT(compared_rows, 40u);
  EXPECT_GT(compared_values, 40u);
  EXPECT_GT(compared_dml, 100u);
  EXPECT_GE(kept_templates, 10u);
}

// A statement's entry as its first run keeps it: the plan of `sql_template` with `literals`
// spliced in, planned over the committed catalog, with its rows found; inserted into `cache`.
struct KeptEntry {
  std::string key;
  sql::LogicalPlan plan;
  bool row_or_dml = false;  // the entry runs without a plan copy
};
std::optional<KeptEntry> keep_entry(EmbeddedDatabase& db, StatementCache& cache,
                                    std::string_view sql_template,
                                    const std::vector<std::string>& literals) {
  auto key = statement_cache_key(sql_template, literals);
  auto spliced = splice_placeholder_literals_at(sql_template, literals);
  if (!key || !spliced) {
    ADD_FAILURE() << "no key or splice: " << sql_template;
    return std::nullopt;
  }
  auto parsed = sql::parse_sql(spliced->text);
  if (!parsed) {
    ADD_FAILURE() << "does not parse: " << spliced->text;
    return std::nullopt;
  }
  sql::CatalogOverlay empty;
  auto plan = plan_in_view(db, parsed->front(), empty);
  if (!plan) {
    ADD_FAILURE() << "does not plan: " << spliced->text;
    return std::nullopt;
  }
  auto slots = plan_reuse_slots(*plan, spliced->text, spliced->literal_at, literals);
  if (!slots) {
    ADD_FAILURE() << "not reusable: " << sql_template;
    return std::nullopt;
  }
  StatementCache::Entry entry{
      std::make_shared<StatementCache::Kept>(), *plan, *slots, nullptr, nullptr, nullptr};
  find_kept_row(entry);
  const bool row_or_dml = entry.row || entry.dml;
  cache.insert(*key, std::move(entry), cache.epoch(), 1);
  return KeptEntry{std::move(*key), std::move(*plan), row_or_dml};
}

// A find while an earlier hit of the thread still runs (a statement started from inside another)
// fills a scratch of its own: the earlier hit's plan and rows keep their literals.
TEST(StatementCache, a_find_during_a_hit_leaves_its_plan_and_rows_alone) {
  auto db = make_db();
  StatementCache cache;
  struct Case {
    const char* sql_template;
    std::vector<std::string> first, second;
  };
  const std::vector<Case> cases = {
      {"UPDATE t SET v = ?, s = ? WHERE id = ?", {"1.5", "'a'", "1"}, {"2.25", "'b'", "3"}},
      {"INSERT INTO t (id, k, v, s) VALUES (?, ?, ?, ?)",
       {"7", "3000000000", "0.5", "'x'"},
       {"8", "4000000000", "1.25", "'y'"}},
  };
  for (const Case& c : cases) {
    const std::optional<KeptEntry> kept = keep_entry(*db, cache, c.sql_template, c.first);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->row_or_dml) << c.sql_template;
    const std::string* key = &kept->key;
    const sql::LogicalPlan* plan = &kept->plan;
    // The hit's plan, or its plan with the hit's rows in place of the plan's.
    const auto filled = [&](const StatementCache::Hit& hit) {
      if (hit.dml_plan) return dml_text(*hit.dml_plan);
      sql::LogicalPlan from_rows = *plan;
      from_rows.as<sql::LogicalPlan::Insert>()->values.assign(hit.row_exprs.begin(),
                                                              hit.row_exprs.end());
      return spanless_text(from_rows);
    };
    const auto find = [&](const std::vector<std::string>& literals) {
      return cache.find(*key, literal_params(literals), false, false, {}, /*rows=*/true, false,
                        /*dml_plans=*/true);
    };
    const auto want = [&](const std::vector<std::string>& literals) {
      const std::string text = splice_placeholder_literals_at(c.sql_template, literals)->text;
      return plan->as<sql::LogicalPlan::Insert>() ? plan_text(*db, text, false)
                                                  : dml_text(*db, text);
    };
    {
      auto outer = find(c.first);
      ASSERT_TRUE(outer);
      {
        auto inner = find(c.second);
        ASSERT_TRUE(inner);
        EXPECT_EQ(filled(*inner), want(c.second)) << c.sql_template;
        EXPECT_EQ(filled(*outer), want(c.first)) << c.sql_template;
      }
      EXPECT_EQ(filled(*outer), want(c.first)) << c.sql_template;
    }
    // Both released: the next find fills the thread's scratch again.
    auto again = find(c.second);
    ASSERT_TRUE(again);
    EXPECT_EQ(filled(*again), want(c.second)) << c.sql_template;
  }
}

// A fill's text goes into the thread's scratch, kept between runs: after a 4 MiB text, a short
// one must not keep the long one's storage, whether the text was bound as a value, as a literal
// or into an UPDATE's plan.
TEST(StatementCache, scratch_texts_give_back_a_long_texts_storage) {
  auto db = make_db();
  StatementCache cache;
  const std::string long_text(size_t{4} << 20, 'y');
  struct Case {
    const char* sql_template;
    std::vector<std::string> first;
    bool by_values;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t (id, s) VALUES (?, ?)", {"7", "'x'"}, true},
      {"INSERT INTO t (id, s) VALUES (?, ?)", {"7", "'x'"}, false},
      {"UPDATE t SET s = ? WHERE id = ?", {"'x'", "1"}, true},
      {"UPDATE t SET s = ? WHERE id = ?", {"'x'", "1"}, false},
  };
  for (const Case& c : cases) {
    const std::optional<KeptEntry> kept = keep_entry(*db, cache, c.sql_template, c.first);
    ASSERT_TRUE(kept);
    const std::string* key = &kept->key;
    const size_t text_at = c.first[0] == "7" ? 1 : 0;
    // The capacity of the string the hit's text lies in, and that text.
    const auto held = [&](const std::string& text) -> std::pair<size_t, std::string> {
      std::vector<std::string> literals = c.first;
      literals[text_at] = "'" + text + "'";
      std::vector<ParamValue> params =
          c.by_values ? bound_of_literals(literals) : literal_params(literals);
      auto hit = cache.find(*key, params, false, false, {}, /*rows=*/true, false,
                            /*dml_plans=*/true);
      EXPECT_TRUE(hit);
      if (!hit) return {};
      const std::string* s = nullptr;
      if (hit->dml_plan) {
        const auto& update = *hit->dml_plan->as<sql::LogicalPlan::Update>();
        if (const sql::SqlValue* bound =
                sql::kept_assigned_value(sql::thread_kept_state(), update, 0)) {
          s = bound->get_if<sql::SqlValueKind::Text>();
        } else {
          s = &update.assignments[0].value.as<sql::TypedExprKind::Literal>()->literal.text;
        }
      } else if (!hit->row_values.empty()) {
        s = hit->row_values[0][1].get_if<sql::SqlValueKind::Text>();
      } else {
        s = &hit->row_exprs[0][1].as<sql::TypedExprKind::Literal>()->literal.text;
      }
      EXPECT_NE(s, nullptr);
      return s ? std::pair{s->capacity(), *s} : std::pair<size_t, std::string>{};
    };
    const std::string label = std::string(c.sql_template) + (c.by_values ? " by values" : "");
    EXPECT_EQ(held(long_text).second, long_text) << label;
    const auto [capacity, text] = held("short");
    EXPECT_EQ(text, "short") << label;
    EXPECT_LT(capacity, size_t{1024}) << label;
  }
}

// A value bound as a number or a string keys as its literal does, the key of a double found
// without writing it where its digits are sure: integers at the 32- and 64-bit edges, doubles
// of every magnitude (integers and halves near 1e15, n / 2^k near the digit and spacing limits,
// tiny and huge, random bits), strings with quotes and line breaks.
TEST(StatementCache, bound_values_key_as_their_literals) {
  std::vector<ParamValue> values;
  for (const int64_t i :
       {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{999999999}, int64_t{1000000000},
        int64_t{2147483647}, int64_t{2147483648}, int64_t{-2147483647}, int64_t{-2147483648},
        int64_t{-2147483649}, std::numeric_limits<int64_t>::max(),
        std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1}) {
    values.push_back(ParamValue::of_integer(i));
  }
  for (const double d : {0.0,
                         0.5,
                         1.0,
                         0.1,
                         0.3,
                         1e15,
                         1e15 - 1,
                         1e15 - 0.5,
                         999999999999999.0,
                         99999999999999.5,
                         9999999999999.25,
                         0.0000001,
                         0.00000001,
                         0.000000125,
                         0.0000005,
                         1.5e-7,
                         5e-324,
                         2.2250738585072014e-308,
                         1.7976931348623157e308,
                         4503599627370495.5,
                         4503599627370496.0,
                         9007199254740993.0,
                         123456789.0078125,
                         0.1 + 0.2,
                         2.0 / 3.0}) {
    values.push_back(ParamValue::of_double(d));
    values.push_back(ParamValue::of_double(-d));
  }
  std::mt19937_64 rng(74);
  for (int i = 0; i < 200000; ++i) {
    double d = 0;
    switch (i % 5) {
      case 0:
        do {
          d = std::bit_cast<double>(rng());
        } while (!std::isfinite(d));
        break;
      case 1:  // n / 2^k
        d = std::ldexp(static_cast<double>(rng() >> (rng() % 64)), -static_cast<int>(rng() % 60));
        break;
      case 2:
        d = static_cast<double>(static_cast<int64_t>(rng() % 4000000) - 2000000) * 0.5;
        break;
      case 3:
        d = static_cast<double>(rng() % 2000000000000000) - 1e15;
        break;
      default:
        d = static_cast<double>(rng() % 100000) / std::pow(10.0, static_cast<double>(rng() % 12));
    }
    values.push_back(ParamValue::of_double(d));
    values.push_back(ParamValue::of_integer(static_cast<int64_t>(rng()) >> (rng() % 64)));
  }
  for (const char* t : {"", "a", "it's", "''", "?", "-- x", "a\nb", "\r", "日本", "\\"}) {
    values.push_back(ParamValue::of_text(t));
  }
  // A kept UPDATE takes each bound double as the literal node its literal would give.
  auto db = make_db();
  StatementCache cache;
  constexpr const char* kUpdate = "UPDATE t SET v = ? WHERE id = ?";
  for (const char* first : {"1.5", "-1.5"}) {
    ASSERT_TRUE(keep_entry(*db, cache, kUpdate, {first, "1"}));
  }
  const auto filled = [&](const std::string& key, std::span<const ParamValue> params) {
    auto hit = cache.find(key, params, false, false, {}, true, false, /*dml_plans=*/true);
    return hit && hit->dml_plan ? std::optional(dml_text(*hit->dml_plan)) : std::nullopt;
  };
  size_t updates = 0;
  for (const ParamValue& p : values) {
    const std::vector<ParamValue> bound{p, ParamValue::of_integer(7)};
    const std::vector<std::string> literals{param_literal(p), "7"};
    std::string bound_key, literal_key;
    const bool bound_ok = statement_cache_key_into(bound_key, "SELECT ?, ?", bound);
    ASSERT_EQ(bound_ok, statement_cache_key_into(literal_key, "SELECT ?, ?", literals))
        << literals[0];
    if (bound_ok) ASSERT_EQ(bound_key, literal_key) << literals[0];
    if (p.kind != ParamValue::Kind::Double) continue;
    std::string key;
    ASSERT_TRUE(statement_cache_key_into(key, kUpdate, bound));
    const std::optional<std::string> by_value = filled(key, bound);
    if (!by_value) continue;
    ++updates;
    ASSERT_EQ(by_value, filled(key, literal_params(literals))) << literals[0];
  }
  EXPECT_GT(updates, 100000u);
}

// Keys that reach the 8,192-byte limit at their last parameter, midway or just after: bound
// values are refused or keyed exactly as their literals, whatever the length of the run of short
// keys the limit falls in.
TEST(StatementCache, bound_keys_near_the_length_limit_match_their_literals) {
  constexpr size_t kLimit = 8192;
  size_t refused = 0, kept = 0;
  for (const size_t count : {size_t{1}, size_t{2}, size_t{40}, size_t{90}, size_t{300}}) {
    for (const bool texts : {false, true}) {
      std::vector<ParamValue> bound;
      std::vector<std::string> literals;
      for (size_t i = 0; i < count; ++i) {
        bound.push_back(texts && i % 2 ? ParamValue::of_text("x") : ParamValue::of_integer(i));
        literals.push_back(param_literal(bound.back()));
      }
      std::string probe;
      ASSERT_TRUE(statement_cache_key_into(probe, "", literals));
      const size_t params_bytes = probe.size() - 1;  // past the template's closing byte
      // Templates that make the key end a few bytes either side of the limit.
      for (size_t end = kLimit - 8; end <= kLimit + 8; ++end) {
        const std::string sql_template(end - 1 - params_bytes, 'x');
        std::string bound_key, literal_key;
        const bool bound_ok = statement_cache_key_into(bound_key, sql_template, bound);
        const bool literal_ok = statement_cache_key_into(literal_key, sql_template, literals);
        ASSERT_EQ(bound_ok, literal_ok) << count << " " << end;
        EXPECT_EQ(bound_ok, end <= kLimit) << count << " " << end;
        if (bound_ok) {
          EXPECT_EQ(bound_key, literal_key);
          ++kept;
        } else {
          ++refused;
        }
      }
    }
  }
  EXPECT_GT(kept, 0u);
  EXPECT_GT(refused, 0u);
}

// Shapes whose plan reads a parameter as more than a value are never kept.
TEST(StatementCache, plans_that_read_a_parameter_beyond_its_value_are_refused) {
  auto db = make_db();
  const struct {
    const char* sql_template;
    std::vector<std::string> literals;
  } cases[] = {
      {"SELECT id FROM t WHERE id = ?+1", {"1"}},
      {"SELECT id FROM t WHERE id = 1 - ?", {"-1"}},
      {"SELECT id FROM t WHERE id = ?::INTEGER", {"1"}},
      {"SELECT id FROM t WHERE d = DATE ?", {"'2024-01-02'"}},
      {"SELECT id FROM t LIMIT ?", {"1"}},
      {"SELECT id FROM t WHERE s LIKE ?", {"'a%'"}},
      {"SELECT 1 ?", {"-5"}},
      {"SELECT id FROM t WHERE abs(k) = ?", {"10"}},
      {"SELECT count(*) FROM t WHERE id > ?", {"0"}},
      {"SELECT id FROM t ORDER BY id LIMIT 1", {}},
      {"SELECT id FROM t WHERE ? = ?", {"1", "1"}},
      {"SELECT id FROM t ORDER BY vector_distance(e, ?, 'l2') LIMIT 2 OFFSET 1", {"[1.0, 2.0]"}},
      {"SELECT vector_distance(e, ?, 'l2') FROM t", {"[1.0, 2.0]"}},
      {"SELECT id FROM t ORDER BY vector_distance(e, [1.0, 2.0], ?) LIMIT 2", {"'l2'"}},
      {"SELECT id FROM t ORDER BY vector_distance(e, ?, 'l2') + 1 LIMIT 2", {"[1.0, 2.0]"}},
  };
  for (const auto& c : cases) {
    auto spliced = splice_placeholder_literals_at(c.sql_template, c.literals);
    ASSERT_TRUE(spliced);
    auto parsed = sql::parse_sql(spliced->text);
    if (!parsed) continue;
    sql::CatalogOverlay empty;
    auto plan = plan_in_view(*db, parsed->front(), empty);
    if (!plan) continue;
    EXPECT_FALSE(plan_reuse_slots(*plan, spliced->text, spliced->literal_at, c.literals))
        << spliced->text;
  }
}

// Statements through the cache against a twin database that parses and plans every text:
// the same results, errors and routing records, writes included, statement after statement.
TEST(StatementCache, cached_runs_match_uncached_runs) {
  auto cached = make_db();
  auto plain = make_db();
  std::mt19937_64 rng(7);
  size_t kept_numbers = 0;
  size_t kept_values = 0;
  for (int round = 0; round < 3000; ++round) {
    const char* sql_template = kTemplates[rng() % std::size(kTemplates)];
    const size_t n = placeholder_count(sql_template);
    std::vector<std::string> literals;
    for (size_t k = 0; k < n; ++k) literals.push_back(random_literal(rng));
    // A nearest-neighbour template's vector is its last parameter.
    if (std::string_view(sql_template).find("vector_") != std::string_view::npos &&
        rng() % 2 == 0) {
      literals.back() = random_vector_literal(rng);
    }
    auto spliced = splice_placeholder_literals_at(sql_template, literals);
    ASSERT_TRUE(spliced);
    const std::string expected = result_text(plain->execute_sql(spliced->text));
    // Every other run binds its vectors as numbers, through the kept plan when there is one.
    std::vector<std::vector<double>> vectors;
    const std::vector<std::string> blank = vectors_as_numbers(literals, vectors);
    std::optional<EmbeddedResult<sql::ExecutionResult>> kept;
    if (!vectors.empty() && round % 2 == 0) {
      kept = cached->execute_kept_sql(sql_template, blank, vectors);
      kept_numbers += kept ? 1 : 0;
    } else if (round % 3 != 0) {
      // The parameters bound as values.
      kept = cached->execute_kept_sql(sql_template, bound_of_literals(literals));
      kept_values += kept ? 1 : 0;
    }
    const std::string got = kept ? result_text(*kept)
                                 : result_text(cached->execute_spliced_sql(
                                       sql_template, spliced->text, spliced->literal_at, literals));
    ASSERT_EQ(got, expected) << spliced->text;
    ASSERT_TRUE(cached->cluster_state_snapshot()->latest_routing ==
                plain->cluster_state_snapshot()->latest_routing)
        << spliced->text;
  }
  EXPECT_GT(kept_numbers, 20u);
  EXPECT_GT(kept_values, 100u);
  const auto stats = cached->state().statement_cache.stats();
  EXPECT_GT(stats.hits, 150u);
  EXPECT_LE(stats.entries, StatementCache::kMaxEntries);
  EXPECT_LE(stats.bytes, StatementCache::kMaxBytes);
}

// The same inside transactions: a transaction's statements use and fill the cache until it
// changes a definition, after which its own overlay plans them; results match a twin database
// that parses every text.
TEST(StatementCache, transactions_share_kept_plans_until_they_change_definitions) {
  auto cached = make_db();
  auto plain = make_db();
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    auto a = cached->begin(true);
    auto b = plain->begin(true);
    ASSERT_TRUE(a && b);
    for (int step = 0; step < 40; ++step) {
      std::string sql_template = kTemplates[rng() % std::size(kTemplates)];
      if (step == 30 && round % 4 == 0)
        sql_template = "ALTER TABLE t ADD COLUMN c" + std::to_string(round) + " INTEGER";
      const size_t n =
          sql_template.find('?') == std::string::npos ? 0 : placeholder_count(sql_template);
      std::vector<std::string> literals;
      for (size_t k = 0; k < n; ++k) literals.push_back(random_literal(rng));
      auto spliced = splice_placeholder_literals_at(sql_template, literals);
      ASSERT_TRUE(spliced);
      const std::string expected = result_text((*b)->execute_sql(spliced->text));
      std::optional<EmbeddedResult<sql::ExecutionResult>> kept;
      if (step % 2 == 0) kept = (*a)->execute_kept_sql(sql_template, bound_of_literals(literals));
      const std::string got =
          kept ? result_text(*kept)
               : result_text((*a)->execute_spliced_sql(sql_template, spliced->text,
                                                       spliced->literal_at, literals));
      ASSERT_EQ(got, expected) << spliced->text;
    }
    if (round % 2 == 0) {
      ASSERT_EQ(outcome_text((*a)->commit()), outcome_text((*b)->commit()));
    } else {
      (void)(*a)->rollback();
      (void)(*b)->rollback();
    }
  }
  EXPECT_GT(cached->state().statement_cache.stats().hits, 50u);
}

// A kept plan is dropped by a catalog change: the same template then plans over the new
// table, and a failed DDL or a plain DML keeps what was kept.
TEST(StatementCache, catalog_changes_drop_kept_plans) {
  auto db = make_db();
  const std::string sql_template = "SELECT * FROM t WHERE id = ?";
  auto run = [&](const std::string& lit) {
    const std::vector<std::string> literals{lit};
    auto spliced = splice_placeholder_literals_at(sql_template, literals);
    return result_text(
        db->execute_spliced_sql(sql_template, spliced->text, spliced->literal_at, literals));
  };
  const std::string before = run("1");
  EXPECT_EQ(run("2"), result_text(db->execute_sql("SELECT * FROM t WHERE id = 2")));
  EXPECT_EQ(db->state().statement_cache.stats().entries, 1u);
  ASSERT_TRUE(db->execute_sql("UPDATE t SET v = 9.5 WHERE id = 1"));
  EXPECT_EQ(db->state().statement_cache.stats().entries, 1u);
  EXPECT_FALSE(db->execute_sql("CREATE TABLE t (x INTEGER)"));
  EXPECT_EQ(db->state().statement_cache.stats().entries, 1u);
  ASSERT_TRUE(db->execute_sql("DROP TABLE t"));
  EXPECT_EQ(db->state().statement_cache.stats().entries, 0u);
  EXPECT_EQ(run("1"), result_text(db->execute_sql("SELECT * FROM t WHERE id = 1")));
  ASSERT_TRUE(db->execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, w TEXT)"));
  ASSERT_TRUE(db->execute_sql("INSERT INTO t VALUES (1, 'new')"));
  EXPECT_EQ(run("1"), "id|w|\nInteger(1)|Text(\"new\")|");
  EXPECT_NE(run("1"), before);
  // Inside a transaction too.
  auto txn = db->begin(true);
  ASSERT_TRUE(txn);
  ASSERT_TRUE((*txn)->execute_sql("ALTER TABLE t ADD COLUMN z INTEGER"));
  ASSERT_TRUE((*txn)->commit());
  EXPECT_EQ(run("1"), "id|w|z|\nInteger(1)|Text(\"new\")|Null|");
}

// Kept point reads by a unique integer key (one index search and one row read) against a twin
// database that plans every text: keys at the 32- and 64-bit edges, absent and negated keys,
// keys no stored value can equal, reordered and repeated columns, rows changed and deleted
// between runs, rows narrower than the table after ADD COLUMN, and probes turned off.
TEST(StatementCache, point_reads_match_the_general_path) {
  const char* const setup[] = {
      "CREATE TABLE p (id BIGINT PRIMARY KEY, a INTEGER, b TEXT)",
      "CREATE TABLE q (id INTEGER PRIMARY KEY, a TEXT)",
      "INSERT INTO p VALUES (0, 1, 'zero'), (-1, 2, NULL), (3000000000, 3, 'big'), "
      "(9223372036854775807, 4, 'max'), (-2147483648, 5, 'min32')",
      "INSERT INTO q VALUES (0, 'zero'), (7, 'seven'), (-7, 'minus seven'), "
      "(2147483647, 'max'), (-2147483647, 'min')",
  };
  auto cached = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto plain = EmbeddedDatabase::create(KvStore::in_memory(), true);
  for (const char* text : setup) {
    ASSERT_TRUE(cached->execute_sql(text)) << text;
    ASSERT_TRUE(plain->execute_sql(text)) << text;
  }
  const char* const templates[] = {
      "SELECT * FROM p WHERE id = ?",     "SELECT b, id, b FROM p WHERE ? = id",
      "SELECT a FROM q WHERE id = ?",     "SELECT * FROM q WHERE id = -?",
      "SELECT id, a FROM q WHERE id = 7",
  };
  const char* const keys[] = {"0",           "7",          "-7",          "-1",
                              "2147483647",  "2147483648", "-2147483647", "-2147483648",
                              "-2147483649", "3000000000", "4294967303",  "9223372036854775807",
                              "42"};
  const char* const changes[] = {
      "",
      "UPDATE q SET a = 'changed' WHERE id = 7",
      "DELETE FROM p WHERE id = 3000000000",
      "INSERT INTO q VALUES (42, 'new')",
      "ALTER TABLE q ADD COLUMN c INTEGER",
      "INSERT INTO q VALUES (43, 'wide', 1)",
      "ALTER TABLE p ADD COLUMN c INTEGER",
  };
  size_t point_entries = 0;
  for (const char* change : changes) {
    if (*change != '\0') {
      ASSERT_TRUE(cached->execute_sql(change)) << change;
      ASSERT_TRUE(plain->execute_sql(change)) << change;
    }
    for (bool probes : {true, false}) {
      sql::set_index_probes_enabled(probes);
      for (const char* sql_template : templates) {
        for (const char* key : keys) {
          std::vector<std::string> literals;
          if (std::string_view(sql_template).find('?') != std::string_view::npos) {
            literals.push_back(key);
          }
          auto spliced = splice_placeholder_literals_at(sql_template, literals);
          ASSERT_TRUE(spliced);
          // Twice: the first run keeps the plan, the second reads through it.
          for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(result_text(cached->execute_spliced_sql(sql_template, spliced->text,
                                                              spliced->literal_at, literals)),
                      result_text(plain->execute_sql(spliced->text)))
                << spliced->text << " after " << change;
            ASSERT_TRUE(cached->cluster_state_snapshot()->latest_routing ==
                        plain->cluster_state_snapshot()->latest_routing);
          }
          const auto cache_key = statement_cache_key(sql_template, literals);
          ASSERT_TRUE(cache_key);
          auto hit = cached->state().statement_cache.find(*cache_key, literals, true);
          if (hit && hit->point) ++point_entries;
          if (literals.empty()) continue;
          // The key bound as a number finds the entry and the key its literal does.
          const std::vector<ParamValue> bound{ParamValue::of_integer(std::stoll(key))};
          std::string bound_key;
          ASSERT_TRUE(statement_cache_key_into(bound_key, sql_template, bound));
          ASSERT_EQ(bound_key, *cache_key);
          auto bound_hit = cached->state().statement_cache.find(bound_key, bound, true);
          ASSERT_EQ(bound_hit.has_value(), hit.has_value());
          if (!hit) continue;
          ASSERT_EQ(bound_hit->point != nullptr, hit->point != nullptr);
          EXPECT_EQ(bound_hit->point_key, hit->point_key) << sql_template << " " << key;
        }
      }
    }
  }
  sql::set_index_probes_enabled(true);
  // Every template but the negated one at 2**31 (a BIGINT literal under a minus) reads by point.
  EXPECT_GT(point_entries, std::size(changes) * 2 * (std::size(templates) - 1) * 8);
}

// Kept point reads inside transactions against a twin that plans every text in a transaction of
// its own: read-only and read-write, through the spliced and the unspliced entry, plans kept by
// the transaction itself, the transaction's own inserts, updates and deletes, and the commit's
// outcome after another commit changed a row the transaction read.
TEST(StatementCache, point_reads_inside_transactions_match_the_general_path) {
  const char* const setup[] = {
      "CREATE TABLE q (id INTEGER PRIMARY KEY, a TEXT)",
      "INSERT INTO q VALUES (0, 'zero'), (7, 'seven'), (-7, 'minus seven'), (8, 'eight')",
  };
  auto cached = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto plain = EmbeddedDatabase::create(KvStore::in_memory(), true);
  for (const char* text : setup) {
    ASSERT_TRUE(cached->execute_sql(text)) << text;
    ASSERT_TRUE(plain->execute_sql(text)) << text;
  }
  const char* const templates[] = {"SELECT * FROM q WHERE id = ?",
                                   "SELECT a, a FROM q WHERE ? = id",
                                   "SELECT id FROM q WHERE id = -?"};
  const char* const keys[] = {"0", "7", "-7", "8", "9", "2147483648"};
  // Writes of the transaction between its reads (read-write rounds only).
  const char* const own_writes[] = {"", "UPDATE q SET a = 'own' WHERE id = 7",
                                    "INSERT INTO q VALUES (9, 'nine')",
                                    "DELETE FROM q WHERE id = 0"};
  size_t point_entries = 0;
  for (int round = 0; round < 8; ++round) {
    const bool read_write = round % 2 == 1;
    auto a = cached->begin(read_write);
    auto b = plain->begin(read_write);
    ASSERT_TRUE(a && b);
    for (const char* own : own_writes) {
      if (*own != '\0' && read_write) {
        ASSERT_EQ(result_text((*a)->execute_sql(own)), result_text((*b)->execute_sql(own)));
      }
      for (const char* sql_template : templates) {
        for (const char* key : keys) {
          const std::vector<std::string> literals{key};
          auto spliced = splice_placeholder_literals_at(sql_template, literals);
          ASSERT_TRUE(spliced);
          const std::string expected = result_text((*b)->execute_sql(spliced->text));
          // The first run keeps the plan; later ones read through it by either entry.
          ASSERT_EQ(result_text((*a)->execute_spliced_sql(sql_template, spliced->text,
                                                          spliced->literal_at, literals)),
                    expected)
              << spliced->text << " round " << round << " after " << own;
          if (auto kept = (*a)->execute_kept_sql(sql_template, literals)) {
            ASSERT_EQ(result_text(*kept), expected) << spliced->text;
          }
          ASSERT_TRUE(cached->cluster_state_snapshot()->latest_routing ==
                      plain->cluster_state_snapshot()->latest_routing);
          auto hit = cached->state().statement_cache.find(
              *statement_cache_key(sql_template, literals), literals, true);
          if (hit && hit->point) ++point_entries;
        }
      }
    }
    // Another commit rewrites a row both transactions read: a reading transaction that writes
    // meets it at commit.
    const std::string other = "UPDATE q SET a = 'other " + std::to_string(round) + "' WHERE id = 8";
    ASSERT_TRUE(cached->execute_sql(other));
    ASSERT_TRUE(plain->execute_sql(other));
    ASSERT_EQ(outcome_text((*a)->commit()), outcome_text((*b)->commit())) << "round " << round;
    if (round == 0) {
      // The first round kept every plan from inside the transaction.
      EXPECT_GT(point_entries, 0u);
    }
  }
  EXPECT_EQ(result_text(cached->execute_sql("SELECT * FROM q")),
            result_text(plain->execute_sql("SELECT * FROM q")));
  // The two templates without a minus read by point at every key.
  EXPECT_GE(point_entries, 8 * std::size(own_writes) * 2 * std::size(keys));
}

// Kept point reads while other commits replace the row they read (a DELETE and an INSERT of the
// same key in one text, which gives the row a new row id): each read sees the row of one commit
// whole, never an error and never nothing, in memory and on disk.
TEST(StatementCache, point_reads_see_one_commit_while_rows_are_replaced) {
  for (bool on_disk : {false, true}) {
    testutil::TempDir dir;
    std::shared_ptr<EmbeddedDatabase> db = EmbeddedDatabase::create(KvStore::in_memory(), true);
    if (on_disk) {
      auto opened = EmbeddedDatabase::open(dir.path / "db");
      ASSERT_TRUE(opened) << opened.error().message();
      db = std::move(*opened);
    }
    ASSERT_TRUE(db->execute_sql("CREATE TABLE q (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)"));
    ASSERT_TRUE(db->execute_sql("INSERT INTO q VALUES (3, 0, 0)"));
    const std::string sql_template = "SELECT a, b FROM q WHERE id = ?";
    const std::vector<std::string> literals{"3"};
    auto spliced = splice_placeholder_literals_at(sql_template, literals);
    ASSERT_TRUE(spliced);
    // Kept before the writer starts, so that every read below is a point read.
    ASSERT_TRUE(
        db->execute_spliced_sql(sql_template, spliced->text, spliced->literal_at, literals));
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 1; i <= 300; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_TRUE(db->execute_sql("DELETE FROM q WHERE id = 3; INSERT INTO q VALUES (3, " + n +
                                    ", -" + n + ")"));
      }
      done = true;
    });
    size_t reads = 0;
    while ((!done || reads < 100) && !HasFailure()) {
      // EXPECT, not ASSERT: the writer thread must be joined before the test ends.
      auto r = db->execute_spliced_sql(sql_template, spliced->text, spliced->literal_at, literals);
      EXPECT_TRUE(r) << r.error().message();
      if (r) {
        const auto& rows = r->as<sql::ExecutionResult::Query>()->result.rows;
        EXPECT_EQ(rows.size(), 1u) << "read " << reads;
        if (rows.size() == 1) {
          EXPECT_EQ(rows[0][0].get<sql::SqlValueKind::Integer>(),
                    -rows[0][1].get<sql::SqlValueKind::Integer>());
        }
      }
      ++reads;
    }
    writer.join();
    EXPECT_GT(db->state().statement_cache.stats().hits, 50u);
  }
}

// Kept INSERTs of one row and of several (run without a copy of the plan) against a twin database
// that plans every text, in autocommit and inside transactions: rows with every refusal (NULL
// into NOT NULL, a primary key or unique value taken by a stored row or by an earlier row of the
// same statement, a failing CHECK, a missing parent, 32- and 64-bit overflow, values of the wrong
// type), negated parameters, defaults of unlisted columns and listed columns in another order.
// Results and errors agree statement by statement, and the stores end equal.
TEST(StatementCache, kept_inserts_match_the_general_path) {
  const char* const setup[] = {
      "CREATE TABLE p (id INTEGER PRIMARY KEY, name TEXT UNIQUE)",
      "CREATE TABLE c (id INTEGER PRIMARY KEY, k BIGINT NOT NULL, v DOUBLE, "
      "s TEXT UNIQUE DEFAULT 'dflt', pid INTEGER REFERENCES p (id), n SMALLINT CHECK (n >= 0), "
      "d DATE)",
      "CREATE INDEX c_k ON c (k)",
      "INSERT INTO p VALUES (1, 'one'), (2, 'two')",
  };
  auto cached = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto plain = EmbeddedDatabase::create(KvStore::in_memory(), true);
  for (const char* text : setup) {
    for (auto* db : {cached.get(), plain.get()}) {
      auto done = db->execute_sql(text);
      ASSERT_TRUE(done) << text << ": " << done.error().message();
    }
  }
  // Each value valid seven times in eight; an id or a text mostly fresh, else one of a few.
  struct Pool {
    std::vector<std::string> valid, refused;
  };
  const Pool ids{{"1", "2", "3", "-9", "2147483647"}, {"2147483648", "'3'", "1.5", "NULL"}};
  const Pool ks{{"5", "-7", "0", "9223372036854775807", "NULL"},
                {"9223372036854775808", "2.5", "'x'", "TRUE"}};
  const Pool vs{{"1.5", "-0.0", "7", "NULL", "1e308"}, {"'v'"}};
  const Pool ss{{"'a'", "'b'", "'it''s'", "NULL", "'?'", "''", "'日本'"}, {"1"}};
  const Pool pids{{"1", "2", "NULL"}, {"99", "-1"}};
  const Pool ns{{"0", "3", "32767", "NULL"}, {"-1", "32768"}};
  const Pool ds{{"'2024-01-02'", "NULL", "DATE '1999-12-31'"}, {"'2024-13-45'"}};
  struct Template {
    const char* text;
    std::vector<const Pool*> pools;
  };
  const Template templates[] = {
      {"INSERT INTO c VALUES (?, ?, ?, ?, ?, ?, ?)", {&ids, &ks, &vs, &ss, &pids, &ns, &ds}},
      {"INSERT INTO c (k, id, pid) VALUES (?, ?, ?)", {&ks, &ids, &pids}},
      {"INSERT INTO c (id, k, n) VALUES (?, -?, -?)", {&ids, &ks, &ns}},
      {"INSERT INTO c (s, id, k, v) VALUES (?, ?, 1, ?)", {&ss, &ids, &vs}},
      {"INSERT INTO p VALUES (?, ?)", {&ids, &ss}},
      {"INSERT INTO p (id) VALUES (?)", {&ids}},
      {"INSERT INTO c (id, k, pid) VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)",
       {&ids, &ks, &pids, &ids, &ks, &pids, &ids, &ks, &pids}},
      {"INSERT INTO c (s, id, k, n) VALUES (?, ?, 1, -?),\n(NULL, ?, -?, ?), (?, ?, ?, 2)",
       {&ss, &ids, &ns, &ids, &ks, &ns, &ss, &ids, &ks}},
      {"INSERT INTO p VALUES (?, ?), (?, ?)", {&ids, &ss, &ids, &ss}},
  };
  std::mt19937_64 rng(74);
  auto literals_of = [&](const Template& t) {
    std::vector<std::string> out;
    for (const Pool* pool : t.pools) {
      if (rng() % 8 == 0) {
        out.push_back(pool->refused[rng() % pool->refused.size()]);
      } else if (pool == &ids && rng() % 4 != 0) {
        out.push_back(std::to_string(rng() % 100000));
      } else if (pool == &ss && rng() % 2 == 0) {
        out.push_back("'s" + std::to_string(rng() % 100000) + "'");
      } else {
        out.push_back(pool->valid[rng() % pool->valid.size()]);
      }
    }
    return out;
  };
  size_t rows_hits = 0;
  size_t several_rows_hits = 0;
  size_t value_rows_hits = 0;
  for (int round = 0; round < 60; ++round) {
    const bool in_transaction = round % 3 != 0;
    std::unique_ptr<EmbeddedTransaction> a, b;
    if (in_transaction) {
      auto ta = cached->begin(true);
      auto tb = plain->begin(true);
      ASSERT_TRUE(ta && tb);
      a = std::move(*ta);
      b = std::move(*tb);
    }
    for (int step = 0; step < 20; ++step) {
      const Template& t = templates[rng() % std::size(templates)];
      const std::vector<std::string> literals = literals_of(t);
      auto spliced = splice_placeholder_literals_at(t.text, literals);
      ASSERT_TRUE(spliced);
      const std::string expected = result_text(in_transaction ? b->execute_sql(spliced->text)
                                                              : plain->execute_sql(spliced->text));
      // Every other statement with its parameters bound as values, through the kept rows when
      // there are some.
      const std::vector<ParamValue> bound = bound_of_literals(literals);
      std::optional<EmbeddedResult<sql::ExecutionResult>> kept;
      if (step % 2 == 0) {
        kept = in_transaction ? a->execute_kept_sql(t.text, bound)
                              : cached->execute_kept_sql(t.text, bound);
      }
      const std::string got =
          kept ? result_text(*kept)
               : result_text(in_transaction
                                 ? a->execute_spliced_sql(t.text, spliced->text,
                                                          spliced->literal_at, literals)
                                 : cached->execute_spliced_sql(t.text, spliced->text,
                                                               spliced->literal_at, literals));
      ASSERT_EQ(got, expected) << spliced->text << (in_transaction ? " in a transaction" : "");
      const auto key = statement_cache_key(t.text, literals);
      ASSERT_TRUE(key);
      if (auto hit = cached->state().statement_cache.find(*key, bound, false, false, {}, true);
          kept && hit && hit->row && !hit->row_values.empty()) {
        ++value_rows_hits;
      }
      if (auto hit = cached->state().statement_cache.find(*key, literals, false, false, {}, true);
          hit && hit->row) {
        ++rows_hits;
        if (hit->row_exprs.size() + hit->row_values.size() > 1) ++several_rows_hits;
      }
    }
    if (in_transaction) {
      ASSERT_EQ(outcome_text(a->commit()), outcome_text(b->commit()));
    }
  }
  EXPECT_GT(rows_hits, 250u);
  EXPECT_GT(several_rows_hits, 80u);
  EXPECT_GT(value_rows_hits, 100u);
  EXPECT_EQ(result_text(cached->execute_sql("SELECT * FROM c ORDER BY id")),
            result_text(plain->execute_sql("SELECT * FROM c ORDER BY id")));
  EXPECT_TRUE(testing::stored_entries_but_journal(*cached) ==
              testing::stored_entries_but_journal(*plain));
}

// The bounds hold whatever is kept: many templates leave at most kMaxEntries, the oldest out.
TEST(StatementCache, entries_stay_within_bounds) {
  auto db = make_db();
  for (size_t i = 0; i < StatementCache::kMaxEntries + 40; ++i) {
    const std::string sql_template = "SELECT id FROM t WHERE id = ? AND k <> " + std::to_string(i);
    const std::vector<std::string> literals{"1"};
    auto spliced = splice_placeholder_literals_at(sql_template, literals);
    ASSERT_TRUE(
        db->execute_spliced_sql(sql_template, spliced->text, spliced->literal_at, literals));
  }
  const auto stats = db->state().statement_cache.stats();
  EXPECT_EQ(stats.entries, StatementCache::kMaxEntries);
  EXPECT_LE(stats.bytes, StatementCache::kMaxBytes);
}

// A kept INSERT's or UPDATE's entry holds a second copy of its plan, which the byte estimate
// counts as it counts the first.
TEST(StatementCache, an_entry_counts_each_copy_of_its_plan) {
  StatementCache cache;
  auto bytes_of = [&](std::string key, StatementCache::Entry entry) {
    const size_t before = cache.stats().bytes;
    cache.insert(std::move(key), std::move(entry), cache.epoch(), 1000);
    return cache.stats().bytes - before;
  };
  const size_t plain = bytes_of("plain", {});
  StatementCache::Entry dml;
  dml.dml = std::make_shared<const StatementCache::Dml>();
  StatementCache::Entry row;
  row.row = std::make_shared<const StatementCache::Row>();
  EXPECT_GT(bytes_of("dml", std::move(dml)), plain + 1000);
  EXPECT_GT(bytes_of("row", std::move(row)), plain + 1000);
}

// A wide embedding's nearest-neighbour query is kept too (its vector's text is far longer than
// its plan), and later vectors hit it with the results of a fresh parse.
TEST(StatementCache, wide_vector_queries_are_kept) {
  constexpr size_t kDim = 1536;
  auto cached = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto plain = EmbeddedDatabase::create(KvStore::in_memory(), true);
  std::mt19937_64 rng(15);
  auto vector_text = [&] {
    std::string out = "[";
    for (size_t j = 0; j < kDim; ++j) {
      const float v = static_cast<float>(static_cast<int64_t>(rng() % 20001) - 10000) / 7777.0f;
      out += (j > 0 ? ", " : "") + format_float_literal(v);
    }
    return out + "]";
  };
  for (auto* db : {cached.get(), plain.get()}) {
    ASSERT_TRUE(db->execute_sql("CREATE TABLE w (id INTEGER PRIMARY KEY, e VECTOR(1536, l2))"));
    ASSERT_TRUE(db->execute_sql("CREATE INDEX w_e ON w (e) USING HNSW"));
  }
  for (int id = 0; id < 20; ++id) {
    const std::string insert =
        "INSERT INTO w VALUES (" + std::to_string(id) + ", " + vector_text() + ")";
    ASSERT_TRUE(cached->execute_sql(insert) && plain->execute_sql(insert));
  }
  const std::string sql_template =
      "SELECT id FROM w WHERE id <> ? ORDER BY vector_distance(e, ?, 'l2') LIMIT 3";
  const uint64_t hits_before = cached->state().statement_cache.stats().hits;
  for (int round = 0; round < 4; ++round) {
    const std::vector<std::string> literals{std::to_string(round), vector_text()};
    auto spliced = splice_placeholder_literals_at(sql_template, literals);
    ASSERT_TRUE(spliced);
    ASSERT_EQ(result_text(cached->execute_spliced_sql(sql_template, spliced->text,
                                                      spliced->literal_at, literals)),
              result_text(plain->execute_sql(spliced->text)));
  }
  EXPECT_EQ(cached->state().statement_cache.stats().hits, hits_before + 3);
}

// Nearest-neighbour queries that run as kept KNN reads (their vector bound as numbers or as
// text) against a twin database that parses every text, over rows inserted, given new or NULL
// vectors and deleted, with the index dropped and made again between: the same rows and errors,
// including where fewer live rows than the LIMIT send the query on to the scan.
TEST(StatementCache, kept_nearest_neighbour_reads_match_uncached_runs) {
  auto cached = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto plain = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto both = [&](const std::string& sql) {
    ASSERT_EQ(result_text(cached->execute_sql(sql)), result_text(plain->execute_sql(sql))) << sql;
  };
  both("CREATE TABLE n (id INTEGER PRIMARY KEY, tag TEXT, e VECTOR(3, l2))");
  both("CREATE INDEX n_e ON n (e) USING HNSW");
  const char* const templates[] = {
      "SELECT id FROM n ORDER BY vector_distance(e, ?, 'l2') LIMIT 4",
      "SELECT * FROM n ORDER BY vector_distance(e, ?, 'l2') LIMIT 3",
      "SELECT tag, id, tag FROM n ORDER BY VECTOR_SIMILARITY(e, ?, 'l2') LIMIT 2",
      "SELECT id FROM n ORDER BY vector_distance(e, ?, 'cosine') LIMIT 2",  // no usable index
      "SELECT id FROM n ORDER BY vector_distance(e, ?, 'l2') LIMIT 40",
  };
  std::mt19937_64 rng(77);
  auto vector_text = [&](size_t n) {
    std::string out = "[";
    for (size_t j = 0; j < n; ++j) {
      const double v = static_cast<double>(static_cast<int64_t>(rng() % 17) - 8) / 4;
      out += (j > 0 ? ", " : "") + format_float_literal(v);
    }
    return out + "]";
  };
  size_t kept_reads = 0;
  size_t rows_seen = 0;
  for (int round = 0; round < 1500; ++round) {
    const int id = static_cast<int>(rng() % 60);
    switch (rng() % 8) {
      case 0:
      case 1:
        // A new row, or a taken id's duplicate-key error.
        both("INSERT INTO n VALUES (" + std::to_string(id) + ", 't" + std::to_string(id % 5) +
             "', " + vector_text(3) + ")");
        continue;
      case 4:
        both("UPDATE n SET e = " + (rng() % 4 == 0 ? std::string("NULL") : vector_text(3)) +
             " WHERE id = " + std::to_string(id));
        continue;
      case 2:
        both("DELETE FROM n WHERE id = " + std::to_string(id));
        continue;
      case 3:
        if (round % 300 == 3) {
          both("DROP INDEX n_e");
          both("CREATE INDEX n_e ON n (e) USING HNSW");
        }
        continue;
      default:
        break;
    }
    const char* sql_template = templates[rng() % std::size(templates)];
    // Mostly the column's dimension; sometimes another, which is its own plan and error.
    const std::vector<std::string> literals{vector_text(rng() % 8 == 0 ? 2 : 3)};
    auto spliced = splice_placeholder_literals_at(sql_template, literals);
    ASSERT_TRUE(spliced);
    const std::string expected = result_text(plain->execute_sql(spliced->text));
    std::vector<std::vector<double>> vectors;
    const std::vector<std::string> blank = vectors_as_numbers(literals, vectors);
    const bool numbers = rng() % 2 == 0;
    std::string key;
    ASSERT_TRUE(statement_cache_key_into(key, sql_template, literals));
    auto hit = cached->state().statement_cache.find(key, literals, true, false, {}, false, true);
    kept_reads += hit && hit->knn ? 1 : 0;
    std::optional<EmbeddedResult<sql::ExecutionResult>> kept =
        numbers ? cached->execute_kept_sql(sql_template, blank, vectors)
                : cached->execute_kept_sql(sql_template, literals);
    const std::string got = kept ? result_text(*kept)
                                 : result_text(cached->execute_spliced_sql(
                                       sql_template, spliced->text, spliced->literal_at, literals));
    ASSERT_EQ(got, expected) << round << ": " << spliced->text;
    rows_seen += std::count(got.begin(), got.end(), '\n');
  }
  EXPECT_GT(kept_reads, 150u);
  EXPECT_GT(rows_seen, 500u);
}

}  // namespace
}  // namespace morvel::embedded
