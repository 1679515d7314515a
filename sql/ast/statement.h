// Statement: the root of the syntax tree, one SQL statement as the parser returned it: its
// StatementKind (28 forms, in wire order) and the span of its text. A Statement owns its whole
// tree; nothing in it points into the parser's reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sql/ast/box.h"
#include "sql/ast/ddl.h"
#include "sql/ast/dml.h"
#include "sql/ast/expr.h"
#include "sql/ast/query.h"
#include "sql/ast/span.h"

namespace morvel::sql::ast {

enum class ExplainFormat : uint8_t { Text, Json };
enum class IsolationLevel : uint8_t {
  ReadUncommitted,
  ReadCommitted,
  RepeatableRead,
  Serializable
};
enum class AccessMode : uint8_t { ReadOnly, ReadWrite };

// The value of PRAGMA name = value: an integer or a text.
struct PragmaValue {
  using Value = std::variant<int64_t, std::string>;  // Int, Text
  Value value;
};

// The variants of StatementKind, used by their names StatementKind::...; they live outside it so
// that their member defaults are usable inside it.
namespace statement_kind {

struct Explain {
  bool analyze = false;
  ExplainFormat format = ExplainFormat::Text;
  Box<Statement> statement;  // never null once decoded
};
struct Pragma {
  std::string name;
  std::optional<PragmaValue> value;
};
struct Begin {
  std::optional<IsolationLevel> isolation_level;
  std::optional<AccessMode> access_mode;
};
struct SetTransaction {
  std::optional<IsolationLevel> isolation_level;
  std::optional<AccessMode> access_mode;
};
struct Commit {};
struct Rollback {};
struct Savepoint {
  std::string name;
};
struct RollbackToSavepoint {
  std::string name;
};
struct ReleaseSavepoint {
  std::string name;
};

}  // namespace statement_kind

struct StatementKind {
  using Explain = statement_kind::Explain;
  using Pragma = statement_kind::Pragma;
  using Begin = statement_kind::Begin;
  using SetTransaction = statement_kind::SetTransaction;
  using Commit = statement_kind::Commit;
  using Rollback = statement_kind::Rollback;
  using Savepoint = statement_kind::Savepoint;
  using RollbackToSavepoint = statement_kind::RollbackToSavepoint;
  using ReleaseSavepoint = statement_kind::ReleaseSavepoint;

  // The alternative's index is the variant's wire position (Copy holds a CopyStatement).
  enum class Tag : uint8_t {
    Explain,
    CreateTable,
    DropTable,
    CreateView,
    DropView,
    AlterTable,
    Truncate,
    CreateIndex,
    DropIndex,
    CreateSequence,
    AlterSequence,
    DropSequence,
    CreateContinuousAggregate,
    Pragma,
    Begin,
    SetTransaction,
    Commit,
    Rollback,
    Savepoint,
    RollbackToSavepoint,
    ReleaseSavepoint,
    Select,
    Values,
    Insert,
    Update,
    Delete,
    Merge,
    Copy
  };
  using Value = std::variant<Explain, CreateTable, DropTable, CreateView, DropView, AlterTable,
                             Truncate, CreateIndex, DropIndex, CreateSequence, AlterSequence,
                             DropSequence, CreateContinuousAggregate, Pragma, Begin, SetTransaction,
                             Commit, Rollback, Savepoint, RollbackToSavepoint, ReleaseSavepoint,
                             Select, Values, Insert, Update, Delete, Merge, CopyStatement>;
  Value value;

  // The destructor and moves are out of line (box.cpp): inline, each object holding a statement
  // compiled them again over every statement type, some seconds each.
  StatementKind() = default;
  // Rvalues only: the statement types are move-only, though std::vector's copy constructor makes
  // them look copyable to is_constructible (clang then instantiated a copy from a const lvalue).
  template <class T>
  requires(!std::is_lvalue_reference_v<T> &&
           !std::is_same_v<std::remove_cvref_t<T>, StatementKind> &&
           std::is_constructible_v<Value, T&&>) StatementKind(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)
  StatementKind(StatementKind&&) noexcept;
  StatementKind& operator=(StatementKind&&) noexcept;
  ~StatementKind();

  Tag tag() const { return static_cast<Tag>(value.index()); }
};

struct Statement {
  StatementKind kind;
  Span span;
};

}  // namespace morvel::sql::ast
