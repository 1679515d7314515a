// ExecutorError: the failures of statement execution. It wraps the errors of the layers the
// executor drives (storage, evaluation, constraints, vector functions, planner, HNSW) and shows
// their texts after its own words.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/error_variant.h"
#include "core/core_error.h"
#include "sql/errors/constraint_violation.h"
#include "sql/errors/evaluation_error.h"
#include "sql/errors/planner_error.h"
#include "sql/errors/storage_error.h"
#include "sql/errors/vector_function_error.h"

namespace morvel::sql {

// Kinds of ExecutorError, in variant order (index() is the position).
struct ExecutorErrorKinds {
  struct Hnsw {
    CoreError error;
  };
  struct TableNotFound {
    std::string name;
  };
  struct TableAlreadyExists {
    std::string name;
  };
  struct IndexNotFound {
    std::string name;
  };
  struct IndexAlreadyExists {
    std::string name;
  };
  struct ColumnNotFound {
    std::string name;
  };
  struct ConstraintViolation {
    ::morvel::sql::ConstraintViolation violation;
  };
  struct Evaluation {
    EvaluationError error;
  };
  struct UnsupportedOperation {
    std::string description;
  };
  struct TransactionConflict {};
  struct ReadOnlyTransaction {
    std::string operation;
  };
  struct Storage {
    StorageError error;
  };
  struct ColumnRequired {
    std::string name;
  };
  struct InvalidIndexName {
    std::string name;
    std::string reason;
  };
  struct InvalidOperation {
    std::string operation;
    std::string reason;
  };
  struct ResourceExhausted {
    std::string description;
  };
  struct FileNotFound {
    std::string path;
  };
  struct PathValidationFailed {
    std::string path;
    std::string reason;
  };
  struct UnsupportedFormat {
    std::string format;
  };
  struct SchemaMismatch {
    uint64_t expected = 0;
    uint64_t actual = 0;
    std::string detail;
  };
  struct InvalidStorageType {
    std::string value;
  };
  struct InvalidCompression {
    std::string value;
  };
  struct InvalidRowGroupSize {
    std::string value;
  };
  struct InvalidRowIdMode {
    std::string value;
  };
  struct UnknownTableOption {
    std::string name;
  };
  struct DuplicateOption {
    std::string name;
  };
  struct Vector {
    VectorFunctionError error;
  };
  struct BulkLoad {
    std::string description;
  };
  struct ColumnarEngine {
    std::string description;
  };
  struct Planner {
    PlannerError error;
  };

  using Variant =
      std::variant<Hnsw, TableNotFound, TableAlreadyExists, IndexNotFound, IndexAlreadyExists,
                   ColumnNotFound, ConstraintViolation, Evaluation, UnsupportedOperation,
                   TransactionConflict, ReadOnlyTransaction, Storage, ColumnRequired,
                   InvalidIndexName, InvalidOperation, ResourceExhausted, FileNotFound,
                   PathValidationFailed, UnsupportedFormat, SchemaMismatch, InvalidStorageType,
                   InvalidCompression, InvalidRowGroupSize, InvalidRowIdMode, UnknownTableOption,
                   DuplicateOption, Vector, BulkLoad, ColumnarEngine, Planner>;
};

}  // namespace morvel::sql
// Copy, move and destruction are compiled once, in sql_layer_errors.cpp (see
// common/error_variant.h).
extern template class morvel::ErrorVariant<morvel::sql::ExecutorErrorKinds>;
namespace morvel::sql {

class ExecutorError : public ErrorVariant<ExecutorErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  // Wrapping conversions, so MORVEL_TRY lifts the errors of the layers below.
  ExecutorError(StorageError e);
  ExecutorError(EvaluationError e);
  ExecutorError(PlannerError e);
  ExecutorError(::morvel::sql::ConstraintViolation e);

  Variant& mutable_variant() { return v_; }

  // The display text, e.g. "storage error: kv error: transaction conflict".
  std::string message() const;
};

}  // namespace morvel::sql
