// The row-table scan's column batches against its row path: the same rows, row ids, values and
// error at the same row, over NULLs, values of another kind than their column's, rows the
// transaction inserted, rewrote and deleted, damaged rows, and pushed filters.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "sql/executor/select/row_table_scan.h"
#include "sql/executor/select/scan_filter.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/evaluator/typed_builders.h"
#include "sql/tests/executor/query_test_db.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_decode_plan.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql::scan_batches_test {

using namespace eval_test;

// "id:v,v, " per row of `columns`, ending with "error <message>" when the scan failed.
std::string batch_rows_text(RowIterator& it, std::span<const uint64_t> columns) {
  std::string out;
  while (true) {
    auto r = it.next_row();
    if (!r) return out + "error " + r.error().message();
    if (!*r) return out;
    out += std::to_string((*r)->row_id) + ":";
    for (uint64_t c : columns) out += show((*r)->values[c]) + ",";
    out += " ";
  }
}

std::string batches_text(RowIterator& it, std::span<const uint64_t> columns) {
  EXPECT_TRUE(it.open_batches(columns));
  std::string out;
  ColumnBatch batch;
  while (true) {
    auto got = it.next_batch(batch);
    if (!got) return out + "error " + got.error().message();
    if (!*got) return out;
    EXPECT_EQ(batch.vectors.size(), columns.size());
    for (size_t i = 0; i < batch.count(); ++i) {
      const size_t at = batch.row_at(i);
      out += std::to_string(batch.row_ids[at]) + ":";
      for (const BatchVector& v : batch.vectors) out += show(v.value_at(at)) + ",";
      out += " ";
    }
  }
}

TypedExpr negation(TypedExpr e) {
  TypedExprKind::UnaryOp u;
  u.op = ast::UnaryOperator::Not;
  u.operand = TypedExprBox(std::move(e));
  return make(std::move(u), ty(K::Boolean));
}

TEST(ScanBatches, batches_hand_out_the_row_path_rows_values_and_error) {
  using Op = ast::BinaryOperator;
  const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> damages = {
      {"none", [](Bytes&) {}},
      {"short", [](Bytes& b) { b.pop_back(); }},
      {"tag",
       [](Bytes& b) {
         const auto text = static_cast<uint8_t>(SqlValueKind::Text);
         b[3] = b[3] == text ? static_cast<uint8_t>(SqlValueKind::BigInt) : text;
       }},
      {"key", [](Bytes&) {}},  // a key of the table's range that is no row key, after row 2002
  };
  for (const auto& [what, damage] : damages) {
    // Rows of fixed-width columns, with a text last, with a BOOLEAN that only the general
    // reader reads, and with a text first (every other column then at each row's own offset).
    for (int shape = 0; shape < 4; ++shape) {
      const bool with_text = shape > 0, general = shape == 2, text_first = shape == 3;
      // Column c of the fixed-width four is at c + o; the text at `text`.
      const uint64_t o = text_first ? 1 : 0;
      const uint64_t text = text_first ? 0 : 4;
      SCOPED_TRACE(std::string(what) + " shape " + std::to_string(shape));
      exec_testing::QueryTestDb db;
      std::vector<ColumnMetadata> columns = {
          column_metadata("a", ty(K::Integer)), column_metadata("b", ty(K::BigInt)),
          column_metadata("c", ty(K::Double)),
          column_metadata("d", ty(general ? K::Boolean : K::Integer))};
      if (with_text) {
        columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(text),
                       column_metadata("e", ty(K::Text)));
      }
      const TableMetadata t = db.add_table(2, "n", columns);
      TableStorage storage(db.txn, t);
      const auto row_of = [&](uint64_t id) {
        const auto i = static_cast<int32_t>(id);
        std::vector<SqlValue> row = {I(i % 100), B(i * 7LL - 9000), D(i / 3.0),
                                     general ? Bo(i % 3 == 0) : I(i % 3)};
        if (id % 11 == 0) row[1] = N();
        if (id % 17 == 0) row[0] = T("x");  // another kind than the column's
        if (id % 19 == 0) row[2] = B(5);
        if (id % 23 == 0) row[2] = D(std::nan(""));
        if (id % 29 == 0) row[3] = N();
        if (with_text) {
          // Texts of varying length, one of them NULL now and then.
          SqlValue e = id % 31 == 0 ? N() : T(std::string(i % 7, 'w') + std::to_string(i % 50));
          row.insert(row.begin() + static_cast<std::ptrdiff_t>(text), std::move(e));
        }
        return row;
      };
      for (uint64_t id = 1; id <= 3000; ++id) ASSERT_TRUE(storage.insert(id, row_of(id)));
      for (uint64_t id = 13; id <= 3000; id += 13)
        ASSERT_TRUE(db.txn.delete_key(encode_row_key(2, id)));
      for (uint64_t id = 500; id <= 800; id += 3) {
        std::vector<SqlValue> row = row_of(id);
        row[o + 0] = I(60);
        row[o + 2] = D(-0.0);
        auto bytes = encode_row(row);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(db.txn.put(encode_row_key(2, id), std::move(*bytes)));
      }
      {
        auto bytes = encode_row(row_of(2002));
        ASSERT_TRUE(bytes);
        damage(*bytes);
        ASSERT_TRUE(db.txn.put(encode_row_key(2, 2002), std::move(*bytes)));
        if (std::string_view(what) == "key") {
          Bytes key = encode_row_key(2, 2002);
          key.push_back(0);
          ASSERT_TRUE(db.txn.put(key, *encode_row(row_of(1))));
        }
      }
      const std::vector<std::function<std::optional<TypedExpr>()>> predicates = {
          [] { return std::nullopt; },
          [o] { return bin(Op::Gt, col(o), num("50")); },
          [o] {
            return bin(Op::And, between(col(o), num("10"), num("65")),
                       bin(Op::Lt, col(o + 2, ty(K::Double)), num("700.5", K::Double)));
          },
          [o] { return bin(Op::Eq, bin(Op::Mod, col(o), num("3"), ty(K::Integer)), num("1")); },
          [o] {
            return negation(bin(Op::Or, bin(Op::Lt, col(o + 1, ty(K::BigInt)), num("0")),
                                bin(Op::Gt, col(o + 2, ty(K::Double)), num("500"))));
          },
          [o] {
            return bin(Op::And, bin(Op::Gt, num("70"), col(o)),
                       bin(Op::Lt, col(o), num("40.5", K::Double)));
          },
          [o] {
            return bin(Op::Or, between(col(o + 1, ty(K::BigInt)), num("-100"), num("900"), true),
                       bin(Op::GtEq, col(o + 2, ty(K::Double)), num("300")));
          },
      };
      std::vector<std::vector<uint64_t>> column_sets = {
          {}, {o}, {o + 2, o}, {o, o + 1, o + 2, o + 3}};
      if (with_text) {
        column_sets.push_back({text, o});
        column_sets.push_back({o, o + 1, o + 2, o + 3, text});
      }
      // The rows as the writing transaction sees them, then committed and read by a reader.
      for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
          ASSERT_TRUE(db.txn.commit());
          db.txn = db.store.begin(TxnMode::ReadOnly);
        }
        for (size_t p = 0; p < predicates.size(); ++p) {
          for (const std::vector<uint64_t>& asked : column_sets) {
            SCOPED_TRACE("pass " + std::to_string(pass) + " predicate " + std::to_string(p) +
                         " columns " + std::to_string(asked.size()));
            // Decoded: the asked columns and the predicate's.
            std::optional<std::vector<uint64_t>> decoded =
                std::vector<uint64_t>{o, o + 1, o + 2, o + 3};
            if (std::find(asked.begin(), asked.end(), text) != asked.end()) {
              decoded->push_back(text);
            }
            if (asked.size() == 1 && p == 0) decoded = asked;
            const auto open = [&] {
              std::optional<TypedExpr> pred = predicates[p]();
              return pred ? open_filtered_row_table_scan(db.txn, t, decoded, std::move(*pred))
                          : open_row_table_scan(db.txn, t, decoded);
            };
            auto rows = open();
            auto batches = open();
            const std::string want = batch_rows_text(*rows, asked);
            ASSERT_EQ(batches_text(*batches, asked), want);
          }
        }
      }
    }
  }
}

// The raw filter told over a chunk of rows (at one layout's offsets and at each row's own) and
// row by row against the evaluator: random
// predicates of comparisons, BETWEEN, AND, OR and NOT over INTEGER, BIGINT and DOUBLE columns
// (NaN, -0.0 and extremes among the values), with every column present and with one NULL. Each
// row is kept when the evaluator says TRUE; a row left to the evaluator (-1) holds a NaN the
// filter reads.
TEST(ScanBatches, raw_filter_over_rows_answers_as_the_evaluator) {
  using Op = ast::BinaryOperator;
  std::mt19937_64 rng(72);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<ColumnMetadata> columns = {column_metadata("a", ty(K::Integer)),
                                               column_metadata("b", ty(K::BigInt)),
                                               column_metadata("c", ty(K::Double))};
  const std::vector<std::pair<const char*, K>> constants = {
      {"0", K::Integer},  {"7", K::Integer},  {"2147483647", K::Integer}, {"9000000000", K::BigInt},
      {"2.5", K::Double}, {"0.0", K::Double}, {"1e300", K::Double},       {"7.0", K::Double}};
  const std::vector<Op> compares = {Op::Eq, Op::Neq, Op::Lt, Op::Gt, Op::LtEq, Op::GtEq};
  const auto column = [&] {
    const size_t c = pick(3);
    return col(c, ty(c == 0 ? K::Integer : c == 1 ? K::BigInt : K::Double));
  };
  const auto constant = [&] {
    const auto& [text, kind] = constants[pick(constants.size())];
    return num(text, kind);
  };
  std::function<TypedExpr(int)> predicate = [&](int depth) -> TypedExpr {
    const size_t shape = depth == 0 ? pick(2) : pick(5);
    if (shape == 0) {
      return pick(2) == 0 ? bin(compares[pick(6)], column(), constant())
                          : bin(compares[pick(6)], constant(), column());
    }
    if (shape == 1) return between(column(), constant(), constant(), pick(2) == 0);
    if (shape == 2) return negation(predicate(depth - 1));
    return bin(shape == 3 ? Op::And : Op::Or, predicate(depth - 1), predicate(depth - 1));
  };
  const std::vector<int64_t> ints = {0, 7, -7, 2147483647, -2147483647 - 1, 3, 100};
  const std::vector<double> doubles = {0.0, -0.0, 2.5, 7.0, std::nan(""), 1e300, -1e300, 3.25};
  std::vector<Bytes> stored;
  std::vector<std::vector<SqlValue>> values;
  for (int i = 0; i < 300; ++i) {
    const int64_t a = ints[pick(ints.size())];
    const int64_t b = pick(4) == 0 ? INT64_MIN + static_cast<int64_t>(pick(3))
                                   : a * 4000000 + static_cast<int64_t>(pick(3));
    values.push_back({I(static_cast<int32_t>(a)), B(b), D(doubles[pick(doubles.size())])});
    stored.push_back(*encode_row(values.back()));
  }
  std::vector<const uint8_t*> rows;
  for (const Bytes& b : stored) rows.push_back(b.data());
  const std::vector<SqlValueKind> kinds = {SqlValueKind::Integer, SqlValueKind::BigInt,
                                           SqlValueKind::Double};
  const RowDecodePlan plan({}, kinds);
  ASSERT_TRUE(plan.fixed());
  std::vector<uint8_t> scratch;
  size_t told = 0;
  for (int round = 0; round < 400; ++round) {
    const TypedExpr e = predicate(3);
    const auto filter = RawRowFilter::compile(e, columns);
    if (!filter) continue;
    ++told;
    std::vector<uint32_t> offsets(plan.fixed_offsets().begin(), plan.fixed_offsets().end());
    const size_t null_column = round % 4 == 0 ? pick(3) : 3;
    if (null_column < 3) offsets[null_column] = 0;  // that column NULL in every row
    const auto& read = filter->columns();
    const bool reads_double =
        null_column != 2 && std::find(read.begin(), read.end(), 2u) != read.end();
    const size_t n = 1 + pick(rows.size());
    std::vector<int8_t> out(n, 9);
    filter->keeps_rows(rows.data(), n, offsets.data(), 0, out.data(), scratch);
    // The same rows each at its own offsets (behind a few bytes of its own), as rows of a layout
    // with a text are told; a NULL column is not among them.
    std::vector<int8_t> own(n, 9);
    if (null_column == 3) {
      std::vector<Bytes> moved(n);
      std::vector<const uint8_t*> moved_rows(n);
      std::vector<uint32_t> row_offsets(n * 3);
      for (size_t i = 0; i < n; ++i) {
        const size_t pad = pick(9);
        moved[i] = Bytes(pad, 0xEE);
        moved[i].insert(moved[i].end(), stored[i].begin(), stored[i].end());
        moved_rows[i] = moved[i].data();
        for (size_t c = 0; c < 3; ++c)
          row_offsets[i * 3 + c] = static_cast<uint32_t>(pad) + offsets[c];
      }
      filter->keeps_rows(moved_rows.data(), n, row_offsets.data(), 3, own.data(), scratch);
    }
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " row " << i);
      ASSERT_EQ(out[i], filter->keeps(rows[i], offsets.data()));
      if (null_column == 3) ASSERT_EQ(own[i], out[i]);
      if (out[i] < 0) {
        ASSERT_TRUE(reads_double && std::isnan(values[i][2].get<SqlValueKind::Double>()));
        continue;
      }
      std::vector<SqlValue> row = values[i];
      if (null_column < 3) row[null_column] = N();
      ASSERT_EQ(out[i] == 1, run(e, row) == "TRUE") << run(e, row);
    }
  }
  EXPECT_GT(told, 300u);
}

TEST(ScanBatches, asks_a_scan_cannot_answer_are_refused) {
  exec_testing::QueryTestDb db;
  const TableMetadata t = db.add_table(
      2, "n", {column_metadata("a", ty(K::Integer)), column_metadata("b", ty(K::Text))});
  const std::vector<uint64_t> past{2}, twice{0, 0}, undecoded{1}, a{0};
  EXPECT_FALSE(open_row_table_scan(db.txn, t)->open_batches(past));
  EXPECT_FALSE(open_row_table_scan(db.txn, t)->open_batches(twice));
  EXPECT_FALSE(open_row_table_scan(db.txn, t, std::vector<uint64_t>{0})->open_batches(undecoded));
  auto started = open_row_table_scan(db.txn, t);
  ASSERT_TRUE(started->next_row());
  EXPECT_FALSE(started->open_batches(a));
  // A text column is handed out as values.
  TableStorage storage(db.txn, t);
  ASSERT_TRUE(storage.insert(1, std::vector<SqlValue>{I(1), T("one")}));
  auto scan = open_row_table_scan(db.txn, t);
  const std::vector<uint64_t> both{1, 0};
  ASSERT_TRUE(scan->open_batches(both));
  ColumnBatch batch;
  auto got = scan->next_batch(batch);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(batch.vectors[0].kind, BatchVectorKind::Values);
  EXPECT_EQ(batch.vectors[1].kind, BatchVectorKind::Int64);
  EXPECT_EQ(show(batch.vectors[0].value_at(0)) + show(batch.vectors[1].value_at(0)),
            show(T("one")) + show(I(1)));
  got = scan->next_batch(batch);
  EXPECT_TRUE(got && !*got);
}

}  // namespace morvel::sql::scan_batches_test
