// The streaming operators over hand-built inputs: how many rows they pull, what they pass on,
// and where their errors surface.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "sql/executor/query/distinct_on_iterator.h"
#include "sql/executor/query/filter_iterator.h"
#include "sql/executor/query/group_key.h"
#include "sql/executor/query/limit_iterator.h"
#include "sql/executor/query/materialized_rows.h"
#include "sql/executor/query/row_lists.h"
#include "sql/executor/query/set_operation.h"
#include "sql/executor/query/values_rows.h"
#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql {
namespace {

using namespace eval_test;
using Op = ast::BinaryOperator;

// Rows of the given first-column values (row ids 10, 11, ...), counting the pulls that
// returned a row.
class CountingRows final : public RowIterator {
 public:
  // The row id is 10 plus the position, so the third row has id 12. The counter is borrowed: it
  // must outlive the iterator, and nothing here sets it to zero, so iterators given the same
  // counter add to one count.
  explicit CountingRows(std::vector<std::vector<SqlValue>> rows, size_t* pulled) : pulled_(pulled) {
    for (size_t i = 0; i < rows.size(); ++i) rows_.push_back(Row{std::move(rows[i]), 10 + i});
  }
  Result<std::optional<Row>, ExecutorError> next_row() override {
    // The end is returned before the counter moves, so only real rows are counted, and each later
    // pull reports the end again.
    if (next_ == rows_.size()) return std::optional<Row>();
    ++*pulled_;
    return std::optional<Row>(rows_[next_++]);
  }
  const std::vector<ColumnMetadata>& schema() const override { return schema_; }

 private:
  std::vector<Row> rows_;
  // The schema is always two Integer columns, whatever the rows hold: ints() builds rows of one
  // value, and the DISTINCT ON rows put BigInt and NULL in the first column.
  std::vector<ColumnMetadata> schema_{column_metadata("a", ty(K::Integer)),
                                      column_metadata("b", ty(K::Integer))};
  size_t next_ = 0;
  size_t* pulled_;
};

// Each value becomes a row of one column, with nullopt as SQL NULL.
std::vector<std::vector<SqlValue>> ints(const std::vector<std::optional<int>>& values) {
  std::vector<std::vector<SqlValue>> out;
  for (auto v : values) out.push_back({v ? I(*v) : N()});
  return out;
}

// The rows an operator hands out until its end, as "first value@row id" texts, or the first
// error as its message.
std::vector<std::string> drain_text(RowIterator& it) {
  std::vector<std::string> out;
  while (true) {
    auto r = it.next_row();
    // The message is added after the rows that came before the error. The iterator stays usable,
    // so a second call goes on with the pull after the failed one, as the limit and filter tests
    // do.
    if (!r) {
      out.push_back(r.error().message());
      return out;
    }
    // A successful result holding no row is the end of the input, which is different from a row
    // without values, shown below as "-@id".
    if (!*r) return out;
    const Row& row = **r;
    out.push_back((row.values.empty() ? "-" : show(row.values[0])) + "@" +
                  std::to_string(row.row_id));
  }
}

SortExpr key(TypedExpr e, bool asc = true, bool nulls_first = false) {
  return SortExpr{std::move(e), asc, nulls_first};
}

TEST(QueryOperators, limit_offset_and_ties_pull_only_what_they_need) {
  struct Case {
    const char* name;
    std::vector<std::optional<int>> input;
    std::optional<uint64_t> limit;
    uint64_t offset;
    bool ties;
    std::vector<std::string> out;
    size_t pulled;
  };
  // The pull count includes skipped rows: limit 2 offset 1 over four rows skips id 10, hands out
  // 11 and 12 and leaves 13 unread, so 3. With ties the operator must see the key change: over 1,
  // 2, 2, 2, 3, 3 it reads the fifth row, finds 3 instead of 2 and does not hand it out.
  const std::vector<Case> cases = {
      {"limit 2 offset 1", {1, 2, 3, 4}, 2, 1, false, {"Integer(2)@11", "Integer(3)@12"}, 3},
      {"limit 0 never pulls", {1, 2}, 0, 0, false, {}, 0},
      {"limit 0 with ties never pulls", {1, 2}, 0, 0, true, {}, 0},
      {"offset past the end", {1, 2}, std::nullopt, 5, false, {}, 2},
      {"offset without limit",
       {1, 2, 3},
       std::nullopt,
       1,
       false,
       {"Integer(2)@11", "Integer(3)@12"},
       3},
      {"ties read the first row past them",
       {1, 2, 2, 2, 3, 3},
       2,
       0,
       true,
       {"Integer(1)@10", "Integer(2)@11", "Integer(2)@12", "Integer(2)@13"},
       5},
      {"ties ending with the input",
       {1, 2, 2},
       2,
       0,
       true,
       {"Integer(1)@10", "Integer(2)@11", "Integer(2)@12"},
       3},
      {"NULL ties with NULL",
       {1, std::nullopt, std::nullopt, 4},
       2,
       0,
       true,
       {"Integer(1)@10", "NULL@11", "NULL@12"},
       4},
  };
  for (const Case& c : cases) {
    size_t pulled = 0;
    std::vector<SortExpr> ties;
    // An empty tie list means a plain limit; otherwise rows tie when their first column is equal.
    if (c.ties) ties.push_back(key(col(0)));
    LimitIterator limit(std::make_unique<CountingRows>(ints(c.input), &pulled), c.limit, c.offset,
                        std::move(ties));
    EXPECT_EQ(drain_text(limit), c.out) << c.name;
    // Past the end nothing more is read.
    EXPECT_EQ(drain_text(limit), std::vector<std::string>{}) << c.name;
    // Checked after both drains, so a pull made by the second one would show up here too.
    EXPECT_EQ(pulled, c.pulled) << c.name;
  }
}

TEST(QueryOperators, limit_tie_key_error_surfaces_on_its_pull) {
  size_t pulled = 0;
  std::vector<SortExpr> ties;
  // The key is 10 / a, which fails for the second row. The three rows never fill the limit of 5,
  // so the error shows that keys are evaluated for rows before the limit is reached as well.
  ties.push_back(key(bin(Op::Div, num("10"), col(0), ty(K::Integer))));
  LimitIterator limit(std::make_unique<CountingRows>(ints({1, 0, 5}), &pulled), 5, 0,
                      std::move(ties));
  EXPECT_EQ(drain_text(limit),
            (std::vector<std::string>{"Integer(1)@10", "evaluation error: division by zero"}));
  // The failed row is gone and the counters stayed: the next row still counts.
  EXPECT_EQ(drain_text(limit), std::vector<std::string>{"Integer(5)@12"});
}

TEST(QueryOperators, filter_keeps_true_only_and_continues_after_an_error) {
  size_t pulled = 0;
  // 10 / a > 2: a = 1 passes, a = 0 fails, a = NULL is NULL, a = 5 is false, a = 2 passes.
  FilterIterator filter(bin(Op::Gt, bin(Op::Div, num("10"), col(0), ty(K::Integer)), num("2")),
                        std::make_unique<CountingRows>(ints({1, 0, std::nullopt, 5, 2}), &pulled));
  EXPECT_EQ(drain_text(filter),
            (std::vector<std::string>{"Integer(1)@10", "evaluation error: division by zero"}));
  // The second drain starts behind the failed row: NULL is dropped, 10 / 5 = 2 is not above 2, and
  // 10 / 2 = 5 passes. Row id 14 is the fifth input row, so dropped rows do not renumber the rest.
  EXPECT_EQ(drain_text(filter), std::vector<std::string>{"Integer(2)@14"});
  EXPECT_EQ(filter.schema().size(), 2u);

  // A non-Boolean predicate drops every row rather than failing.
  pulled = 0;
  FilterIterator non_boolean(col(0), std::make_unique<CountingRows>(ints({1, 2}), &pulled));
  EXPECT_EQ(drain_text(non_boolean), std::vector<std::string>{});
}

TEST(QueryOperators, distinct_on_keeps_the_first_row_of_each_key_run) {
  // Already sorted by (a, b), NULL a last; equal keys compare as sort values.
  std::vector<std::vector<SqlValue>> sorted = {
      {I(1), I(5)}, {I(1), I(6)}, {B(1), I(0)}, {I(2), I(0)}, {N(), I(1)}, {N(), I(2)},
  };
  std::vector<SortExpr> order_by;
  order_by.push_back(key(col(0)));
  order_by.push_back(key(col(1)));
  size_t pulled = 0;
  // With a key count of 1 only column a is compared, so (1, 6) with id 11 falls into the run of
  // (1, 5) and is dropped, as is the second NULL row.
  DistinctOnIterator one_key(std::make_unique<CountingRows>(sorted, &pulled), order_by, 1);
  // Integer 1 and BigInt 1 are different keys; the NULLs form one group.
  EXPECT_EQ(drain_text(one_key), (std::vector<std::string>{"Integer(1)@10", "BigInt(1)@12",
                                                           "Integer(2)@13", "NULL@14"}));
  // A key count past the ORDER BY list uses all of it.
  DistinctOnIterator all_keys(std::make_unique<CountingRows>(sorted, &pulled), order_by, 9);
  // No two rows agree in both a and b, so all six stay.
  EXPECT_EQ(drain_text(all_keys).size(), 6u);
  DistinctOnIterator empty(std::make_unique<CountingRows>(ints({}), &pulled), order_by, 1);
  EXPECT_EQ(drain_text(empty), std::vector<std::string>{});
}

TEST(QueryOperators, values_rows_number_rows_and_fail_on_the_failing_pull) {
  std::vector<std::vector<TypedExpr>> rows;
  rows.push_back({num("1")});
  rows.push_back({col(0)});  // reads the outer row's first value
  rows.push_back({bin(Op::Div, num("1"), num("0"), ty(K::Integer))});
  // The last argument is the outer row that col(0) reads, hence the 7. Row ids count from 0. The
  // division fails only when its own row is pulled, so the two rows before it still come out.
  ValuesRows values(std::move(rows), {column_metadata("column1", ty(K::Integer))}, {I(7)});
  EXPECT_EQ(drain_text(values), (std::vector<std::string>{"Integer(1)@0", "Integer(7)@1",
                                                          "evaluation error: division by zero"}));
}

TEST(QueryOperators, row_lists_extend_and_truncate_keep_row_ids) {
  const Row outer{{T("o1"), T("o2")}, 99};
  size_t pulled = 0;
  auto extended =
      collect_rows_extended(std::make_unique<CountingRows>(
                                std::vector<std::vector<SqlValue>>{{I(1)}, {I(2), I(3)}}, &pulled),
                            &outer);
  ASSERT_TRUE(extended);
  ASSERT_EQ(extended->size(), 2u);
  // Two values of its own and two from the outer row: 2, 3, o1, o2.
  EXPECT_EQ((*extended)[1].values.size(), 4u);
  // The id is the input row's own, not the outer row's 99.
  EXPECT_EQ((*extended)[1].row_id, 11u);
  // The number says how many values are dropped from the end, not how many are kept: 2, 3, o1, o2
  // cut by 3 leaves 2, and 1, o1, o2 leaves nothing.
  const std::vector<Row> cut = truncate_rows(std::move(*extended), 3);
  EXPECT_TRUE(cut[0].values.empty());  // narrower than the cut
  ASSERT_EQ(cut[1].values.size(), 1u);
  EXPECT_EQ(show(cut[1].values[0]), "Integer(2)");
  EXPECT_EQ(cut[1].row_id, 11u);
  // Without an outer row the width does not change.
  EXPECT_EQ(extend_row(cut[1], nullptr).values.size(), 1u);
}

TEST(QueryOperators, set_operations_match_by_value_identity) {
  using SO = ast::SetOperator;
  auto rows = [](std::vector<SqlValue> firsts) {
    ValueRows out;
    for (auto& v : firsts) out.push_back({std::move(v)});
    return out;
  };
  auto text = [](const ValueRows& r) {
    std::string out;
    for (const auto& row : r) out += (out.empty() ? "" : " ") + show(row[0]);
    return out;
  };
  struct Case {
    SO op;
    bool all;
    std::vector<SqlValue> left, right;
    std::string out;
  };
  // Results keep the order of first appearance, left side before right. The distinct forms drop
  // repeats even against an empty side. NULL matches NULL here, and INTERSECT ALL keeps the
  // smaller count: three NULLs against two give two.
  const std::vector<Case> cases = {
      {SO::Union, false, {}, {I(2), I(2), I(1)}, "Integer(2) Integer(1)"},
      {SO::Intersect, false, {I(1)}, {}, ""},
      {SO::Intersect, true, {I(1)}, {}, ""},
      {SO::Except, false, {I(1), I(1), I(2)}, {}, "Integer(1) Integer(2)"},
      {SO::Except, true, {I(1), I(1)}, {}, "Integer(1) Integer(1)"},
      {SO::Except, true, {}, {I(1)}, ""},
      {SO::Union, true, {}, {I(1), I(1)}, "Integer(1) Integer(1)"},
      // Integer 1 is not BigInt 1, Decimal 1.0 is not 1.00, 0.0 is not -0.0.
      {SO::Intersect, false, {I(1), Dec(10, 1), D(0.0)}, {B(1), Dec(100, 2), D(-0.0)}, ""},
      {SO::Union,
       false,
       {I(1), Dec(10, 1)},
       {B(1), Dec(10, 1)},
       "Integer(1) Decimal(1.0) BigInt(1)"},
      {SO::Intersect, true, {N(), N(), N()}, {N(), N()}, "NULL NULL"},
  };
  for (const Case& c : cases) {
    auto r = execute_set_operation(c.op, c.all, rows(c.left), rows(c.right));
    ASSERT_TRUE(r);
    EXPECT_EQ(text(*r), c.out) << static_cast<int>(c.op) << " all=" << c.all;
  }
}

// Thousands of two-column rows, enough distinct keys to grow the key tables several times:
// every operation keeps exactly the rows a plain count of each row key says it keeps.
TEST(QueryOperators, set_operations_agree_with_counting_keys) {
  using SO = ast::SetOperator;
  // The fixed seed gives the same rows on every run.
  std::mt19937 rng(5);
  auto side = [&](size_t n, int spread) {
    ValueRows out;
    for (size_t i = 0; i < n; ++i) {
      const int k = static_cast<int>(rng() % spread);
      // Multiples of 7 become NULL, so those rows differ only in their 13 texts and repeat often:
      // k = 0, 91 and 182 all give (NULL, t0).
      out.push_back({k % 7 == 0 ? N() : I(k), SqlValue::text("t" + std::to_string(k % 13))});
    }
    return out;
  };
  auto key_of = [](const std::vector<SqlValue>& row) { return *encode_row_key(row); };
  // Rows of no values all share the empty key.
  auto empty = execute_set_operation(SO::Union, false, ValueRows(3), ValueRows(2));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 1u);
  for (int round = 0; round < 3; ++round) {
    const ValueRows left = side(3000, 2500), right = side(2000, 2500);
    // How often each key occurs on the right side.
    std::map<Bytes, uint64_t> in_right;
    for (const auto& row : right) ++in_right[key_of(row)];
    for (SO op : {SO::Union, SO::Intersect, SO::Except}) {
      for (bool all : {false, true}) {
        ValueRows expected;
        // A fresh copy for each operation, because the ALL forms use the counts up.
        std::map<Bytes, uint64_t> counts = in_right;
        std::map<Bytes, bool> seen;
        for (const auto& row : left) {
          const Bytes k = key_of(row);
          bool keep = false;
          if (op == SO::Union) {
            keep = all || !seen[k];
          } else if (all) {
            // Each match uses up one right row. For a key three times on the left and once on the
            // right, INTERSECT ALL keeps the first and EXCEPT ALL the other two.
            const bool matched = counts[k] > 0;
            if (matched) --counts[k];
            keep = matched == (op == SO::Intersect);
          } else {
            // The distinct forms only ask whether the right side has the key at all, so the count
            // is left alone and only the first left row of a key can stay.
            keep = (counts[k] > 0) == (op == SO::Intersect) && !seen[k];
          }
          // Must come after the decision above, or the first row of a key would count as its own
          // repeat.
          seen[k] = true;
          if (keep) expected.push_back(row);
        }
        // Only UNION takes rows from the right side. The seen keys still include the left ones, so
        // the distinct form skips rows already handed out from there.
        if (op == SO::Union) {
          for (const auto& row : right) {
            const Bytes k = key_of(row);
            if (all || !seen[k]) expected.push_back(row);
            seen[k] = true;
          }
        }
        auto got = execute_set_operation(op, all, left, right);
        ASSERT_TRUE(got);
        // Equal sizes are required first, so the loop below can index both lists; it compares the
        // order as well as the content.
        ASSERT_EQ(got->size(), expected.size()) << static_cast<int>(op) << " all=" << all;
        for (size_t i = 0; i < expected.size(); ++i) {
          ASSERT_EQ(key_of((*got)[i]), key_of(expected[i])) << static_cast<int>(op) << " " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvel::sql
