// LogicalPlan: the planned form of one statement, the one type the planner returns and both
// statement dispatchers of the executor switch on. Query statements are a tree of query nodes
// (Scan to Limit); DML and DDL statements are one statement node that may hold a query tree or
// typed expressions. A plan is built once, never changed afterwards, and released whole; every
// node owns its children (LogicalPlanBox) and copies deeply. Table names are text: the executor
// resolves them against its catalog view when it runs the plan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/debug_writer.h"
#include "common/out_of_line_members.h"
#include "sql/ast/statement.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/planner/plan_records.h"
#include "sql/typed/plan_box.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// The variants of LogicalPlan, used by their names LogicalPlan::...; fields in declaration
// order, which is also the order of their diagnostic text. Optional typed expressions and
// optional child plans are null boxes when absent.
namespace plan_node {

struct Explain {
  bool analyze = false;
  ast::ExplainFormat format = ast::ExplainFormat::Text;
  LogicalPlanBox input;
};
struct Pragma {
  std::string name;
  std::optional<ast::PragmaValue> value;
};
struct Scan {
  std::string table;  // as written in the query
  Projection projection;
};
struct Values {
  std::vector<std::vector<TypedExpr>> rows;
  std::vector<ColumnMetadata> schema;
};
struct Filter {
  LogicalPlanBox input;
  TypedExpr predicate;  // a row passes when it is true
};
struct Project {
  LogicalPlanBox input;
  Projection projection;
};
struct Join {
  LogicalPlanBox left;
  LogicalPlanBox right;
  ast::JoinType join_type = ast::JoinType::Inner;
  TypedExprBox condition;
  std::optional<std::vector<std::string>> using_columns;  // printed as `using`
  // On the top join of a chain of inner and cross joins: its inputs (numbered in the written
  // order) in the order they are joined, as the join rewrites chose it; empty when not chosen.
  std::vector<uint32_t> join_order;
  // On such a top join: its consumer reads its rows in no particular order, so they are not put
  // back in the written order (row_order.h).
  bool unordered = false;
};
struct LateralJoin {
  LogicalPlanBox left;
  LogicalPlanBox right;  // evaluated once per left row
  ast::JoinType join_type = ast::JoinType::Inner;
  TypedExprBox condition;
  std::vector<ColumnMetadata> right_schema;
};
struct TableFunction {
  TableFunctionKind function = TableFunctionKind::Unnest;
  std::vector<TypedExpr> args;
  std::vector<ColumnMetadata> schema;
};
struct Aggregate {
  LogicalPlanBox input;
  std::vector<TypedExpr> group_keys;
  std::vector<AggregateExpr> aggregates;
  TypedExprBox having;
  Projection projection;
  // One mask per grouping set, in evaluation order; absent without ROLLUP, CUBE, GROUPING SETS.
  std::optional<std::vector<uint64_t>> grouping_sets;
};
struct Window {
  LogicalPlanBox input;
  std::vector<WindowExpr> windows;
};
struct SetOperation {
  LogicalPlanBox left;
  LogicalPlanBox right;
  ast::SetOperator op = ast::SetOperator::Union;  // printed as `operator`
  bool all = false;
};
struct RecursiveCte {
  std::string name;
  LogicalPlanBox anchor;
  LogicalPlanBox recursive_term;
  bool union_all = false;
  std::vector<ColumnMetadata> schema;
  RecursiveCteLimits limits;
};
struct RecursiveReference {
  std::string name;
  std::vector<ColumnMetadata> schema;
};
struct Sort {
  LogicalPlanBox input;
  std::vector<SortExpr> order_by;
};
struct DistinctOn {
  LogicalPlanBox input;
  uint64_t key_count = 0;  // the first key_count entries of order_by are the DISTINCT ON keys
  std::vector<SortExpr> order_by;
};
struct Limit {
  LogicalPlanBox input;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::optional<std::vector<SortExpr>> ties;  // FETCH ... WITH TIES: the keys that decide ties
};
struct Insert {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<TypedExpr>> values;
  std::optional<OnConflictPlan> conflict;
  std::optional<Projection> returning;
};
struct InsertSelect {
  std::string table;
  std::vector<std::string> columns;
  LogicalPlanBox source;
  std::optional<OnConflictPlan> conflict;
  std::optional<Projection> returning;
};
struct Update {
  std::string table;
  std::vector<TypedAssignment> assignments;
  TypedExprBox filter;
  std::optional<JoinedDmlSource> join_source;
  std::optional<Projection> returning;
};
struct Delete {
  std::string table;
  TypedExprBox filter;
  std::optional<JoinedDmlSource> join_source;
  std::optional<Projection> returning;
};
struct Merge {
  std::string target;
  std::string source;
  TypedExpr on;
  std::vector<MergeClausePlan> clauses;  // in statement order
};
struct Copy {
  std::string table;  // empty when the source is a query
  std::string path;   // "-" for STDIN or STDOUT
  ast::CopyDirection direction = ast::CopyDirection::From;
  std::vector<ast::CopyOption> options;
  LogicalPlanBox query;  // COPY (query) TO; null otherwise
};
struct CreateSequence {
  ast::CreateSequence statement;
};
struct AlterSequence {
  ast::AlterSequence statement;
};
struct DropSequence {
  ast::DropSequence statement;
};
struct CreateTable {
  TableMetadata table;
  bool if_not_exists = false;
  std::vector<std::pair<std::string, std::string>> with_options;
};
struct DropTable {
  std::string name;
  bool if_exists = false;
};
struct CreateView {
  TableMetadata table;  // the definition is in the metadata's properties
  bool if_not_exists = false;
};
struct DropView {
  std::string name;
  bool if_exists = false;
};
struct AlterTable {
  std::string name;
  bool if_exists = false;
  // Never null. Syntax trees only move, so copies of the plan share the one immutable action.
  std::shared_ptr<const ast::AlterTableAction> action;
};
struct Truncate {
  std::string name;
};
struct CreateIndex {
  IndexMetadata index;
  bool if_not_exists = false;
};
struct DropIndex {
  std::string name;
  bool if_exists = false;
};

}  // namespace plan_node

struct LogicalPlan {
  using Explain = plan_node::Explain;
  using Pragma = plan_node::Pragma;
  using Scan = plan_node::Scan;
  using Values = plan_node::Values;
  using Filter = plan_node::Filter;
  using Project = plan_node::Project;
  using Join = plan_node::Join;
  using LateralJoin = plan_node::LateralJoin;
  using TableFunction = plan_node::TableFunction;
  using Aggregate = plan_node::Aggregate;
  using Window = plan_node::Window;
  using SetOperation = plan_node::SetOperation;
  using RecursiveCte = plan_node::RecursiveCte;
  using RecursiveReference = plan_node::RecursiveReference;
  using Sort = plan_node::Sort;
  using DistinctOn = plan_node::DistinctOn;
  using Limit = plan_node::Limit;
  using Insert = plan_node::Insert;
  using InsertSelect = plan_node::InsertSelect;
  using Update = plan_node::Update;
  using Delete = plan_node::Delete;
  using Merge = plan_node::Merge;
  using Copy = plan_node::Copy;
  using CreateSequence = plan_node::CreateSequence;
  using AlterSequence = plan_node::AlterSequence;
  using DropSequence = plan_node::DropSequence;
  using CreateTable = plan_node::CreateTable;
  using DropTable = plan_node::DropTable;
  using CreateView = plan_node::CreateView;
  using DropView = plan_node::DropView;
  using AlterTable = plan_node::AlterTable;
  using Truncate = plan_node::Truncate;
  using CreateIndex = plan_node::CreateIndex;
  using DropIndex = plan_node::DropIndex;

  // The alternative's index is the variant's number.
  enum class Kind : uint8_t {
    Explain,
    Pragma,
    Scan,
    Values,
    Filter,
    Project,
    Join,
    LateralJoin,
    TableFunction,
    Aggregate,
    Window,
    SetOperation,
    RecursiveCte,
    RecursiveReference,
    Sort,
    DistinctOn,
    Limit,
    Insert,
    InsertSelect,
    Update,
    Delete,
    Merge,
    Copy,
    CreateSequence,
    AlterSequence,
    DropSequence,
    CreateTable,
    DropTable,
    CreateView,
    DropView,
    AlterTable,
    Truncate,
    CreateIndex,
    DropIndex,
  };
  static constexpr size_t kKindCount = 34;

  using Value =
      std::variant<Explain, Pragma, Scan, Values, Filter, Project, Join, LateralJoin, TableFunction,
                   Aggregate, Window, SetOperation, RecursiveCte, RecursiveReference, Sort,
                   DistinctOn, Limit, Insert, InsertSelect, Update, Delete, Merge, Copy,
                   CreateSequence, AlterSequence, DropSequence, CreateTable, DropTable, CreateView,
                   DropView, AlterTable, Truncate, CreateIndex, DropIndex>;
  Value value;

  // From any one node, implicitly (LogicalPlan{Filter{...}} as for an aggregate).
  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, LogicalPlan> &&
           std::is_constructible_v<Value, V&&>) LogicalPlan(V&& v)
      : value(std::forward<V>(v)) {}

  LogicalPlan();
  MORVEL_DECLARE_COPY_AND_MOVE(LogicalPlan);

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* as() {
    return std::get_if<V>(&value);
  }
};

// "Explain" … "DropIndex": the variant's name, as EXPLAIN and the diagnostic text print it.
std::string_view plan_kind_name(LogicalPlan::Kind kind);
inline std::string_view plan_kind_name(const LogicalPlan& plan) {
  return plan_kind_name(plan.kind());
}

// The one table a plan is about, for EXPLAIN: a scan's or a statement's table, the input's for
// nodes that pass rows through, a set operation's when both sides name the same one; nothing
// for the others. Views into the plan; never fails.
std::optional<std::string_view> plan_table_name(const LogicalPlan& plan);

// plan_table_name of `plan` and of every node below it (children and a COPY's query), in one
// pass without recursion: for EXPLAIN, which shows every node's table. Views into the plan.
using PlanTableNames = std::unordered_map<const LogicalPlan*, std::optional<std::string_view>>;
PlanTableNames plan_table_names(const LogicalPlan& plan);

// The child plans EXPLAIN descends into, in order: inputs; left then right; anchor then
// recursive term; an INSERT's source. A COPY's query is not listed.
std::vector<const LogicalPlan*> plan_children(const LogicalPlan& plan);

// Diagnostic text (compact or alternate) of the plan; the texts of its records are in
// plan_records.h, those of typed expressions in typed_expr_text.h.
void write_debug(DebugWriter& w, const LogicalPlan& plan);

// What the query operator builder reports for a node it does not run: "unsupported query
// plan: " followed by the node's compact text, its subtree included.
std::string unsupported_query_plan_text(const LogicalPlan& plan);

}  // namespace morvel::sql
