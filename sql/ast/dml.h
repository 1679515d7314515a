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

struct InsertSource {
  struct Values {
    std::vector<std::vector<Expr>> values;  // rows may differ in length
  };
  struct Select {
    Box<ast::Select> select;  // never null once decoded
  };
  struct Query {
    Box<QueryBody> query;  // never null once decoded
  };
  using Value = std::variant<Values, Select, Query>;
  Value value;
};

struct OnConflictAction {
  struct DoNothing {};
  struct DoUpdate {
    std::vector<Assignment> assignments;
    std::optional<Expr> selection;
  };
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
  std::optional<OnConflict> on_conflict;
  std::vector<SelectItem> returning;
  Span span;
};

struct Update {
  std::string table;
  std::vector<Assignment> assignments;
  std::vector<FromItem> from;
  std::optional<Expr> selection;
  std::vector<SelectItem> returning;
  Span span;
};

struct Delete {
  std::string table;
  std::vector<FromItem> using_items;  // wire name "using"
  std::optional<Expr> selection;
  std::vector<SelectItem> returning;
  Span span;
};

struct MergeAction {
  struct Update {
    std::vector<Assignment> assignments;
  };
  struct Delete {};
  struct Insert {
    std::vector<std::string> columns;
    std::vector<Expr> values;
  };
  struct DoNothing {};
  using Value = std::variant<Update, Delete, Insert, DoNothing>;
  Value value;
};

struct MergeClause {
  bool matched = false;
  std::optional<Expr> condition;
  MergeAction action;
  Span span;
};

struct Merge {
  FromItem target;
  FromItem source;
  Expr on;
  std::vector<MergeClause> clauses;
  std::vector<SelectItem> returning;
  Span span;
};

enum class CopyDirection : uint8_t { From, To };

struct CopySource {
  struct Table {
    std::string name;
    std::vector<std::string> columns;
  };
  struct Query {
    Box<QueryBody> query;  // never null once decoded
  };
  using Value = std::variant<Table, Query>;
  Value value;
};

struct CopyTarget {
  struct File {
    std::string path;
  };
  struct Stdin {};
  struct Stdout {};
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
