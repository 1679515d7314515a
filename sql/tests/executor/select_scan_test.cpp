// SELECT's entry into table data: the streamed row-table scan (order, errors, how far it
// reads), the operator tree's refusals, and the columnar scan requests built from plans.
#include <gtest/gtest.h>

#include <functional>

#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/filter_iterator.h"
#include "sql/executor/query/query_plan.h"
#include "sql/executor/select/row_table_scan.h"
#include "sql/executor/select/scan_request.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/executor/query_test_db.h"
#include "sql/values/relational_keys.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql {
namespace {

using namespace eval_test;

TableMetadata scan_test_table(uint32_t id = 1) {
  TableMetadata t;
  t.table_id = id;
  t.name = "t";
  t.columns = {column_metadata("a", ty(K::Integer)), column_metadata("b", ty(K::Text)),
               column_metadata("c", ty(K::Integer))};
  return t;
}

// A store with table t in the committed catalog and one open transaction over it.
struct ScanFixture : exec_testing::QueryTestDb {
  TableMetadata table = scan_test_table();

  ScanFixture() { EXPECT_TRUE(catalog.add_table(table)); }
  void put_row(uint64_t id, int32_t a) {
    TableStorage storage(txn, table);
    ASSERT_TRUE(storage.insert(id, std::vector<SqlValue>{I(a), T("x"), N()}));
  }
  QueryContext query() { return QueryContext{context, catalog}; }
  LogicalPlan plan(const std::string& sql) {
    auto parsed = parse_sql(sql);
    EXPECT_TRUE(parsed && parsed->size() == 1);
    const Planner planner{PlannerCatalog(catalog)};
    auto p = plan_statement(planner, parsed->front());
    EXPECT_TRUE(p) << sql << ": " << (p ? "" : p.error().message());
    return std::move(*p);
  }
  // The first values of the result rows, or the error text.
  std::string run(const std::string& sql) {
    const WorkingTables none;
    auto r = execute_query(plan(sql), query(), nullptr, none);
    if (!r) return r.error().message();
    std::string out;
    for (const auto& row : r->rows) out += (out.empty() ? "" : " ") + show(row.at(0));
    return out;
  }
};

TEST(SelectScan, row_table_scans_in_row_id_order_with_row_ids) {
  ScanFixture f;
  for (uint64_t id : {5, 1, 300, 3}) f.put_row(id, static_cast<int32_t>(id * 10));
  auto rows = scan_row_table(f.txn, f.table);
  ASSERT_TRUE(rows);
  std::vector<uint64_t> ids;
  for (const Row& r : *rows) ids.push_back(r.row_id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 5, 300}));
  EXPECT_EQ(show((*rows)[3].values[0]), "Integer(3000)");
  EXPECT_EQ(f.run("SELECT a FROM t"), "Integer(10) Integer(30) Integer(50) Integer(3000)");
}

TEST(SelectScan, row_scan_streams_so_a_limit_stops_before_a_damaged_row) {
  ScanFixture f;
  for (uint64_t id = 1; id <= 500; ++id) f.put_row(id, static_cast<int32_t>(id));
  // Row 501's bytes do not decode.
  ASSERT_TRUE(f.txn.put(encode_row_key(f.table.table_id, 501), Bytes{0xff, 0x01}));
  EXPECT_EQ(f.run("SELECT a FROM t LIMIT 2"), "Integer(1) Integer(2)");
  EXPECT_EQ(f.run("SELECT a FROM t WHERE a = 7 LIMIT 1"), "Integer(7)");
  EXPECT_TRUE(f.run("SELECT a FROM t").starts_with("storage error: ")) << f.run("SELECT a FROM t");

  // The rows before the damage come out first; the error follows them and ends the scan.
  auto scan = open_row_table_scan(f.txn, f.table);
  size_t good = 0;
  while (true) {
    auto r = scan->next_row();
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("storage error: "));
      break;
    }
    ASSERT_TRUE(*r) << "ended without the error";
    ++good;
  }
  EXPECT_EQ(good, 500u);
}

// A filtered scan passes over dropped rows inside the store's runs; the rows it keeps, their
// values and the error a damaged row or key gives are those of the unfiltered scan, whether the
// rows take the planned reader (c set) or the general one (c NULL), in one pass or two, and with
// the quick comparison or the full predicate.
TEST(SelectScan, filtered_scan_keeps_the_unfiltered_rows_and_errors) {
  using Op = ast::BinaryOperator;
  struct Damage {
    const char* what;
    Bytes key, value;
  };
  const std::vector<Damage> damages = {
      {"row bytes", encode_row_key(1, 301), Bytes{0xff, 0x01}},
      {"key",
       [] {
         Bytes k = encode_row_key(1, 300);
         k.push_back(0);  // sorts after row 300, inside the table's keys
         return k;
       }(),
       Bytes{0x00}},
  };
  for (const Damage& d : damages) {
    for (int variant = 0; variant < 4; ++variant) {
      SCOPED_TRACE(std::string(d.what) + " variant " + std::to_string(variant));
      ScanFixture f;
      for (uint64_t id = 1; id <= 600; ++id) {
        if (id == 301 && d.key.size() == 13) continue;
        TableStorage storage(f.txn, f.table);
        const SqlValue c = id % 2 ? N() : I(static_cast<int32_t>(id) * 3);
        ASSERT_TRUE(storage.insert(id, std::vector<SqlValue>{I(static_cast<int32_t>(id)),
                                                             T("x" + std::to_string(id)), c}));
      }
      ASSERT_TRUE(f.txn.put(d.key, d.value));
      // The reference: the unfiltered scan's rows before its error, and the error.
      std::vector<Row> all;
      std::string all_error;
      auto plain = open_row_table_scan(f.txn, f.table);
      while (true) {
        auto r = plain->next_row();
        if (!r) {
          all_error = r.error().message();
          break;
        }
        ASSERT_TRUE(*r) << "ended without the error";
        all.push_back(std::move(**r));
      }
      ASSERT_TRUE(all_error.starts_with("storage error: ")) << all_error;
      ASSERT_EQ(all.size(), 300u);

      // a > 297, or a % 1000 > 297, which the quick comparison leaves to the full predicate.
      TypedExpr a = col(0);
      if (variant >= 2) a = bin(Op::Mod, col(0), num("1000"), ty(K::Integer));
      TypedExpr pred = bin(Op::Gt, std::move(a), num("297"));
      std::optional<std::vector<uint64_t>> columns;
      if (variant % 2) columns = std::vector<uint64_t>{0};  // one pass: only a is read
      auto scan = open_filtered_row_table_scan(f.txn, f.table, columns, std::move(pred));
      for (uint64_t id = 298; id <= 300; ++id) {
        auto r = scan->next_row();
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(*r);
        const Row& want = all[id - 1];
        EXPECT_EQ((*r)->row_id, id);
        ASSERT_EQ((*r)->values.size(), 3u);
        EXPECT_EQ(show((*r)->values[0]), show(want.values[0]));
        for (size_t c = 1; c < 3; ++c) {
          EXPECT_EQ(show((*r)->values[c]), variant % 2 ? "NULL" : show(want.values[c])) << c;
        }
      }
      for (int again = 0; again < 2; ++again) {
        auto r = scan->next_row();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), all_error);
      }
    }
  }
}

// A row as "id:values, " text.
std::string row_text(const Row& row) {
  std::string out = std::to_string(row.row_id) + ":";
  for (const SqlValue& v : row.values) out += show(v) + ",";
  return out + " ";
}

// The rows of `it` as text, ending with the error that stopped it.
std::string scanned_text(RowIterator& it) {
  std::string out;
  while (true) {
    auto r = it.next_row();
    if (!r) return out + "error " + r.error().message();
    if (!*r) return out;
    out += row_text(**r);
  }
}

// The filtered scan picks one pass or two by how many of the rows it reads it keeps, and
// changes its pick as that share changes along the table; the rows, values and the error of a
// damaged row stay those of a FilterIterator over the plain scan of the same columns, over
// rows the transaction inserted, rewrote and deleted itself.
TEST(SelectScan, filtered_scan_passes_follow_the_kept_share_with_the_plain_answers) {
  using Op = ast::BinaryOperator;
  // a is id where every row is kept, id % 10 in the stretch where few are.
  const auto a_of = [](uint64_t id) {
    return static_cast<int32_t>(id > 2000 && id <= 4500 ? id % 10 : id);
  };
  for (bool damaged : {false, true}) {
    ScanFixture f;
    TableStorage storage(f.txn, f.table);
    for (uint64_t id = 1; id <= 6000; ++id) {
      const SqlValue c = id % 7 == 0 ? N() : I(static_cast<int32_t>(id * 3));
      ASSERT_TRUE(
          storage.insert(id, std::vector<SqlValue>{I(a_of(id)), T("x" + std::to_string(id)), c}));
    }
    for (uint64_t id = 13; id <= 6000; id += 13)
      ASSERT_TRUE(f.txn.delete_key(encode_row_key(1, id)));
    for (uint64_t id = 1500; id <= 2600; id += 3) {
      auto bytes = encode_row(std::vector<SqlValue>{I(a_of(id) + 1), T("rewritten"), N()});
      ASSERT_TRUE(bytes);
      ASSERT_TRUE(f.txn.put(encode_row_key(1, id), std::move(*bytes)));
    }
    for (uint64_t id = 7000; id <= 7100; ++id) {
      ASSERT_TRUE(
          storage.insert(id, std::vector<SqlValue>{I(static_cast<int32_t>(id)), T("new"), I(1)}));
    }
    // Text bytes that are not UTF-8 in b: every scan that reads b fails there.
    if (damaged) {
      auto bytes = encode_row(std::vector<SqlValue>{I(5000), T("bad"), I(1)});
      ASSERT_TRUE(bytes);
      (*bytes)[bytes->size() - 6] = 0xff;  // the text's last byte, before c's tag and 4 bytes
      ASSERT_TRUE(f.txn.put(encode_row_key(1, 5200), std::move(*bytes)));
    }
    const std::vector<std::function<TypedExpr()>> predicates = {
        [] { return bin(Op::Gt, col(0), num("8")); },
        [] {
          return bin(Op::And, bin(Op::Gt, col(0), num("0")), bin(Op::Lt, col(2), num("9000")));
        },
        [] { return between(col(0), num("5"), num("5000")); },
        [] { return bin(Op::Eq, bin(Op::Mod, col(0), num("3"), ty(K::Integer)), num("1")); },
    };
    const std::vector<std::optional<std::vector<uint64_t>>> column_sets = {
        std::nullopt, std::vector<uint64_t>{0}, std::vector<uint64_t>{0, 2},
        std::vector<uint64_t>{0, 1, 2}};
    for (size_t p = 0; p < predicates.size(); ++p) {
      for (const auto& columns : column_sets) {
        SCOPED_TRACE("damaged " + std::to_string(damaged) + " predicate " + std::to_string(p) +
                     " columns " + std::to_string(columns ? columns->size() : 9));
        FilterIterator plain(predicates[p](), open_row_table_scan(f.txn, f.table, columns));
        auto filtered = open_filtered_row_table_scan(f.txn, f.table, columns, predicates[p]());
        const std::string want = scanned_text(plain);
        ASSERT_EQ(scanned_text(*filtered), want);
        ASSERT_EQ(want.find("error") != std::string::npos,
                  damaged && (!columns || columns->size() == 3));
      }
    }
  }
}

// scanned_text through next_rows_into, `n` rows at a time.
std::string batched_text(RowIterator& it, size_t n) {
  std::string out;
  std::vector<Row> rows(n);
  while (true) {
    auto got = it.next_rows_into(rows);
    if (!got) return out + "error " + got.error().message();
    for (size_t i = 0; i < *got; ++i) out += row_text(rows[i]);
    if (*got < n) return out;
  }
}

// A table of fixed-width columns only, whose usual rows all take one size: the plain and
// filtered scans and the row count read every row as the general reader does (decode_row_columns
// row by row), over NULLs, values of other kinds, rows the transaction rewrote or deleted, and
// damaged rows: a tag, the column count or a NULL bit changed, a byte short, a byte over.
TEST(SelectScan, fixed_width_rows_read_as_the_general_reader) {
  using Op = ast::BinaryOperator;
  const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> damages = {
      {"none", [](Bytes&) {}},
      {"tag", [](Bytes& b) { b[b.size() - 5] = static_cast<uint8_t>(SqlValueKind::Text); }},
      {"count", [](Bytes& b) { b[0] = 3; }},
      {"null bit", [](Bytes& b) { b[2] = 2; }},
      {"short", [](Bytes& b) { b.pop_back(); }},
      {"over", [](Bytes& b) { b.push_back(0); }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    exec_testing::QueryTestDb db;
    const TableMetadata t =
        db.add_table(2, "n",
                     {column_metadata("a", ty(K::Integer)), column_metadata("b", ty(K::BigInt)),
                      column_metadata("c", ty(K::Double)), column_metadata("d", ty(K::Integer))});
    TableStorage storage(db.txn, t);
    for (uint64_t id = 1; id <= 3000; ++id) {
      const auto i = static_cast<int32_t>(id);
      std::vector<SqlValue> row = {I(i % 100), B(i * 7LL), D(i / 3.0), I(i)};
      if (id % 11 == 0) row[1] = N();
      if (id % 17 == 0) row[0] = T("x");
      if (id % 19 == 0) row[2] = B(5);
      ASSERT_TRUE(storage.insert(id, row));
    }
    for (uint64_t id = 13; id <= 3000; id += 13)
      ASSERT_TRUE(db.txn.delete_key(encode_row_key(2, id)));
    for (uint64_t id = 500; id <= 800; id += 3) {
      auto bytes = encode_row(std::vector<SqlValue>{I(60), B(1), D(-0.0), I(2)});
      ASSERT_TRUE(bytes);
      ASSERT_TRUE(db.txn.put(encode_row_key(2, id), std::move(*bytes)));
    }
    {
      auto bytes = encode_row(std::vector<SqlValue>{I(70), B(2), D(3.5), I(2000)});
      ASSERT_TRUE(bytes);
      damage(*bytes);
      ASSERT_TRUE(db.txn.put(encode_row_key(2, 2000), std::move(*bytes)));
    }
    // The general reader's rows of `columns`, and its error.
    const auto reference = [&](const std::optional<std::vector<uint64_t>>& columns) {
      std::vector<Row> rows;
      std::optional<std::string> error;
      auto scan = TableStorage(db.txn, t).scan_rows(0, std::nullopt);
      EXPECT_TRUE(scan);
      std::vector<uint8_t> mask;
      if (columns) {
        mask.assign(4, 0);
        for (uint64_t c : *columns) mask[c] = 1;
      }
      if (!mask.empty()) scan->decode_only(mask);
      while (true) {
        auto r = scan->next();
        if (!r) {
          error = "storage error: " + r.error().message();
          break;
        }
        if (!*r) break;
        rows.push_back(Row{std::move((*r)->second), (*r)->first});
      }
      return std::pair{std::move(rows), error};
    };
    // Their text with only the rows `keep` is TRUE for; an error of `keep` ends it, as it ends
    // scanned_text.
    const auto text_of = [](const std::vector<Row>& rows, const std::optional<std::string>& error,
                            const std::function<Result<bool, ExecutorError>(const Row&)>& keep) {
      std::string out;
      for (const Row& r : rows) {
        auto kept = keep(r);
        if (!kept) return out + "error " + kept.error().message();
        if (*kept) out += row_text(r);
      }
      return error ? out + "error " + *error : out;
    };
    const auto all = [](const Row&) -> Result<bool, ExecutorError> { return true; };

    const auto [none, none_error] = reference(std::vector<uint64_t>{});
    auto counted = count_row_table_rows(db.txn, t);
    EXPECT_EQ(counted ? std::to_string(*counted) : counted.error().message(),
              none_error ? *none_error : std::to_string(none.size()));

    const std::vector<std::function<TypedExpr()>> predicates = {
        [] { return bin(Op::Gt, col(0), num("50")); },
        [] {
          return bin(Op::And, between(col(0), num("10"), num("65")),
                     bin(Op::Lt, col(3), num("2500")));
        },
        [] { return bin(Op::Lt, col(2, ty(K::Double)), num("100.5", K::Double)); },
    };
    for (const auto& columns : std::vector<std::optional<std::vector<uint64_t>>>{
             std::nullopt, std::vector<uint64_t>{0}, std::vector<uint64_t>{1, 3},
             std::vector<uint64_t>{0, 2, 3}}) {
      SCOPED_TRACE(columns ? columns->size() : 9);
      const auto [rows, error] = reference(columns);
      auto plain = open_row_table_scan(db.txn, t, columns);
      EXPECT_EQ(scanned_text(*plain), text_of(rows, error, all));
      if (columns && columns->size() != 3) continue;
      for (size_t p = 0; p < predicates.size(); ++p) {
        SCOPED_TRACE(p);
        const PreparedExpr prepared(predicates[p]());
        const std::string want = text_of(rows, error, [&](const Row& r) {
          return prepared.evaluate_predicate(RowContext{r.values, 0});
        });
        auto filtered = open_filtered_row_table_scan(db.txn, t, columns, predicates[p]());
        EXPECT_EQ(scanned_text(*filtered), want);
        // In batches the rows before an error are not handed out; the rest is the same.
        auto batched = open_filtered_row_table_scan(db.txn, t, columns, predicates[p]());
        const std::string got = batched_text(*batched, 7);
        const size_t error_at = got.find("error ");
        EXPECT_TRUE(want.starts_with(got.substr(0, error_at)));
        EXPECT_EQ(got.substr(std::min(error_at, got.size())),
                  want.substr(std::min(want.find("error "), want.size())));
      }
    }
  }
}

TEST(SelectScan, operator_tree_refusals_and_missing_tables) {
  ScanFixture f;
  const WorkingTables none;
  auto insert = execute_query_plan(LogicalPlan{LogicalPlan::Insert{"t", {}, {}, {}, {}}}, f.query(),
                                   nullptr, none);
  ASSERT_FALSE(insert);
  EXPECT_TRUE(insert.error().message().starts_with(
      "unsupported operation: unsupported query plan: Insert {"))
      << insert.error().message();
  auto missing = execute_query_plan(LogicalPlan{LogicalPlan::Scan{"nope", Projection::all({})}},
                                    f.query(), nullptr, none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "table not found: nope");
  // Also under a filter: only a known columnar table takes the fused path.
  LogicalPlan filtered{LogicalPlan::Filter{
      LogicalPlanBox(LogicalPlan{LogicalPlan::Scan{"nope", Projection::all({})}}), num("1")}};
  auto missing_below = execute_query_plan(std::move(filtered), f.query(), nullptr, none);
  ASSERT_FALSE(missing_below);
  EXPECT_EQ(missing_below.error().message(), "table not found: nope");
  // A FROM-less query sees one row without values.
  EXPECT_EQ(f.run("SELECT 1 + 1"), "Integer(2)");
}

// Chains are as long as the SQL text allows; they must neither recurse per link nor copy the
// rest of the chain per link.
TEST(SelectScan, long_set_operation_chain_runs) {
  ScanFixture f;
  std::string sql = "SELECT 1";
  for (int i = 0; i < 30000; ++i) sql += i % 2 ? " UNION ALL SELECT 2" : " UNION SELECT 1";
  const std::string got = f.run(sql);
  EXPECT_TRUE(got.starts_with("Integer(1) Integer(2) Integer(2)")) << got.substr(0, 200);
}

// Values (1), (2), (3) as a node with one column x.
LogicalPlan one_two_three() {
  LogicalPlan::Values v;
  for (const char* n : {"1", "2", "3"}) v.rows.push_back({num(n)});
  v.schema = {column_metadata("x", ty(K::Integer))};
  return LogicalPlan{std::move(v)};
}

TEST(SelectScan, correlated_nodes_read_the_outer_row_and_cut_it_off) {
  ScanFixture f;
  const Row outer{{I(2)}, 0};
  const WorkingTables none;
  using Op = ast::BinaryOperator;
  // Inside these plans position 0 is x and position 1 the outer row's value.
  auto firsts = [&](LogicalPlan plan) {
    auto r = execute_query(std::move(plan), f.query(), &outer, none);
    if (!r) return r.error().message();
    std::string out;
    for (const auto& row : r->rows) {
      out += (out.empty() ? "" : " ") + show(row.at(0)) + "/" + std::to_string(row.size());
    }
    return out;
  };
  LogicalPlan filtered{
      LogicalPlan::Filter{LogicalPlanBox(one_two_three()), bin(Op::Gt, col(0), col(1))}};
  EXPECT_EQ(firsts(std::move(filtered)), "Integer(3)/1");

  std::vector<SortExpr> eq_outer;
  eq_outer.push_back(SortExpr{bin(Op::Eq, col(0), col(1)), false, false});
  LogicalPlan sorted{LogicalPlan::Sort{LogicalPlanBox(one_two_three()), eq_outer}};
  EXPECT_EQ(firsts(std::move(sorted)), "Integer(2)/1 Integer(1)/1 Integer(3)/1");

  std::vector<SortExpr> gt_outer;
  gt_outer.push_back(SortExpr{bin(Op::Gt, col(0), col(1)), true, false});
  LogicalPlan tied{LogicalPlan::Limit{LogicalPlanBox(one_two_three()), 1, std::nullopt, gt_outer}};
  EXPECT_EQ(firsts(std::move(tied)), "Integer(1)/1 Integer(2)/1");

  LogicalPlan distinct{LogicalPlan::DistinctOn{LogicalPlanBox(one_two_three()), 1, gt_outer}};
  EXPECT_EQ(firsts(std::move(distinct)), "Integer(1)/1 Integer(3)/1");

  LogicalPlan projected{LogicalPlan::Project{
      LogicalPlanBox(one_two_three()),
      Projection::of({ProjectedColumn{bin(Op::Add, col(0), col(1), ty(K::Integer)), "y"}})}};
  EXPECT_EQ(firsts(std::move(projected)), "Integer(3)/1 Integer(4)/1 Integer(5)/1");

  LogicalPlan::Values reads_outer;
  reads_outer.rows.push_back({col(0)});
  reads_outer.schema = {column_metadata("o", ty(K::Integer))};
  EXPECT_EQ(firsts(LogicalPlan{std::move(reads_outer)}), "Integer(2)/1");
}

// A row-group predicate as text, for comparing with the expected shapes.
std::string rgp_text(const std::optional<RowGroupPredicate>& p) {
  if (!p) return "none";
  using P = RowGroupPredicate;
  auto v = [](const std::optional<SqlValue>& x) { return x ? show(*x) : std::string("none"); };
  return std::visit(
      [&](const auto& n) -> std::string {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, P::Equals>) {
          return "Eq{" + std::to_string(n.column) + "," + show(n.value) + "}";
        } else if constexpr (std::is_same_v<N, P::Range>) {
          return "Range{" + std::to_string(n.column) + "," + v(n.lower) + "," + v(n.upper) + "}";
        } else if constexpr (std::is_same_v<N, P::NullCheck>) {
          return "IsNull{" + std::to_string(n.column) + "," + (n.is_null ? "true" : "false") + "}";
        } else {
          std::string out = std::is_same_v<N, P::And> ? "And[" : "Or[";
          for (size_t i = 0; i < n.members.size(); ++i) {
            out += (i ? "," : "") + rgp_text(n.members[i]);
          }
          return out + "]";
        }
      },
      p->value);
}

// The Filter's predicate and the Scan's projection of a planned `SELECT ... WHERE ...`.
std::pair<TypedExpr, Projection> filter_over_scan(ScanFixture& f, const std::string& sql) {
  LogicalPlan plan = f.plan(sql);
  const auto* filter = plan.as<LogicalPlan::Filter>();
  EXPECT_TRUE(filter) << sql;
  const auto* scan = filter->input->as<LogicalPlan::Scan>();
  EXPECT_TRUE(scan) << sql;
  return {filter->predicate, scan->projection};
}

TEST(SelectScan, row_group_predicates_from_where_clauses) {
  ScanFixture f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a = 5 AND b > 'x'", "And[Eq{0,Integer(5)},Range{1,Text(x),none}]"},
      {"5 = a", "Eq{0,Integer(5)}"},
      {"10 > a", "Range{0,none,Integer(10)}"},
      {"a <= 10", "Range{0,none,Integer(10)}"},
      {"10 <= a", "Range{0,Integer(10),none}"},
      {"a BETWEEN 1 AND 9", "Range{0,Integer(1),Integer(9)}"},
      {"a NOT BETWEEN 1 AND 9", "none"},
      {"a <> 1", "none"},
      {"a IS NOT NULL", "IsNull{0,false}"},
      {"b IS NULL OR c = 2", "Or[IsNull{1,true},Eq{2,Integer(2)}]"},
      {"a = CAST('1' AS INTEGER)", "none"},
      {"a = 5 AND upper(b) = 'X'", "none"},
      {"a = c", "none"},
      {"a = 1 / 0", "none"},
  };
  for (const auto& [where, expected] : cases) {
    auto [predicate, projection] = filter_over_scan(f, "SELECT a FROM t WHERE " + where);
    EXPECT_EQ(rgp_text(row_group_predicate_from_expr(predicate)), expected) << where;
  }
}

TEST(SelectScan, scan_requests_name_the_columns_to_decode) {
  ScanFixture f;
  auto [c_positive, star] = filter_over_scan(f, "SELECT a, b FROM t WHERE c > 0");
  // All([a, b]) with `c > 0` decodes a, b and c.
  const ColumnarScanRequest with =
      scan_request_with_predicate(f.table, Projection::all({"a", "b"}), c_positive);
  EXPECT_EQ(with.columns, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_TRUE(with.predicate.has_value());
  EXPECT_EQ(rgp_text(with.row_group_predicate), "Range{2,Integer(0),none}");
  EXPECT_EQ(with.table_id, 1u);
  const ColumnarScanRequest without =
      scan_request_without_predicate(f.table, Projection::all({"b"}), c_positive);
  EXPECT_EQ(without.columns, (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(without.predicate || without.row_group_predicate);

  const std::vector<std::pair<std::string, std::vector<uint64_t>>> projections = {
      {"SELECT c, a FROM t WHERE true", {0, 2}},
      // No column read at all: every column, so each stored row still yields one row.
      {"SELECT 1 FROM t WHERE true", {0, 1, 2}},
      {"SELECT a + c FROM t WHERE true", {0, 2}},
      // What a subquery reads of the row is not tracked: every column.
      {"SELECT (SELECT b) FROM t WHERE true", {0, 1, 2}},
  };
  for (const auto& [sql, expected] : projections) {
    auto [pred, projection] = filter_over_scan(f, sql);
    EXPECT_EQ(needed_columns_of_projection(projection, f.table), expected) << sql;
  }
  EXPECT_EQ(needed_columns_of_projection(Projection::all({"c", "zz", "a"}), f.table),
            (std::vector<uint64_t>{2, 0}));
}

}  // namespace
}  // namespace morvel::sql
