// DDL and DML records in the shapes the parser writes them (map form, "variant" first), built
// by hand until the parser library accepts those statements: each decodes to the expected tree
// and reads back the same from the map and the array form.
#include "gtest/gtest.h"
#include "sql/ast/ast_text.h"
#include "sql/tests/ast/test_util.h"

namespace morvel::sql::ast {
namespace ddl_dml_decode_test {

using test::with_spans;

// A row is written once, as map-form builder text, and checked twice: against a tree text written
// by hand, and against itself after being encoded and decoded again. It holds just the statement
// kind, because expand() puts the statement record and the reply array around it.
struct Case {
  // COL and ONE may stand here too; expand() swaps them for whole expression records. Both words
  // are matched anywhere in the text, inside quoted names as well, so a table or column in a new
  // row must not have a name that contains either word in capitals.
  const char* kind;      // builder text of the statement kind; S stands for a span
  // A record with nothing left to print once spans and absent fields are dropped keeps empty
  // braces, as NotNull{} and Wildcard{} do, while a variant without fields prints bare, as
  // DropNotNull and Stdout do. An optional field given as nil leaves no trace: a Check with `name:
  // nil` reads Check{expression=...}.
  const char* expected;  // to_text of the statement, without spans
};

// Text put in for COL. It must not contain COL in capitals itself, or the replace loop in expand()
// would keep finding the word in its own output and never end; ColumnRef does no harm because the
// search is case-sensitive.
const char* kCol = "{kind: {variant: \"ColumnRef\", table: nil, column: \"a\"}, span: S}";
// Text put in for ONE. The number travels as a string, which is why the expected texts show
// Number("1") with quotes. COL is replaced before ONE, so a COL written inside this text would
// stay in the row unexpanded.
const char* kOne =
    "{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"1\"}}, span: S}";

// Builds the text of a reply that holds exactly one statement. For the Truncate row the result is
// an array with one {kind, span} record whose kind is the row's text, and each S has become a
// span.
std::string expand(const char* kind) {
  std::string s = kind;
  for (auto [word, text] : {std::pair{std::string("COL"), std::string(kCol)},
                            std::pair{std::string("ONE"), std::string(kOne)}}) {
    // The search restarts at the beginning after each replacement, so a word used several times in
    // a row is replaced everywhere: the Merge row has COL twice and ONE twice. `at` gets its value
    // in the loop condition before the body reads it.
    for (size_t at; (at = s.find(word)) != std::string::npos;) s.replace(at, word.size(), text);
  }
  // Spans are filled in last because the texts inserted for COL and ONE bring placeholders of
  // their own; filled in earlier, those would reach the builder as a bare S.
  return with_spans("[{kind: " + s + ", span: S}]");
}

// Absent and empty differ in some expected texts. `constraints: []` in the AddColumn row prints as
// constraints=[], while the second Copy row, which gives no options, prints none. For Insert,
// `columns: nil` and no columns key at all both leave columns out of the text.
TEST(DdlDmlDecode, records_decode_and_read_back_from_both_forms) {
  // Some rows differ in spelling on purpose of coverage, so keep that when editing them.
  // `direction: {To: nil}` reads like a plain name, `["DoNothing"]` is an array-form action inside
  // a map-form clause, and `group_by: [COL]` holds a bare expression that comes back as
  // Expr{expr=ColumnRef{...}}. CreateView wraps its query in a {kind, span} record where Insert
  // gives the variant directly, yet both print as Values{...}.
  const Case cases[] = {
      {"{variant: \"CreateTable\", if_not_exists: false, temporary: true, name: \"t\", columns: "
       "[{name: \"a\", data_type: {variant: \"Int\"}, constraints: [{variant: \"PrimaryKey\", "
       "name: nil, span: S}, {variant: \"NotNull\", span: S}, {variant: \"Default\", name: \"d\", "
       "value: ONE, span: S}, {variant: \"Check\", name: nil, expression: COL, span: S}, "
       "{variant: \"References\", name: nil, table: \"u\", columns: [\"id\"], on_delete: "
       "\"Cascade\", on_update: \"NoAction\", deferrable: true, initially_deferred: false, span: "
       "S}, {variant: \"Identity\", name: nil, generation: \"ByDefault\", options: {start: 5, "
       "restart_default: false}, span: S}, {variant: \"Unique\", span: S}], span: S}], "
       "constraints: [{variant: \"PrimaryKey\", name: \"pk\", columns: [\"a\"], span: S}, "
       "{variant: \"ForeignKey\", name: nil, columns: [\"a\"], referenced_table: \"u\", on_delete: "
       "\"SetNull\", on_update: \"Restrict\", deferrable: false, initially_deferred: false, span: "
       "S}, {variant: \"Unique\", columns: [\"a\", \"b\"], span: S}, {variant: \"Check\", "
       "expression: COL, span: S}], with_options: [{key: \"storage\", value: \"columnar\", span: "
       "S}], span: S}",
       "CreateTable{if_not_exists=false temporary=true name=\"t\" columns=[ColumnDef{name=\"a\" "
       "data_type=Int constraints=[PrimaryKey{}, NotNull{}, Default{name=\"d\" "
       "value=Literal{literal=Number(\"1\")}}, Check{expression=ColumnRef{column=\"a\"}}, "
       "References{table=\"u\" columns=[\"id\"] on_delete=Cascade on_update=NoAction "
       "deferrable=true initially_deferred=false}, Identity{generation=ByDefault "
       "options=SequenceOptions{start=5 restart_default=false}}, Unique{}]}] "
       "constraints=[PrimaryKey{name=\"pk\" columns=[\"a\"]}, ForeignKey{columns=[\"a\"] "
       "referenced_table=\"u\" on_delete=SetNull on_update=Restrict deferrable=false "
       "initially_deferred=false}, Unique{columns=[\"a\", \"b\"]}, "
       "Check{expression=ColumnRef{column=\"a\"}}] with_options=[IndexOption{key=\"storage\" "
       "value=\"columnar\"}]}"},
      {"{variant: \"DropTable\", if_exists: true, name: \"t\", span: S}",
       "DropTable{if_exists=true name=\"t\"}"},
      {"{variant: \"CreateView\", if_not_exists: false, name: \"v\", columns: [\"x\"], query: "
       "{kind: {variant: \"Values\", rows: [[ONE]]}, span: S}, span: S}",
       "CreateView{if_not_exists=false name=\"v\" columns=[\"x\"] "
       "query=Values{rows=[[Literal{literal=Number(\"1\")}]]}}"},
      {"{variant: \"DropView\", if_exists: false, name: \"v\", span: S}",
       "DropView{if_exists=false name=\"v\"}"},
      {"{variant: \"AlterTable\", if_exists: false, name: \"t\", action: {variant: \"AddColumn\", "
       "if_not_exists: true, column: {name: \"b\", data_type: {variant: \"Text\"}, constraints: "
       "[], span: S}}, span: S}",
       "AlterTable{if_exists=false name=\"t\" action=AddColumn{if_not_exists=true "
       "column=ColumnDef{name=\"b\" data_type=Text constraints=[]}}}"},
      {"{variant: \"AlterTable\", if_exists: true, name: \"t\", action: {variant: \"DropColumn\", "
       "if_exists: false, name: \"b\"}, span: S}",
       "AlterTable{if_exists=true name=\"t\" action=DropColumn{if_exists=false name=\"b\"}}"},
      {"{variant: \"AlterTable\", if_exists: false, name: \"t\", action: {variant: "
       "\"RenameColumn\", old_name: \"a\", new_name: \"b\"}, span: S}",
       "AlterTable{if_exists=false name=\"t\" action=RenameColumn{old_name=\"a\" new_name=\"b\"}}"},
      {"{variant: \"AlterTable\", if_exists: false, name: \"t\", action: {variant: "
       "\"RenameTable\", new_name: \"u\"}, span: S}",
       "AlterTable{if_exists=false name=\"t\" action=RenameTable{new_name=\"u\"}}"},
      {"{variant: \"AlterTable\", if_exists: false, name: \"t\", action: {variant: "
       "\"AlterColumn\", name: \"a\", action: {variant: \"SetDataType\", data_type: {variant: "
       "\"BigInt\"}}}, span: S}",
       "AlterTable{if_exists=false name=\"t\" action=AlterColumn{name=\"a\" "
       "action=SetDataType{data_type=BigInt}}}"},
      {"{variant: \"AlterTable\", if_exists: false, name: \"t\", action: {variant: "
       "\"AlterColumn\", name: \"a\", action: {variant: \"SetDefault\", value: ONE}}, span: S}",
       "AlterTable{if_exists=false name=\"t\" action=AlterColumn{name=\"a\" "
       "action=SetDefault{value=Literal{literal=Number(\"1\")}}}}"},
      {"{variant: \"AlterTable\", if_exists: false, name: \"t\", action: {variant: "
       "\"AlterColumn\", name: \"a\", action: {variant: \"DropNotNull\"}}, span: S}",
       "AlterTable{if_exists=false name=\"t\" action=AlterColumn{name=\"a\" action=DropNotNull}}"},
      {"{variant: \"Truncate\", name: \"t\", span: S}", "Truncate{name=\"t\"}"},
      {"{variant: \"CreateIndex\", if_not_exists: true, name: \"i\", table: \"t\", column: \"v\", "
       "method: \"Hnsw\", options: [{key: \"m\", value: \"16\", span: S}], span: S}",
       "CreateIndex{if_not_exists=true name=\"i\" table=\"t\" column=\"v\" method=Hnsw "
       "options=[IndexOption{key=\"m\" value=\"16\"}]}"},
      {"{variant: \"DropIndex\", if_exists: false, name: \"i\", span: S}",
       "DropIndex{if_exists=false name=\"i\"}"},
      {"{variant: \"CreateSequence\", if_not_exists: false, name: \"s\", options: {start: 1, "
       "increment: -2, min_value: nil, max_value: 100, cache: 10, cycle: true, restart: nil, "
       "restart_default: false, owned_by: \"t.a\"}, span: S}",
       "CreateSequence{if_not_exists=false name=\"s\" options=SequenceOptions{start=1 "
       "increment=-2 max_value=100 cache=10 cycle=true restart_default=false owned_by=\"t.a\"}}"},
      {"{variant: \"AlterSequence\", if_exists: true, name: \"s\", options: {restart: 7, "
       "restart_default: true}, span: S}",
       "AlterSequence{if_exists=true name=\"s\" options=SequenceOptions{restart=7 "
       "restart_default=true}}"},
      {"{variant: \"DropSequence\", if_exists: true, name: \"s\", span: S}",
       "DropSequence{if_exists=true name=\"s\"}"},
      {"{variant: \"Insert\", table: \"t\", columns: [\"a\"], source: {variant: \"Values\", "
       "values: [[ONE], [COL]]}, on_conflict: {columns: [\"a\"], action: {variant: \"DoUpdate\", "
       "assignments: [{column: \"a\", value: ONE, span: S}], selection: COL}, span: S}, "
       "returning: [{variant: \"Wildcard\", span: S}], span: S}",
       "Insert{table=\"t\" columns=[\"a\"] source=Values{values=[[Literal{literal=Number(\"1\")}], "
       "[ColumnRef{column=\"a\"}]]} on_conflict=OnConflict{columns=[\"a\"] "
       "action=DoUpdate{assignments=[Assignment{column=\"a\" "
       "value=Literal{literal=Number(\"1\")}}] selection=ColumnRef{column=\"a\"}}} "
       "returning=[Wildcard{}]}"},
      {"{variant: \"Insert\", table: \"t\", columns: nil, source: {variant: \"Query\", query: "
       "{variant: \"Values\", rows: []}}, on_conflict: {action: {variant: \"DoNothing\"}, span: "
       "S}, span: S}",
       "Insert{table=\"t\" source=Query{query=Values{rows=[]}} "
       "on_conflict=OnConflict{action=DoNothing}}"},
      {"{variant: \"Insert\", table: \"t\", source: {variant: \"Select\", select: {distinct: "
       "false, projection: [], from: [], order_by: []}}, span: S}",
       "Insert{table=\"t\" source=Select{select=Select{distinct=false projection=[] from=[] "
       "order_by=[]}}}"},
      {"{variant: \"Update\", table: \"t\", assignments: [{column: \"a\", value: ONE, span: S}], "
       "from: [{variant: \"Table\", name: \"u\", alias: \"x\", span: S}], selection: COL, span: "
       "S}",
       "Update{table=\"t\" assignments=[Assignment{column=\"a\" "
       "value=Literal{literal=Number(\"1\")}}] from=[Table{name=\"u\" alias=\"x\"}] "
       "selection=ColumnRef{column=\"a\"}}"},
      {"{variant: \"Delete\", table: \"t\", using: [{variant: \"Table\", name: \"u\", span: S}], "
       "selection: nil, returning: [{variant: \"Expr\", expr: COL, alias: \"x\", span: S}], "
       "span: S}",
       "Delete{table=\"t\" using=[Table{name=\"u\"}] "
       "returning=[Expr{expr=ColumnRef{column=\"a\"} alias=\"x\"}]}"},
      {"{variant: \"Merge\", target: {variant: \"Table\", name: \"t\", span: S}, source: "
       "{variant: \"Derived\", subquery: {variant: \"Values\", rows: [[ONE]]}, alias: \"s\", "
       "span: S}, on: COL, clauses: [{matched: true, condition: COL, action: {variant: "
       "\"Update\", assignments: []}, span: S}, {matched: true, action: {variant: \"Delete\"}, "
       "span: S}, {matched: false, action: {variant: \"Insert\", columns: [\"a\"], values: "
       "[ONE]}, span: S}, {matched: false, action: [\"DoNothing\"], span: S}], span: S}",
       "Merge{target=Table{name=\"t\"} "
       "source=Derived{subquery=Values{rows=[[Literal{literal=Number(\"1\")}]]} alias=\"s\"} "
       "on=ColumnRef{column=\"a\"} clauses=[MergeClause{matched=true "
       "condition=ColumnRef{column=\"a\"} action=Update{assignments=[]}}, "
       "MergeClause{matched=true action=Delete}, MergeClause{matched=false "
       "action=Insert{columns=[\"a\"] values=[Literal{literal=Number(\"1\")}]}}, "
       "MergeClause{matched=false action=DoNothing}]}"},
      {"{variant: \"Copy\", source: {variant: \"Table\", name: \"t\", columns: [\"a\"]}, "
       "direction: \"From\", target: {variant: \"File\", path: \"/tmp/x.csv\"}, options: [{name: "
       "\"format\", value: \"csv\"}], span: S}",
       "Copy{source=Table{name=\"t\" columns=[\"a\"]} direction=From "
       "target=File{path=\"/tmp/x.csv\"} options=[CopyOption{name=\"format\" value=\"csv\"}]}"},
      {"{variant: \"Copy\", source: {variant: \"Query\", query: {variant: \"Values\", rows: []}}, "
       "direction: {To: nil}, target: {variant: \"Stdout\"}, span: S}",
       "Copy{source=Query{query=Values{rows=[]}} direction=To target=Stdout}"},
      {"{variant: \"CreateContinuousAggregate\", name: \"m\", name_span: S, query: {variant: "
       "\"Select\", distinct: false, projection: [{variant: \"Expr\", expr: COL, alias: nil, "
       "span: S}], from: [{variant: \"Table\", name: \"t\", span: S}], group_by: [COL], "
       "order_by: [], span: S}, options: [{key: \"refresh\", key_span: S, value: \"1m\", "
       "value_span: S, span: S}], span: S}",
       "CreateContinuousAggregate{name=\"m\" query=Select{distinct=false "
       "projection=[Expr{expr=ColumnRef{column=\"a\"}}] from=[Table{name=\"t\"}] "
       "group_by=[Expr{expr=ColumnRef{column=\"a\"}}] order_by=[]} "
       "options=[ContinuousAggregateOption{key=\"refresh\" value=\"1m\"}]}"},
  };
  for (const Case& c : cases) {
    auto r = decode_reply(test::mp(expand(c.kind)));
    // The message is worked out by a second decode that runs just when the check fails, since the
    // streamed part is evaluated on failure alone. An assertion is needed here because the lines
    // below dereference `r`; it also ends the test, so rows after a failing one are not tried.
    ASSERT_TRUE(r) << test::reply_message(expand(c.kind)) << "\n" << c.kind;
    // Guards the [0] below, and holds because expand() wraps one statement.
    ASSERT_EQ(r->size(), 1u);
    // Compared without spans, so the expected texts stay readable and don't depend on which
    // position the placeholder stands for. A mismatch lets the loop go on to the round trip and
    // the next row.
    EXPECT_EQ(to_text((*r)[0]), c.expected);
    // The reference for the round trip is the decoded tree itself, this time with spans, and
    // covers the whole reply. A span lost or moved by the encoder shows up here, though the
    // comparison above can't see it.
    const std::string full = to_text(*r, true);
    // Both forms start from the same tree `r`, not from each other's output, so a wrong text
    // points at the form being written. The array form gives fields by position, which tests their
    // order as well as their values.
    for (ReplyForm form : {ReplyForm::Map, ReplyForm::Array}) {
      auto again = decode_reply(encode_reply(*r, form));
      // Without a decoded value the next line would have nothing to dereference. The row's
      // unexpanded text is printed because it is short enough to find in the table.
      ASSERT_TRUE(again) << c.kind;
      EXPECT_EQ(to_text(*again, true), full) << c.kind;
    }
  }
}

}  // namespace ddl_dml_decode_test
}  // namespace morvel::sql::ast
