// DML records of the syntax tree: INSERT (sources and ON CONFLICT), UPDATE, DELETE, MERGE and
// COPY.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/ast/box.h"
#include "sql/ast/expr.h"
#include "sql/ast/query.h"
#include "sql/ast/span.h"

namespace morvel::sql::ast {

// One item of a SET list.
struct Assignment {
  std::string column;
  Expr value;
  Span span;
};

// The variants of InsertSource, used by their names InsertSource::...; they live outside it so that
// their member defaults are usable inside it.
namespace insert_source {

struct Values {
  std::vector<std::vector<Expr>> values;  // rows may differ in length
};
struct Select {
  Box<ast::Select> select;  // never null once decoded
};
struct Query {
  Box<QueryBody> query;  // never null once decoded
};

}  // namespace insert_source

struct InsertSource {
  using Values = insert_source::Values;
  using Select = insert_source::Select;
  using Query = insert_source::Query;
  using Value = std::variant<Values, Select, Query>;
  Value value;
};

// The variants of OnConflictAction, used by their names OnConflictAction::...; they live outside it
// so that their member defaults are usable inside it.
namespace on_conflict_action {

struct DoNothing {};
struct DoUpdate {
  std::vector<Assignment> assignments;
  Box<Expr> selection;  // null: no WHERE
};

}  // namespace on_conflict_action

struct OnConflictAction {
  using DoNothing = on_conflict_action::DoNothing;
  using DoUpdate = on_conflict_action::DoUpdate;
  using Value = std::variant<DoNothing, DoUpdate>;
  Value value;
};

struct OnConflict {
  std::vector<std::string> columns;
  std::optional<std::string> constraint;
  OnConflictAction action;
  Span span;
};

struct Insert {
  std::string table;
  std::optional<std::vector<std::string>> columns;  // none differs from an empty list
  InsertSource source;
  Box<OnConflict> on_conflict;  // null: none
  std::vector<SelectItem> returning;
  Span span;
};

struct Update {
  std::string table;
  std::vector<Assignment> assignments;
  std::vector<FromItem> from;
  Box<Expr> selection;  // null: no WHERE
  std::vector<SelectItem> returning;
  Span span;
};

struct Delete {
  std::string table;
  std::vector<FromItem> using_items;  // wire name "using"
  Box<Expr> selection;                // null: no WHERE
  std::vector<SelectItem> returning;
  Span span;
};

// The variants of MergeAction, used by their names MergeAction::...; they live outside it so that
// their member defaults are usable inside it.
namespace merge_action {

struct Update {
  std::vector<Assignment> assignments;
};
struct Delete {};
struct Insert {
  std::vector<std::string> columns;
  std::vector<Expr> values;
};
struct DoNothing {};

}  // namespace merge_action

struct MergeAction {
  using Update = merge_action::Update;
  using Delete = merge_action::Delete;
  using Insert = merge_action::Insert;
  using DoNothing = merge_action::DoNothing;
  using Value = std::variant<Update, Delete, Insert, DoNothing>;
  Value value;
};

struct MergeClause {
  bool matched = false;
  Box<Expr> condition;  // null: no AND condition
  MergeAction action;
  Span span;
};

// Boxed children keep the rare MERGE from making every Statement larger.
struct Merge {
  Box<FromItem> target;  // never null once decoded
  Box<FromItem> source;  // never null once decoded
  Box<Expr> on;          // never null once decoded
  std::vector<MergeClause> clauses;
  std::vector<SelectItem> returning;
  Span span;
};

enum class CopyDirection : uint8_t { From, To };

// The variants of CopySource, used by their names CopySource::...; they live outside it so that
// their member defaults are usable inside it.
namespace copy_source {

struct Table {
  std::string name;
  std::vector<std::string> columns;
};
struct Query {
  Box<QueryBody> query;  // never null once decoded
};

}  // namespace copy_source

struct CopySource {
  using Table = copy_source::Table;
  using Query = copy_source::Query;
  using Value = std::variant<Table, Query>;
  Value value;
};

// The variants of CopyTarget, used by their names CopyTarget::...; they live outside it so that
// their member defaults are usable inside it.
namespace copy_target {

struct File {
  std::string path;
};
struct Stdin {};
struct Stdout {};

}  // namespace copy_target

struct CopyTarget {
  using File = copy_target::File;
  using Stdin = copy_target::Stdin;
  using Stdout = copy_target::Stdout;
  using Value = std::variant<File, Stdin, Stdout>;
  Value value;
};

struct CopyOption {
  std::string name;
  std::string value;
};

struct CopyStatement {
  CopySource source;
  CopyDirection direction = CopyDirection::From;
  CopyTarget target;
  std::vector<CopyOption> options;
  Span span;
};

}  // namespace morvel::sql::ast
