// Statements and statement kinds, straight from the reply and from buffered values, the
// continuous-aggregate record with its SELECT wire form, and the statement records' tables.
#include "gtest/gtest.h"
#include "sql/ast/ast_text.h"
#include "sql/tests/ast/test_util.h"

namespace morvel::sql::ast {
namespace statement_decode_test {

using test::decode_message;
using test::decode_ok;
using test::reply_message;
using test::with_spans;

// One decoding case. The tables here compare the whole message for equality, so a change of a
// single character in an error text fails a case.
struct Case {
  // A reply, or a part of one, in the text notation that test::mp turns into bytes. A bare S
  // stands for a span and has to go through with_spans (which top() calls) before the text is
  // decoded.
  std::string input;
  // Either "ok" when the decode succeeds or the complete text of the first error met.
  std::string expected;
};

// The names stand in index order, because a tag may also be a number: counting from 0, `Commit` is
// 16 and `Copy` is 27, so 28 is the first index refused. A kind added in the middle of the list
// shifts the numbers used in statement_kind_tags.
const char* kAllKinds =
    "expected one of `Explain`, `CreateTable`, `DropTable`, `CreateView`, `DropView`, "
    "`AlterTable`, `Truncate`, `CreateIndex`, `DropIndex`, `CreateSequence`, `AlterSequence`, "
    "`DropSequence`, `CreateContinuousAggregate`, `Pragma`, `Begin`, `SetTransaction`, `Commit`, "
    "`Rollback`, `Savepoint`, `RollbackToSavepoint`, `ReleaseSavepoint`, `Select`, `Values`, "
    "`Insert`, `Update`, `Delete`, `Merge`, `Copy`";

// One top-level statement whose kind is `kind`.
std::string top(const std::string& kind) { return with_spans("[{kind: " + kind + ", span: S}]"); }
// The same kind as the statement of an EXPLAIN, that is from buffered values.
std::string nested(const std::string& kind) {
  // The outer tag comes first and the inner kind sits in the `statement` entry, which is buffered
  // before Explain decodes. Passing the same text to top() and nested() therefore exercises both
  // readers, and they do not agree everywhere: a `u16:16` tag is accepted by the first and refused
  // by the second.
  return top("{variant: \"Explain\", analyze: false, format: \"Text\", statement: {kind: " + kind +
             ", span: S}}");
}

// Covers the layers around a kind: the statement list, the statement record, its span and the
// span's two locations. Nearly all cases use Commit, which needs no fields, so that a failure can
// only come from the layer under test.
TEST(StatementDecode, top_level_replies) {
  // A bin value is read as a sequence of its bytes, so `bin[5]` is a list whose first statement is
  // the integer 5. The two sequence forms differ on surplus elements: an array of three where two
  // are expected is an error, while `bin[3, 9, 1]` passes as a location. Both fail when too short.
  // Map keys may be field indexes of any unsigned width, and an unknown index such as 7 is skipped
  // together with its value.
  Case cases[] = {
      {"[]", "ok"},
      {"bin[]", "ok"},
      {"bin[5]", "invalid type: integer `5`, expected struct Statement"},
      {"{}", "invalid type: map, expected a sequence"},
      {"\"\\xff\"",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"[bin[]]", "invalid length 0, expected struct Statement with 2 elements"},
      {"[bin[5, 1]]", "invalid type: integer `5`, expected internally tagged enum StatementKind"},
      {with_spans("[[{variant: \"Commit\"}, S, 1]]"), "array had incorrect length, expected 2"},
      {"[[{variant: \"Commit\"}]]", "invalid length 1, expected struct Statement with 2 elements"},
      {with_spans("[{span: S}]"), "missing field `kind`"},
      {"[{kind: {variant: \"Commit\"}}]", "missing field `span`"},
      {with_spans("[{kind: {variant: \"Commit\"}, kind: {variant: \"Commit\"}, span: S}]"),
       "duplicate field `kind`"},
      {with_spans("[{u16:0: {variant: \"Commit\"}, u32:1: S}]"), "ok"},
      {with_spans("[{kind: {variant: \"Commit\"}, span: S, 7: [1, 2]}]"), "ok"},
      {"[{kind: {variant: \"Commit\"}, span: [bin[3, 9, 1], [1, 2]]}]", "ok"},
      {"[{kind: {variant: \"Commit\"}, span: [bin[3], [1, 2]]}]",
       "invalid length 1, expected struct Location with 2 elements"},
      {"[{kind: {variant: \"Commit\"}, span: [[1, 2], [3, 4], [5, 6]]}]",
       "array had incorrect length, expected 2"},
      {"[{kind: {variant: \"Commit\"}, span: [[1, 2]]}]",
       "invalid length 1, expected struct Span with 2 elements"},
      {"[{kind: {variant: \"Commit\"}, span: bin[]}]",
       "invalid length 0, expected struct Span with 2 elements"},
      {"[{kind: {variant: \"Commit\"}, span: bin[7]}]",
       "invalid type: integer `7`, expected struct Location"},
      {"[{kind: {variant: \"Commit\"}, span: \"s\"}]",
       "invalid type: string \"s\", expected struct Span"},
      {"[{kind: {variant: \"Commit\"}, span: ext}]",
       "invalid type: newtype struct, expected struct Span"},
      {"[{kind: {variant: \"Commit\"}, span: {start: [1, 2], end: [1, i8:-1]}}]",
       "invalid value: integer `-1`, expected u64"},
      {"[{kind: {variant: \"Commit\"}, span: {start: [1, 2]}}]", "missing field `end`"},
      {"[{kind: {variant: \"Commit\"}, span: {true: 1}}]",
       "invalid type: boolean `true`, expected field identifier"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_message(c.input), c.expected) << c.input;

  // The table only shows that this reply is accepted. Decoding it again shows which bytes are
  // used: 3 and 9 become the start's line and column, and the surplus 1 is dropped without
  // shifting the end location.
  auto r = decode_reply(test::mp("[{kind: {variant: \"Commit\"}, span: [bin[3, 9, 1], [1, 2]]}]"));
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].span, (Span{{3, 9}, {1, 2}}));
}

// The tag may be a name or an index, and may stand anywhere in a map but only first in an array.
// Only the key `variant` introduces it in a map: `{0: "Commit"}` lacks a tag, although the
// statement record around it takes numeric keys.
TEST(StatementDecode, statement_kind_tags) {
  Case cases[] = {
      {top("{variant: \"Commit\"}"), "ok"},
      {top("{variant: \"Commit\", x: 1}"), "ok"},
      // Keys that are containers are skipped like any other key (found by the fuzzer).
      {top("{[1, 2]: 3, variant: \"Commit\", {a: [1]}: 2}"), "ok"},
      {nested("{[1, 2]: 3, variant: \"Commit\", {a: [1]}: 2}"), "ok"},
      {top("{variant: \"Savepoint\", [1]: 2, name: \"s\"}"),
       "invalid type: sequence, expected field identifier"},
      {top("{x: 1, variant: \"Commit\", y: [1]}"), "ok"},
      {top("[\"Commit\"]"), "ok"},
      {top("[\"Commit\", 1]"), "invalid length 1, expected 0 elements in sequence"},
      {top("[\"Rollback\", 1, 2]"), "invalid length 2, expected 0 elements in sequence"},
      {top("{variant: 16}"), "ok"},
      {top("{variant: u16:16}"), "ok"},
      {nested("{variant: 16}"), "ok"},
      {nested("{variant: u16:16}"), "invalid type: integer `16`, expected variant identifier"},
      {top("{variant: 28}"), "invalid value: integer `28`, expected variant index 0 <= i < 28"},
      {nested("{variant: 28}"), "invalid value: integer `28`, expected variant index 0 <= i < 28"},
      {top("{variant: \"commit\"}"), (std::string("unknown variant `commit`, ") + kAllKinds)},
      {top("{variant: bin\"\\xffx\"}"),
       (std::string("unknown variant `\xEF\xBF\xBDx`, ") + kAllKinds)},
      {top("{variant: \"\\xffx\"}"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {nested("{variant: \"\\xffx\"}"),
       (std::string("unknown variant `\xEF\xBF\xBDx`, ") + kAllKinds)},
      {top("{}"), "missing field `variant`"},
      {top("[]"), "missing field `variant`"},
      {top("{0: \"Commit\"}"), "missing field `variant`"},
      {top("{variant: \"Commit\", variant: \"Commit\"}"), "duplicate field `variant`"},
      {nested("{variant: \"Commit\", variant: \"Commit\"}"), "duplicate field `variant`"},
      {top("\"Commit\""),
       "invalid type: string \"Commit\", expected internally tagged enum StatementKind"},
      {nested("\"Commit\""),
       "invalid type: string \"Commit\", expected internally tagged enum StatementKind"},
      {top("{variant: true}"), "invalid type: boolean `true`, expected variant identifier"},
      {top("{variant: i8:1}"), "invalid type: integer `1`, expected variant identifier"},
      {top("{name: \"t\", variant: \"DropTable\", if_exists: true, span: S}"), "ok"},
      {top("{variant: \"Explain\", analyze: false, statement: {kind: {variant: \"Commit\"}, span: "
           "S}}"),
       "missing field `format`"},
      {top("{variant: \"Explain\", analyze: false, format: \"Json\", statement: [{variant: "
           "\"Commit\"}, S, 1]}"),
       "invalid length 3, expected 2 elements in sequence"},
      {top("[\"Savepoint\"]"),
       "invalid length 0, expected struct variant StatementKind::Savepoint with 1 element"},
      {top("[\"Savepoint\", \"a\", \"b\", \"c\"]"),
       "invalid length 3, expected 1 element in sequence"},
      {top("{variant: \"Savepoint\", name: 5}"), "invalid type: integer `5`, expected a string"},
      {top("{variant: \"Pragma\", name: \"x\", value: u64:18446744073709551615}"),
       "data did not match any variant of untagged enum PragmaValue"},
      {top("{variant: \"Pragma\", name: \"x\", value: 5}"), "ok"},
      {top("{variant: \"Pragma\", name: \"x\", value: \"wal\"}"), "ok"},
      {top("{variant: \"Pragma\", name: \"x\"}"), "ok"},
      {top("[\"Pragma\", \"x\"]"),
       "invalid length 1, expected struct variant StatementKind::Pragma with 2 elements"},
      {top("{variant: \"Begin\"}"), "ok"},
      {top("{variant: \"Begin\", isolation_level: \"Serializable\", access_mode: {ReadOnly: nil}}"),
       "ok"},
      {top("{variant: \"SetTransaction\", isolation_level: \"serializable\"}"),
       "unknown variant `serializable`, expected one of `ReadUncommitted`, `ReadCommitted`, "
       "`RepeatableRead`, `Serializable`"},
      {top("{variant: \"Select\"}"), "missing field `distinct`"},
      {top("[\"Select\"]"), "invalid length 1, expected struct Select with 16 elements"},
      {top("[\"Values\"]"), "invalid length 1, expected struct Values with 8 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_message(c.input), c.expected) << c.input;

  // The map with "variant" after other entries decodes like the parser's order.
  auto a = decode_reply(
      test::mp(top("{variant: \"DropTable\", if_exists: true, name: \"t\", span: S}")));
  // Here `name` arrives before the tag, so it has to be kept until the kind is known and then
  // handed to DropTable.
  auto b = decode_reply(
      test::mp(top("{name: \"t\", variant: \"DropTable\", if_exists: true, span: S}")));
  ASSERT_TRUE(a && b);
  // Comparing the trees, not just the success of both decodes, catches an early entry that was
  // lost or put in the wrong field.
  EXPECT_EQ(to_text(*a, true), to_text(*b, true));
  auto e = decode_reply(test::mp(
      top("{variant: \"Explain\", analyze: true, format: \"Text\", statement: {kind: {variant: "
          "\"Explain\", analyze: false, format: {Json: nil}, statement: {kind: [\"Commit\"], span: "
          "S}}, "
          "span: S}}")));
  // Guards the dereference below. The reply nests one Explain in another, so the inner one and its
  // Commit are decoded from buffered values.
  ASSERT_TRUE(e);
  // The inner statement also uses the alternative spellings, `{Json: nil}` for an enum value and
  // `["Commit"]` for a kind. They must give the same tree as the plain string and the map.
  EXPECT_EQ(to_text(*e),
            "[Explain{analyze=true format=Text statement=Explain{analyze=false format=Json "
            "statement=Commit}}]");
}

// The query of a continuous aggregate is not decoded as an ordinary Select kind but through a
// stricter record of 13 fields in which the tag is itself field 0. Unknown fields are errors
// there, and the tag has to be the string `Select`; an index is refused.
TEST(StatementDecode, continuous_aggregates_and_the_select_wire_form) {
  // A small query that decodes; the cases below derive from it by one edit each. Of its fields,
  // `variant`, `distinct` and `order_by` are shown to be required by removing them. The S stays
  // unexpanded until cca() passes the text to top().
  const std::string q =
      "{variant: \"Select\", distinct: false, projection: [], from: [], order_by: [], span: S}";
  // Puts a query into an otherwise complete statement. `extra` is pasted straight after the
  // options, so it must bring its own leading comma, as in ", 5: 1".
  auto cca = [&](const std::string& query, const std::string& extra = "") {
    return top("{variant: \"CreateContinuousAggregate\", name: \"m\", name_span: S, query: " +
               query + ", options: []" + extra + ", span: S}");
  };
  // Returns an edited copy and leaves `q` as it was, so the cases do not affect one another.
  auto query_with = [&](const std::string& replace_from, const std::string& replace_to) {
    std::string s = q;
    // Only the first occurrence is replaced, and the search text must match `q` exactly, spaces
    // included. If it is not found, find() returns npos and replace() throws std::out_of_range, so
    // rewording `q` means adjusting the callers.
    s.replace(s.find(replace_from), replace_from.size(), replace_to);
    return s;
  };
  // Array lengths count the tag here, because it is one of the 13 fields. `["Select"]` fails with
  // length 2: position 1, `with`, has a default, and position 2, `distinct`, is the first required
  // one missing. Eight elements fail with length 9 for the same reason, as `set_operations` at
  // position 8 may be absent but `order_by` at 9 may not. The outer record is strict as well: it
  // has five fields, so index 5 is refused, not skipped.
  Case cases[] = {
      {cca(q), "ok"},
      {cca(query_with("\"Select\"", "\"Values\"")),
       "expected nested query variant `Select`, found `Values`"},
      {cca(query_with("\"Select\"", "\"select\"")),
       "expected nested query variant `Select`, found `select`"},
      {cca(query_with("\"Select\"", "0")), "invalid type: integer `0`, expected a string"},
      {cca(query_with("distinct: false, ", "")), "missing field `distinct`"},
      {cca(query_with(", order_by: []", "")), "missing field `order_by`"},
      {cca(query_with("variant: \"Select\", ", "")), "missing field `variant`"},
      {cca(query_with("order_by: []", "order_by: [], windows: []")),
       "unknown field `windows`, expected one of `variant`, `with`, `distinct`, `projection`, "
       "`from`, "
       "`selection`, `group_by`, `having`, `set_operations`, `order_by`, `limit`, `offset`, "
       "`span`"},
      {cca(query_with("order_by: []", "order_by: [], group_by: {a: 1}")),
       "invalid type: map, expected a sequence"},
      {cca(query_with("order_by: []",
                      "order_by: [], group_by: [{variant: \"Rollup\", exprs: []}]")),
       "missing field `kind`"},
      {cca(query_with("order_by: []", "order_by: [], 13: 1")),
       "invalid value: integer `13`, expected field index 0 <= i < 13"},
      {cca("[\"Select\"]"), "invalid length 2, expected struct SelectWire with 13 elements"},
      {cca("[]"), "invalid length 0, expected struct SelectWire with 13 elements"},
      {cca("[\"Select\", nil, false, [], [], nil, nil, nil]"),
       "invalid length 9, expected struct SelectWire with 13 elements"},
      {cca("[\"Select\", nil, false, [], [], nil, nil, nil, []]"),
       "invalid length 9, expected struct SelectWire with 13 elements"},
      {cca(with_spans("[\"Select\", nil, false, [], [], nil, nil, nil, [], [], nil, nil, S, 1]")),
       "invalid length 14, expected 13 elements in sequence"},
      {cca(q, ", if_not_exists: true"),
       "unknown field `if_not_exists`, expected one of `name`, `name_span`, `query`, `options`, "
       "`span`"},
      {cca(q, ", 5: 1"), "invalid value: integer `5`, expected field index 0 <= i < 5"},
      {cca(q, ", name: \"x\""), "duplicate field `name`"},
      {top("{variant: \"CreateContinuousAggregate\", name: \"m\", name_span: S, query: " + q +
           ", span: S}"),
       "missing field `options`"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_message(c.input), c.expected) << c.input;

  // A `group_by` that is written but empty must stay distinguishable from one that was left out,
  // which the table cannot show.
  auto r = decode_reply(test::mp(cca(query_with("order_by: []", "order_by: [], group_by: []"))));
  ASSERT_TRUE(r);
  const auto& agg = std::get<CreateContinuousAggregate>((*r)[0].kind.value);
  // The optional has to hold a value before it is dereferenced below, so this one stops the test.
  ASSERT_TRUE(agg.query->group_by.has_value());
  EXPECT_TRUE(agg.query->group_by->empty());
  // `windows` and `qualify` are not among the 13 wire fields, so a query decoded this way must
  // leave both unset.
  EXPECT_TRUE(agg.query->windows.empty());
  EXPECT_EQ(agg.query->qualify, nullptr);

  // This text is obtained from its function, not by decoding a reply. In the table above, a
  // `Rollup` entry in `group_by` fails earlier, with a missing `kind`.
  EXPECT_EQ(continuous_aggregate_grouping_error(),
            "staged continuous-aggregate queries cannot carry ROLLUP/CUBE/GROUPING SETS");
  // The length is pinned separately from the text, so a deliberate rewording has to change both
  // checks.
  EXPECT_EQ(continuous_aggregate_grouping_error().size(), 74u);

  // One option with all five of its fields. It appears twice in the first case below, which shows
  // that the decoder accepts two options with the same key.
  const std::string opt = "{key: \"k\", key_span: S, value: \"v\", value_span: S, span: S}";
  // These inputs are only the value of `options`; the loop below wraps each in a full statement.
  // In the case with `value: 5`, `value_span` and `span` are missing too, but the wrong type is
  // met while reading and is reported before absent fields are looked for.
  Case options[] = {
      {"[" + opt + ", " + opt + "]", "ok"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[\"x\"]", "invalid type: string \"x\", expected struct ContinuousAggregateOption"},
      {"[{key: \"k\", key_span: S, value: 5}]", "invalid type: integer `5`, expected a string"},
      {"[{key: \"k\", key_span: S, value: \"v\", span: S}]", "missing field `value_span`"},
  };
  for (const Case& c : options) {
    EXPECT_EQ(
        reply_message(
            top("{variant: \"CreateContinuousAggregate\", name: \"m\", name_span: S, query: " + q +
                ", options: " + c.input + ", span: S}")),
        c.expected)
        << c.input;
  }
}

// Checks the field tables of the individual records: which fields are required, in what order
// absent ones are reported, and how many elements the array form takes.
TEST(StatementDecode, statement_records) {
  // The Copy and Insert cases come in pairs that differ in whether the defaulted elements before
  // the span are written. Copy without its options and Copy with `[]` both give length 4, the
  // position of the missing span, not the number of elements present. CreateIndex has no such
  // default at position 4, so stopping after the column gives 4 there. A repeated `method` is an
  // error even when the first value was nil and other required fields are still absent.
  Case cases[] = {
      {top("[\"Copy\", {variant: \"Table\", name: \"t\", columns: []}, \"From\", [\"Stdin\"]]"),
       "invalid length 4, expected struct CopyStatement with 5 elements"},
      {top("[\"Copy\", {variant: \"Table\", name: \"t\", columns: []}, \"From\", [\"Stdin\"], []]"),
       "invalid length 4, expected struct CopyStatement with 5 elements"},
      {top("[\"Copy\", {variant: \"Table\", name: \"t\", columns: []}, \"From\", [\"Stdin\"], [], "
           "S]"),
       "ok"},
      {top("{variant: \"Copy\", source: [\"Table\", \"t\", []], direction: \"To\", target: "
           "{variant: \"Pipe\"}, span: S}"),
       "unknown variant `Pipe`, expected one of `File`, `Stdin`, `Stdout`"},
      {top("{variant: \"Copy\", source: [\"Table\", \"t\", []], direction: \"To\", span: S}"),
       "missing field `target`"},
      {top("{variant: \"DropTable\"}"), "missing field `if_exists`"},
      {top("{variant: \"CreateTable\"}"), "missing field `if_not_exists`"},
      {top("{variant: \"AlterTable\", if_exists: false, name: \"t\", span: S}"),
       "missing field `action`"},
      {top("[\"Insert\", \"t\", nil, [\"Values\", []]]"),
       "invalid length 5, expected struct Insert with 6 elements"},
      {top("[\"Insert\", \"t\", nil, [\"Values\", []], nil, []]"),
       "invalid length 5, expected struct Insert with 6 elements"},
      {top("{variant: \"Insert\", table: \"t\", span: S}"), "missing field `source`"},
      {top("{variant: \"Insert\", table: \"t\", source: {variant: \"values\"}, span: S}"),
       "unknown variant `values`, expected one of `Values`, `Select`, `Query`"},
      {top("{variant: \"Insert\", table: \"t\", source: {variant: \"Select\"}, span: S}"),
       "missing field `select`"},
      {top("[\"CreateIndex\", false, \"i\", \"t\", \"c\", nil, []]"),
       "invalid length 6, expected struct CreateIndex with 7 elements"},
      {top("[\"CreateIndex\", false, \"i\", \"t\", \"c\"]"),
       "invalid length 4, expected struct CreateIndex with 7 elements"},
      {top("{variant: \"CreateIndex\", method: nil, method: \"Hnsw\"}"),
       "duplicate field `method`"},
      {top("[\"DropIndex\"]"), "invalid length 0, expected struct DropIndex with 3 elements"},
      {top("{variant: \"CreateSequence\", if_not_exists: false, name: \"s\", options: {}, span: "
           "S}"),
       "missing field `restart_default`"},
      {top("{variant: \"Delete\", table: \"t\", span: S}"), "ok"},
      {top("[\"Delete\", \"t\", [], nil, [], S]"), "ok"},
  };
  // Each input has already been through top(), so with_spans runs on it a second time here and
  // must leave text without a placeholder unchanged.
  for (const Case& c : cases) EXPECT_EQ(reply_message(with_spans(c.input)), c.expected) << c.input;

  // A table item used as both sides of the joins below. It still contains S, so each text built
  // from it goes through with_spans as a whole.
  const std::string table = "{variant: \"Table\", name: \"a\", span: S}";
  // Join items are decoded on their own, without a statement around them. The two array cases
  // again differ only in a defaulted element: five or six elements after the tag both give length
  // 6, where the span should be.
  Case from[] = {
      {with_spans("[\"Join\", " + table + ", " + table + ", \"Inner\", nil, nil]"),
       "invalid length 6, expected struct variant FromItem::Join with 7 elements"},
      {with_spans("[\"Join\", " + table + ", " + table + ", \"Inner\", nil, nil, false]"),
       "invalid length 6, expected struct variant FromItem::Join with 7 elements"},
      {with_spans("{variant: \"Join\", left: " + table + ", join_type: \"Left\", span: S}"),
       "missing field `right`"},
      {with_spans("{variant: \"Join\", left: " + table + ", right: " + table +
                  ", join_type: {1: nil}, span: S}"),
       "ok"},
  };
  for (const Case& c : from) EXPECT_EQ(decode_message<FromItem>(c.input), c.expected) << c.input;
  // `{1: nil}` names an enum value by its index, with nil as its empty content. The table only
  // shows that it is accepted; decoding it again lets the next check establish that index 1 is
  // Left.
  const FromItem j =
      decode_ok<FromItem>(with_spans("{variant: \"Join\", left: " + table + ", right: " + table +
                                     ", join_type: {1: nil}, span: S}"));
  EXPECT_EQ(std::get<FromItem::Join>(j.value).join_type, JoinType::Left);
  // A merge action without fields obeys the same rule as a kind without fields: nothing may follow
  // its tag.
  EXPECT_EQ(decode_message<MergeAction>("[\"Delete\", 1]"),
            "invalid length 1, expected 0 elements in sequence");
}

// The reader opens one unit of its 1024-unit nesting budget per container and refuses one when a
// single unit is left: a container at level 1024, which the pre-scan lets pass, fails the decode
// once it is reached, after any failure met before it.
TEST(StatementDecode, the_reader_nesting_budget_refuses_containers_at_level_1024) {
  // `innermost` at level `base` + k, inside k arrays starting at level `base`.
  auto deep = [](uint32_t k, const std::string& innermost) {
    // With k = 0 this is `innermost` alone. For a kind entry, whose value is at level 4, k = 1024
    // - 5 = 1019 puts the inner container at level 1023, which passes, and k = 1020 puts it at
    // 1024, which is refused. An integer at that depth passes because it opens no container; the
    // deepest array around it is only at 1023. Statement entries start at level 3, so there k =
    // 1021 is the first to fail.
    return std::string(k, '[') + innermost + std::string(k, ']');
  };
  // Statement list 1, statement 2, kind 3: a kind entry's value is at level 4.
  Case cases[] = {
      {top("{variant: \"Commit\", junk: " + deep(kReaderNestingBudget - 5, "[]") + "}"), "ok"},
      {top("{variant: \"Commit\", junk: " + deep(kReaderNestingBudget - 4, "[]") + "}"),
       "depth limit exceeded"},
      {top("{variant: \"Commit\", junk: " + deep(kReaderNestingBudget - 4, "{}") + "}"),
       "depth limit exceeded"},
      {top("{variant: \"Commit\", junk: " + deep(kReaderNestingBudget - 4, "ext") + "}"),
       "depth limit exceeded"},
      {top("{variant: \"Commit\", junk: " + deep(kReaderNestingBudget - 4, "7") + "}"), "ok"},
      // Entries before the tag are read before it.
      {top("{junk: " + deep(kReaderNestingBudget - 4, "[]") + ", variant: \"Nope\"}"),
       "depth limit exceeded"},
      {top("{variant: \"Nope\", junk: " + deep(kReaderNestingBudget - 4, "[]") + "}"),
       std::string("unknown variant `Nope`, ") + kAllKinds},
      {top("{junk: " + deep(kReaderNestingBudget - 4, "[]") + "}"), "depth limit exceeded"},
      // The kind is read whole before its variant decodes.
      {top("{variant: \"Savepoint\", name: 5, junk: " + deep(kReaderNestingBudget - 4, "[]") + "}"),
       "depth limit exceeded"},
      {top("[\"Savepoint\", " + deep(kReaderNestingBudget - 4, "[]") + "]"),
       "depth limit exceeded"},
      // A value passed over in the statement or its span (statement entries at level 3, span
      // entries at level 4).
      {with_spans("[{kind: {variant: \"Commit\"}, span: S, junk: " +
                  deep(kReaderNestingBudget - 3, "[]") + "}]"),
       "depth limit exceeded"},
      {with_spans("[{kind: {variant: \"Commit\"}, span: S, junk: " +
                  deep(kReaderNestingBudget - 4, "[]") + "}]"),
       "ok"},
      {"[{kind: {variant: \"Commit\"}, span: {start: [1, 1], end: [1, 2], junk: " +
           deep(kReaderNestingBudget - 4, "[]") + "}}]",
       "depth limit exceeded"},
      // A failure in an earlier statement comes first.
      {with_spans("[{kind: {variant: \"Nope\"}, span: S}, {kind: {variant: \"Commit\", junk: " +
                  deep(kReaderNestingBudget - 4, "[]") + "}, span: S}]"),
       std::string("unknown variant `Nope`, ") + kAllKinds},
      {with_spans("[{kind: {variant: \"Commit\"}, span: S}, {kind: {variant: \"Commit\", junk: " +
                  deep(kReaderNestingBudget - 4, "[]") + "}, span: S}]"),
       "depth limit exceeded"},
  };
  // Only the start of the input is printed on failure, as these texts hold about a thousand
  // brackets on each side.
  for (const Case& c : cases)
    EXPECT_EQ(reply_message(c.input), c.expected) << c.input.substr(0, 80);
}

}  // namespace statement_decode_test
}  // namespace morvel::sql::ast
