// EmbeddedError: the one error of the embedded database API. It carries the errors of the
// layers below (the store's CoreError, the SQL engine's SqlError, the DataFrame engine's error
// as its text) and the API's own conditions; the Python layer switches on the kind and shows
// message() as the exception's text. ReadPointError is the error of a read point a read session
// cannot serve.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/error_variant.h"
#include "common/result.h"
#include "core/core_error.h"
#include "sql/ast/statement.h"
#include "sql/executor/sql_error.h"

namespace morvel::embedded {

// The SQL session's state (one byte); its names appear in transition errors.
enum class SqlSessionState : uint8_t { Idle = 0, Active = 1, Failed = 2 };
// "Idle", "Active" or "Failed".
std::string_view sql_session_state_name(SqlSessionState state);
// "ReadUncommitted", "ReadCommitted", "RepeatableRead" or "Serializable".
std::string_view isolation_level_name(sql::ast::IsolationLevel level);

struct ReadPointErrorKinds {
  struct Expired {
    uint64_t requested = 0;
    uint64_t readable_from = 0;
  };
  struct Unavailable {
    uint64_t requested = 0;
    uint64_t readable_through = 0;
  };
  struct AtEpoch {
    uint64_t epoch = 0;
    std::string reason;
  };
  using Variant = std::variant<Expired, Unavailable, AtEpoch>;
};

}  // namespace morvel::embedded
// Copy, move and destruction are compiled once, in embedded_error.cpp (see common/error_variant.h).
extern template class morvel::ErrorVariant<morvel::embedded::ReadPointErrorKinds>;
namespace morvel::embedded {

class ReadPointError : public ErrorVariant<ReadPointErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  std::string message() const;
};

// The DataFrame engine's error as this layer keeps it: the engine sits above this one, so its
// caller converts the error into its display text and stable stream code.
struct DataFrameFailure {
  std::string message;
  std::string code;  // "schema_error", "resource_limit_exceeded", … (empty when none)
};

// Kinds in variant order; index() is the variant number the Python layer relies on.
struct EmbeddedErrorKinds {
  struct Core {
    CoreError error;
  };
  struct ReadPoint {
    ReadPointError error;
  };
  struct Sql {
    sql::SqlError error;
  };
  struct DataFrame {
    DataFrameFailure error;
  };
  struct TransactionCompleted {};
  struct TransactionFailed {};
  struct InvalidSqlTransition {
    std::string_view statement;  // static: "BEGIN", "COMMIT", …, or "statement"
    SqlSessionState state = SqlSessionState::Idle;
  };
  struct SessionRequiresOneStatement {};
  struct PostCommitReadNotQuery {};
  struct PreparedRequiresOneStatement {};
  struct PreparedFinalized {};
  struct PreparedIndexOutOfRange {
    uint64_t index = 0;
    uint64_t count = 0;
  };
  struct PreparedParameterUnbound {
    uint64_t index = 0;
  };
  struct UnsupportedPreparedValue {};
  struct UnsupportedIsolationLevel {
    sql::ast::IsolationLevel level = sql::ast::IsolationLevel::RepeatableRead;
  };
  struct CharacteristicsLocked {};
  struct SavepointNotFound {
    std::string name;
  };
  struct CatalogNotFound {
    std::string catalog;
  };
  struct CatalogAlreadyExists {
    std::string catalog;
  };
  struct CatalogNotEmpty {
    std::string catalog;
  };
  struct NamespaceNotFound {
    std::string catalog;
    std::string ns;
  };
  struct NamespaceAlreadyExists {
    std::string catalog;
    std::string ns;
  };
  struct NamespaceNotEmpty {
    std::string catalog;
    std::string ns;
  };
  struct TableNotFound {
    std::string table;
  };
  struct TableAlreadyExists {
    std::string table;
  };
  struct IndexNotFound {
    std::string index;
  };
  struct DefaultNotDeletable {
    std::string object;
  };
  struct ManagedTableRequiresSchema {};
  struct ExternalTableRequiresStorageRoot {};
  struct TransactionReadOnly {};
  struct InvalidTransactionId {
    std::string id;
  };
  struct NotInMemoryColumnarMode {};
  struct UnsupportedDataSourceFormat {
    std::string format;
  };
  struct CatalogLockPoisoned {};
  struct ClusterStateLockPoisoned {};

  using Variant =
      std::variant<Core, ReadPoint, Sql, DataFrame, TransactionCompleted, TransactionFailed,
                   InvalidSqlTransition, SessionRequiresOneStatement, PostCommitReadNotQuery,
                   PreparedRequiresOneStatement, PreparedFinalized, PreparedIndexOutOfRange,
                   PreparedParameterUnbound, UnsupportedPreparedValue, UnsupportedIsolationLevel,
                   CharacteristicsLocked, SavepointNotFound, CatalogNotFound, CatalogAlreadyExists,
                   CatalogNotEmpty, NamespaceNotFound, NamespaceAlreadyExists, NamespaceNotEmpty,
                   TableNotFound, TableAlreadyExists, IndexNotFound, DefaultNotDeletable,
                   ManagedTableRequiresSchema, ExternalTableRequiresStorageRoot,
                   TransactionReadOnly, InvalidTransactionId, NotInMemoryColumnarMode,
                   UnsupportedDataSourceFormat, CatalogLockPoisoned, ClusterStateLockPoisoned>;
};

}  // namespace morvel::embedded
// Copy, move and destruction are compiled once, in embedded_error.cpp (see common/error_variant.h).
extern template class morvel::ErrorVariant<morvel::embedded::EmbeddedErrorKinds>;
namespace morvel::embedded {

class EmbeddedError : public ErrorVariant<EmbeddedErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  // Wrapping conversions, so MORVEL_TRY lifts the layers' errors unchanged.
  EmbeddedError(CoreError e) : ErrorVariant(Core{std::move(e)}) {}
  EmbeddedError(ReadPointError e) : ErrorVariant(ReadPoint{std::move(e)}) {}
  EmbeddedError(sql::SqlError e) : ErrorVariant(Sql{std::move(e)}) {}
  EmbeddedError(DataFrameFailure e) : ErrorVariant(DataFrame{std::move(e)}) {}

  // The display text: "core error: …" for Core, the wrapped error's own text for ReadPoint,
  // Sql and DataFrame, and the API's fixed texts otherwise. Never fails.
  std::string message() const;
};

template <class T>
using EmbeddedResult = Result<T, EmbeddedError>;

}  // namespace morvel::embedded
