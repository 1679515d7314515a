// DDL records of the syntax tree: tables (columns, column and table constraints, ALTER TABLE
// actions), views, indexes, sequences and continuous aggregates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/ast/box.h"
#include "sql/ast/data_type.h"
#include "sql/ast/expr.h"
#include "sql/ast/query.h"
#include "sql/ast/span.h"

namespace morvel::sql::ast {

enum class IndexMethod : uint8_t { BTree, Hnsw, Fts };
enum class ReferentialAction : uint8_t { NoAction, Restrict, Cascade, SetNull };
enum class IdentityGeneration : uint8_t { Always, ByDefault };

// WITH (key = value) of CREATE INDEX and CREATE TABLE; every value arrives as text.
struct IndexOption {
  std::string key;
  std::string value;
  Span span;
};

// Options of CREATE / ALTER SEQUENCE and of identity columns; none means "not written".
struct SequenceOptions {
  std::optional<int64_t> start;
  std::optional<int64_t> increment;
  std::optional<int64_t> min_value;
  std::optional<int64_t> max_value;
  std::optional<uint64_t> cache;
  std::optional<bool> cycle;
  std::optional<int64_t> restart;
  bool restart_default = false;  // RESTART without a value
  std::optional<std::string> owned_by;
  friend bool operator==(const SequenceOptions&, const SequenceOptions&) = default;
};

// The variants of ColumnConstraint, used by their names ColumnConstraint::...; they live outside it
// so that their member defaults are usable inside it.
namespace column_constraint {

struct NotNull {
  std::optional<std::string> name;
  Span span;
};
struct PrimaryKey {
  std::optional<std::string> name;
  Span span;
};
struct Unique {
  std::optional<std::string> name;
  Span span;
};
struct Default {
  std::optional<std::string> name;
  Expr value;
  Span span;
};
struct Check {
  std::optional<std::string> name;
  Expr expression;
  Span span;
};
struct References {
  std::optional<std::string> name;
  std::string table;
  std::vector<std::string> columns;
  ReferentialAction on_delete = ReferentialAction::NoAction;
  ReferentialAction on_update = ReferentialAction::NoAction;
  bool deferrable = false;
  bool initially_deferred = false;
  Span span;
};
struct Identity {
  std::optional<std::string> name;
  IdentityGeneration generation = IdentityGeneration::Always;
  SequenceOptions options;
  Span span;
};

}  // namespace column_constraint

struct ColumnConstraint {
  using NotNull = column_constraint::NotNull;
  using PrimaryKey = column_constraint::PrimaryKey;
  using Unique = column_constraint::Unique;
  using Default = column_constraint::Default;
  using Check = column_constraint::Check;
  using References = column_constraint::References;
  using Identity = column_constraint::Identity;
  using Value = std::variant<NotNull, PrimaryKey, Unique, Default, Check, References, Identity>;
  Value value;
};

struct ColumnDef {
  std::string name;
  DataType data_type;
  std::vector<ColumnConstraint> constraints;
  Span span;
};

// The variants of TableConstraint, used by their names TableConstraint::...; they live outside it
// so that their member defaults are usable inside it.
namespace table_constraint {

struct PrimaryKey {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  Span span;
};
struct Unique {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  Span span;
};
struct Check {
  std::optional<std::string> name;
  Expr expression;
  Span span;
};
struct ForeignKey {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  ReferentialAction on_delete = ReferentialAction::NoAction;
  ReferentialAction on_update = ReferentialAction::NoAction;
  bool deferrable = false;
  bool initially_deferred = false;
  Span span;
};

}  // namespace table_constraint

struct TableConstraint {
  using PrimaryKey = table_constraint::PrimaryKey;
  using Unique = table_constraint::Unique;
  using Check = table_constraint::Check;
  using ForeignKey = table_constraint::ForeignKey;
  using Value = std::variant<PrimaryKey, Unique, Check, ForeignKey>;
  Value value;
};

// The variants of AlterColumnAction, used by their names AlterColumnAction::...; they live outside
// it so that their member defaults are usable inside it.
namespace alter_column_action {

struct SetDataType {
  DataType data_type;
};
struct SetDefault {
  Box<Expr> value;  // never null once decoded
};
struct DropDefault {};
struct SetNotNull {};
struct DropNotNull {};

}  // namespace alter_column_action

struct AlterColumnAction {
  using SetDataType = alter_column_action::SetDataType;
  using SetDefault = alter_column_action::SetDefault;
  using DropDefault = alter_column_action::DropDefault;
  using SetNotNull = alter_column_action::SetNotNull;
  using DropNotNull = alter_column_action::DropNotNull;
  using Value = std::variant<SetDataType, SetDefault, DropDefault, SetNotNull, DropNotNull>;
  Value value;
};

// The variants of AlterTableAction, used by their names AlterTableAction::...; they live outside it
// so that their member defaults are usable inside it.
namespace alter_table_action {

struct AddColumn {
  bool if_not_exists = false;
  ColumnDef column;
};
struct DropColumn {
  bool if_exists = false;
  std::string name;
};
struct RenameColumn {
  std::string old_name;
  std::string new_name;
};
struct RenameTable {
  std::string new_name;
};
struct AlterColumn {
  std::string name;
  AlterColumnAction action;
};

}  // namespace alter_table_action

struct AlterTableAction {
  using AddColumn = alter_table_action::AddColumn;
  using DropColumn = alter_table_action::DropColumn;
  using RenameColumn = alter_table_action::RenameColumn;
  using RenameTable = alter_table_action::RenameTable;
  using AlterColumn = alter_table_action::AlterColumn;
  using Value = std::variant<AddColumn, DropColumn, RenameColumn, RenameTable, AlterColumn>;
  Value value;
};

struct CreateTable {
  bool if_not_exists = false;
  bool temporary = false;
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> constraints;
  std::vector<IndexOption> with_options;
  Span span;
};

struct DropTable {
  bool if_exists = false;
  std::string name;
  Span span;
};

struct CreateView {
  bool if_not_exists = false;
  std::string name;
  std::vector<std::string> columns;
  Box<Statement> query;  // never null once decoded
  Span span;
};

struct DropView {
  bool if_exists = false;
  std::string name;
  Span span;
};

struct AlterTable {
  bool if_exists = false;
  std::string name;
  AlterTableAction action;
  Span span;
};

struct Truncate {
  std::string name;
  Span span;
};

struct CreateIndex {
  bool if_not_exists = false;
  std::string name;
  std::string table;
  std::string column;
  std::optional<IndexMethod> method;
  std::vector<IndexOption> options;
  Span span;
};

struct DropIndex {
  bool if_exists = false;
  std::string name;
  Span span;
};

struct CreateSequence {
  bool if_not_exists = false;
  std::string name;
  SequenceOptions options;
  Span span;
};

struct AlterSequence {
  bool if_exists = false;
  std::string name;
  SequenceOptions options;
  Span span;
};

struct DropSequence {
  bool if_exists = false;
  std::string name;
  Span span;
};

struct ContinuousAggregateOption {
  std::string key;
  Span key_span;
  std::string value;
  Span value_span;
  Span span;
};

// CREATE CONTINUOUS AGGREGATE; its query arrives in a narrower wire form and is held as an
// ordinary Select (no DISTINCT ON, windows, QUALIFY, WITH TIES or grouping sets).
struct CreateContinuousAggregate {
  std::string name;
  Span name_span;
  Box<Select> query;  // never null once decoded
  std::vector<ContinuousAggregateOption> options;
  Span span;
};

}  // namespace morvel::sql::ast
