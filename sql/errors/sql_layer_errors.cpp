// Display texts of the SQL layers' errors.
#include <fmt/format.h>

#include "sql/errors/constraint_violation.h"
#include "sql/errors/debug_text.h"
#include "sql/errors/evaluation_error.h"
#include "sql/errors/executor_error.h"
#include "sql/errors/parser_error.h"
#include "sql/errors/storage_error.h"
#include "sql/errors/vector_function_error.h"

namespace morvel::sql {
// The base has to be given some alternative before the body runs, so an empty kind serves as a
// placeholder; every branch of the switch, default included, then assigns v_. The placeholder is
// thus never what decides the result.
StorageError::StorageError(CoreError e) : ErrorVariant(TransactionConflict{}) {
  switch (e.kind()) {
    case CoreError::Kind::TxnClosed:
      v_ = TransactionClosed{};
      break;
    case CoreError::Kind::TxnReadOnly:
      v_ = ReadOnly{};
      break;
    // Assigned explicitly although the placeholder is the same kind, so this case does not depend
    // on the initialiser above.
    case CoreError::Kind::TxnConflict:
      v_ = TransactionConflict{};
      break;
    default:
      // The error is moved only here, after kind() has been read. A CoreError kind without a case
      // of its own also ends up here, with its full detail kept.
      v_ = Kv{std::move(e)};
      break;
  }
}

// Tables and indexes appear as numeric ids, since that is what the kinds store; turning them into
// names is left to a caller. A key-value error nests its own text after "kv error: ". The kinds
// without fields return an explicit std::string, so that all the lambdas agree on one return type.
std::string StorageError::message() const {
  return std::visit(
      Overload{
          [](const PrimaryKeyViolation& e) {
            return fmt::format("primary key violation: table_id={}, row_id={}", e.table_id,
                               e.row_id);
          },
          [](const UniqueViolation& e) {
            return fmt::format("unique constraint violation: index_id={}", e.index_id);
          },
          [](const NullConstraintViolation& e) {
            return fmt::format("null constraint violation: column={}", e.column);
          },
          [](const CorruptedData& e) { return fmt::format("corrupted data: {}", e.reason); },
          [](const TypeMismatch& e) {
            // The second field is called actual here, but got in the EvaluationError kind of the
            // same name, although both texts say "got".
            return fmt::format("type mismatch: expected {}, got {}", e.expected, e.actual);
          },
          [](const RowNotFound& e) {
            return fmt::format("row not found: table_id={}, row_id={}", e.table_id, e.row_id);
          },
          [](const TransactionConflict&) { return std::string("transaction conflict"); },
          [](const ReadOnly&) { return std::string("transaction is read-only"); },
          [](const TransactionClosed&) { return std::string("transaction closed"); },
          [](const InvalidKeyFormat&) { return std::string("invalid key format"); },
          [](const Kv& e) { return "kv error: " + e.error.message(); },
      },
      v_);
}

// Gives only the fault itself, with no function name; the errors that wrap this one put "vector
// error: " in front.
std::string VectorFunctionError::message() const {
  return std::visit(
      Overload{
          [](const ArgumentCount& e) {
            // The 3 is part of the text, since the kind carries just the number received: a call
            // with 2 arguments reads "expected 3, got 2".
            return fmt::format("argument count mismatch: expected 3, got {}", e.got);
          },
          [](const FirstArgumentNotVector&) {
            return std::string("type mismatch: first argument must be VECTOR column");
          },
          [](const InvalidVectorLiteral& e) {
            return fmt::format("invalid vector literal: {}", e.detail);
          },
          [](const InvalidMetric& e) {
            return fmt::format("invalid metric '{}': {}", e.metric, e.reason);
          },
          [](const DimensionMismatch& e) {
            // The column's size comes first, then the query's: 4 and 3 read "column has 4
            // dimensions, query has 3".
            return fmt::format("dimension mismatch: column has {} dimensions, query has {}",
                               e.column_dimensions, e.query_dimensions);
          },
          [](const ZeroNormCosine&) {
            return std::string("zero-norm vector cannot be used for cosine similarity");
          },
      },
      v_);
}

// Names the alternative with in_place_type and moves the error into it, so the original kind
// survives and stays readable through the wrapper.
EvaluationError::EvaluationError(VectorFunctionError e)
    : ErrorVariant(std::in_place_type<Vector>, std::move(e)) {}

// Self-contained kinds print their own fields; Vector delegates to the error it holds, so a wrong
// argument count comes out as "vector error: argument count mismatch: expected 3, got 2".
std::string EvaluationError::message() const {
  return std::visit(
      Overload{
          [](const DivisionByZero&) { return std::string("division by zero"); },
          [](const IntegerOverflow&) { return std::string("integer overflow"); },
          [](const TypeMismatch& e) {
            return fmt::format("type mismatch: expected {}, got {}", e.expected, e.got);
          },
          [](const CastFailed& e) {
            return fmt::format("cannot cast {} to {}: {}", e.from, e.to, e.reason);
          },
          [](const InvalidColumnReference& e) {
            // The index is printed exactly as stored, with no shift to a count from 1.
            return fmt::format("invalid column reference: index {}", e.index);
          },
          [](const UnsupportedExpression& e) {
            return fmt::format("unsupported expression: {}", e.description);
          },
          [](const UnsupportedFunction& e) {
            return fmt::format("unsupported function: {}", e.name);
          },
          [](const InvalidRegex& e) {
            return fmt::format("invalid regular expression '{}': {}", e.pattern, e.reason);
          },
          [](const InvalidArgument& e) {
            return fmt::format("invalid argument for {}: {}", e.function, e.message);
          },
          [](const Vector& e) { return "vector error: " + e.error.message(); },
      },
      v_);
}

// Each text starts with the SQL name of the constraint. NOT NULL names a single column, while the
// two key constraints print a list and the value, both through the debug_text helpers.
std::string ConstraintViolation::message() const {
  return std::visit(
      Overload{
          [](const NotNull& e) {
            return fmt::format("NOT NULL constraint violated on column: {}", e.column);
          },
          [](const PrimaryKey& e) {
            return fmt::format("PRIMARY KEY constraint violated on columns: {}, value: {}",
                               debug_name_list(e.columns), debug_optional_text(e.value));
          },
          [](const Unique& e) {
            return fmt::format("UNIQUE constraint violated on index: {}, columns: {}, value: {}",
                               e.index, debug_name_list(e.columns), debug_optional_text(e.value));
          },
          [](const Check& e) {
            // The description is taken as finished text; this kind has no separate column or value
            // to print.
            return fmt::format("CHECK constraint violated: {}", e.description);
          },
          [](const ForeignKey& e) {
            return fmt::format("FOREIGN KEY constraint violated: {}", e.description);
          },
      },
      v_);
}

// A wrapped error goes into Storage whatever its kind. A transaction conflict arriving this way is
// therefore not ExecutorError's own TransactionConflict, and reads "storage error: transaction
// conflict"; code that tests for conflicts has to look at both.
ExecutorError::ExecutorError(StorageError e)
    : ErrorVariant(std::in_place_type<Storage>, std::move(e)) {}
ExecutorError::ExecutorError(EvaluationError e)
    : ErrorVariant(std::in_place_type<Evaluation>, std::move(e)) {}
// The planner's code and position stay available from the wrapped error.
ExecutorError::ExecutorError(PlannerError e)
    : ErrorVariant(std::in_place_type<Planner>, std::move(e)) {}
// The parameter is qualified from the global namespace because ExecutorError has a kind of the
// same name, which plain ConstraintViolation would find, as it does in in_place_type below.
ExecutorError::ExecutorError(::morvel::sql::ConstraintViolation e)
    : ErrorVariant(std::in_place_type<ConstraintViolation>, std::move(e)) {}

// Prefixes stack up as errors are wrapped: a CoreError kept whole by StorageError reads "storage
// error: kv error: ..." here. Planner errors use the long message(), so their text includes the
// bracketed code and position where the kind prints them.
std::string ExecutorError::message() const {
  return std::visit(
      Overload{
          [](const Hnsw& e) { return "hnsw error: " + e.error.message(); },
          [](const TableNotFound& e) { return "table not found: " + e.name; },
          [](const TableAlreadyExists& e) { return "table already exists: " + e.name; },
          [](const IndexNotFound& e) { return "index not found: " + e.name; },
          [](const IndexAlreadyExists& e) { return "index already exists: " + e.name; },
          [](const ColumnNotFound& e) { return "column not found: " + e.name; },
          [](const ConstraintViolation& e) {
            // Both layers speak: a NULL in column a gives "constraint violation: NOT NULL
            // constraint violated on column: a".
            return "constraint violation: " + e.violation.message();
          },
          [](const Evaluation& e) { return "evaluation error: " + e.error.message(); },
          [](const UnsupportedOperation& e) { return "unsupported operation: " + e.description; },
          [](const TransactionConflict&) { return std::string("transaction conflict"); },
          [](const ReadOnlyTransaction& e) {
            return "read-only transaction: cannot execute " + e.operation;
          },
          [](const Storage& e) { return "storage error: " + e.error.message(); },
          [](const ColumnRequired& e) { return "column required: " + e.name; },
          [](const InvalidIndexName& e) {
            return fmt::format("invalid index name: {} - {}", e.name, e.reason);
          },
          [](const InvalidOperation& e) {
            return fmt::format("invalid operation: {} - {}", e.operation, e.reason);
          },
          [](const ResourceExhausted& e) { return "resource exhausted: " + e.description; },
          [](const FileNotFound& e) { return "file not found: " + e.path; },
          [](const PathValidationFailed& e) {
            return fmt::format("path validation failed for '{}': {}", e.path, e.reason);
          },
          [](const UnsupportedFormat& e) { return "unsupported format: " + e.format; },
          [](const SchemaMismatch& e) {
            // The two numbers are column counts, expected first; detail follows the dash and is
            // printed even when empty.
            return fmt::format("schema mismatch: expected {} columns, got {} - {}", e.expected,
                               e.actual, e.detail);
          },
          [](const InvalidStorageType& e) { return "invalid storage type: " + e.value; },
          [](const InvalidCompression& e) { return "invalid compression: " + e.value; },
          [](const InvalidRowGroupSize& e) { return "invalid row_group_size: " + e.value; },
          [](const InvalidRowIdMode& e) { return "invalid rowid_mode: " + e.value; },
          [](const UnknownTableOption& e) { return "unknown table option: " + e.name; },
          [](const DuplicateOption& e) { return "duplicate option: " + e.name; },
          [](const Vector& e) { return "vector error: " + e.error.message(); },
          [](const BulkLoad& e) { return "bulk load error: " + e.description; },
          [](const ColumnarEngine& e) { return "columnar engine error: " + e.description; },
          [](const Planner& e) { return "planner error: " + e.error.message(); },
      },
      v_);
}

// Takes the reason by value and moves it in; the returned kind converts to StorageError on the way
// out.
StorageError StorageError::corrupted(std::string reason) {
  return CorruptedData{std::move(reason)};
}

}  // namespace morvel::sql

// These stand outside the namespace block because an explicit instantiation has to appear in a
// namespace that encloses its template, and morvel::sql does not enclose morvel::ErrorVariant.
template class morvel::ErrorVariant<morvel::sql::ConstraintViolationKinds>;
template class morvel::ErrorVariant<morvel::sql::VectorFunctionErrorKinds>;
template class morvel::ErrorVariant<morvel::sql::ExecutorErrorKinds>;
template class morvel::ErrorVariant<morvel::sql::EvaluationErrorKinds>;
// Pairs with the extern template line in storage_error.h; the two have to name the same kinds
// struct.
template class morvel::ErrorVariant<morvel::sql::StorageErrorKinds>;
