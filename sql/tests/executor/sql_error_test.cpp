/*
 * Checks how errors from the parser, planner, executor, storage, key-value and catalog persistence
 * layers turn into a SqlError, and how the layers word their own errors. A table runs one error
 * per row through a conversion and compares category, code and rendered text. A second test looks
 * at what a converted error carries besides that text: its key-value source, bare message and
 * line. The last test calls message() on the layer errors directly, where the wording can differ
 * from the converted form. The tests share no state, so their order does not matter.
 */
#include "sql/executor/sql_error.h"

#include <gtest/gtest.h>

namespace morvel::sql {
namespace {

using Cat = SqlError::Category;

// One row of the table. The conversion under test runs while the row is being built, so by the
// time the loop starts only the finished SqlError is left to inspect.
struct Case {
  SqlError error;
  Cat category;
  // The letter in a code does not settle the category: an unsupported feature is F001 and a
  // missing table function C007, yet both rows expect Cat::Type.
  std::string code;
  std::string text;
};

TEST(SqlError, conversions_codes_and_texts) {
  // The same kind of conflict gets a different code by route: wrapped in a StorageError it becomes
  // S001 under Storage, while ExecutorError::TransactionConflict becomes E001 under Execution.
  const CoreError conflict = CoreError::TxnConflict{};
  // Wrapping does not hide the inner error's class: a PlannerError inside an executor error still
  // gives C005 under Catalog, and a CoreError inside a catalog persistence error gives S003 under
  // Storage. The 999 codes are shared, so S999 covers a missing key, a busy index and a unique
  // violation alike, and only the text tells them apart.
  const std::vector<Case> cases = {
      {SqlError::from_planner_error(PlannerError::TableNotFound{"orders", 1, 15}), Cat::Catalog,
       "MORVEL-C001", "error[MORVEL-C001]: table 'orders' not found at line 1, column 15"},
      {SqlError::from_executor_error(ExecutorError::TableNotFound{"orders"}), Cat::Catalog,
       "MORVEL-C001", "error[MORVEL-C001]: table 'orders' not found"},
      {SqlError::from_planner_error(PlannerError::TableNotFound{"t", 0, 4}), Cat::Catalog,
       "MORVEL-C001", "error[MORVEL-C001]: table 't' not found at line 0, column 4"},
      {SqlError::from_planner_error(PlannerError::type_mismatch("INTEGER", "TEXT", 1, 8)),
       Cat::Type, "MORVEL-T001",
       "error[MORVEL-T001]: type mismatch: expected INTEGER, found TEXT at line 1, column 8"},
      {SqlError::from_planner_error(PlannerError::InvalidExpression{"bad"}), Cat::Type,
       "MORVEL-T007", "error[MORVEL-T007]: bad"},
      {SqlError::from_planner_error(PlannerError::unsupported_feature("X", "future", 2, 3)),
       Cat::Type, "MORVEL-F001",
       "error[MORVEL-F001]: feature 'X' is not supported (expected in future) at line 2, column 3"},
      {SqlError::from_planner_error(PlannerError::TableFunctionNotFound{"nope", 1, 1}), Cat::Type,
       "MORVEL-C007",
       "error[MORVEL-C007]: table function 'nope' does not exist at line 1, column 1"},
      {SqlError::from_planner_error(PlannerError::AmbiguousColumn{"id", {"a", "b"}, 1, 8}),
       Cat::Catalog, "MORVEL-C004",
       "error[MORVEL-C004]: ambiguous column 'id' found in tables: [\"a\", \"b\"] at line 1, "
       "column 8"},
      {SqlError::from_planner_error(PlannerError::InvalidPragma{"p", "r"}), Cat::Type,
       "MORVEL-F002", "error[MORVEL-F002]: invalid PRAGMA 'p': r"},
      {SqlError::from_storage_error(StorageError::TransactionClosed{}), Cat::Storage, "MORVEL-S002",
       "error[MORVEL-S002]: storage error: transaction is closed"},
      {SqlError::from_kv_error(CoreError::KeyNotFound{}), Cat::Storage, "MORVEL-S999",
       "error[MORVEL-S999]: storage error: key not found"},
      {SqlError::from_executor_error(ExecutorError::Hnsw{CoreError::IndexBusy{"upsert"}}),
       Cat::Storage, "MORVEL-S999", "error[MORVEL-S999]: storage error: index busy during upsert"},
      {SqlError::from_executor_error(StorageError(StorageError::Kv{conflict})), Cat::Storage,
       "MORVEL-S001", "error[MORVEL-S001]: storage error: transaction conflict"},
      {SqlError::from_executor_error(EvaluationError(EvaluationError::DivisionByZero{})),
       Cat::Execution, "MORVEL-E999", "error[MORVEL-E999]: evaluation error: division by zero"},
      {SqlError::from_executor_error(
           EvaluationError(EvaluationError::CastFailed{"TEXT", "INTEGER", "invalid digit"})),
       Cat::Execution, "MORVEL-E004",
       "error[MORVEL-E004]: cannot cast TEXT to INTEGER: invalid digit"},
      {SqlError::from_executor_error(ConstraintViolation(ConstraintViolation::NotNull{"name"})),
       Cat::Execution, "MORVEL-E999",
       "error[MORVEL-E999]: constraint violation: NOT NULL constraint violated on column: name"},
      {SqlError::from_executor_error(ExecutorError::TransactionConflict{}), Cat::Execution,
       "MORVEL-E001", "error[MORVEL-E001]: transaction conflict"},
      {SqlError::from_executor_error(ExecutorError::ReadOnlyTransaction{"INSERT"}), Cat::Execution,
       "MORVEL-E002", "error[MORVEL-E002]: read-only transaction: cannot execute INSERT"},
      {SqlError::from_executor_error(ExecutorError::ResourceExhausted{"memory"}), Cat::Execution,
       "MORVEL-E003", "error[MORVEL-E003]: resource exhausted: memory"},
      {SqlError::from_executor_error(ExecutorError::ColumnNotFound{"c"}), Cat::Catalog,
       "MORVEL-C003", "error[MORVEL-C003]: column 'c' not found"},
      {SqlError::from_executor_error(PlannerError(PlannerError::IndexAlreadyExists{"i"})),
       Cat::Catalog, "MORVEL-C005", "error[MORVEL-C005]: index 'i' already exists"},
      {SqlError::from_storage_error(StorageError::UniqueViolation{3}), Cat::Storage, "MORVEL-S999",
       "error[MORVEL-S999]: storage error: unique constraint violation: index_id=3"},
      {SqlError::from_catalog_persistence_error(CatalogPersistenceError::InvalidKey{"k"}),
       Cat::Catalog, "MORVEL-C999",
       "error[MORVEL-C999]: catalog persistence error: invalid catalog key: k"},
      {SqlError::from_catalog_persistence_error(CoreError(CoreError::TxnReadOnly{})), Cat::Storage,
       "MORVEL-S003", "error[MORVEL-S003]: storage error: transaction is read-only"},
      {SqlError::from_parser_error(ParserError::UnexpectedToken{{1, 5}, "identifier", "')'"}),
       Cat::Parse, "MORVEL-P001",
       "error[MORVEL-P001]: unexpected token: expected identifier, found ')' at line 1, column 5"},
      {SqlError::from_parser_error(ParserError::RecursionLimit{129}), Cat::Parse, "MORVEL-P006",
       "error[MORVEL-P006]: recursion limit exceeded (depth: 129)"},
      {SqlError::from_parser_error(ParserError::InternalDefect{"x"}), Cat::Parse, "MORVEL-P007",
       "error[MORVEL-P007]: internal parser defect (this is a parser bug, not invalid SQL): x"},
      {SqlError::from_parser_error(ParserError::InvalidNumber{{2, 1}, "1e"}), Cat::Parse,
       "MORVEL-P004", "error[MORVEL-P004]: invalid number literal '1e' at line 2, column 1"},
      {SqlError::stream_error("column not found: c"), Cat::Execution, "MORVEL-E020",
       "error[MORVEL-E020]: column not found: c"},
  };
  for (const auto& c : cases) {
    // Streams the row's text because a bare category mismatch would not show which row failed.
    // EXPECT rather than ASSERT lets the remaining rows run.
    EXPECT_EQ(c.error.category(), c.category) << c.text;
    EXPECT_EQ(c.error.code(), c.code);
    // Codes have a fixed width: 7 characters for "MORVEL-", one letter and three digits make 11.
    EXPECT_EQ(c.error.code().size(), 11u);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(SqlError, storage_errors_keep_their_key_value_source) {
  // TransactionClosed is built without a CoreError, yet the converted error must still report one,
  // of kind TxnClosed.
  const auto closed = SqlError::from_storage_error(StorageError::TransactionClosed{});
  // ASSERT ends the test here if there is no source, since the next line dereferences it.
  ASSERT_TRUE(closed.source());
  EXPECT_EQ(closed.source()->kind(), CoreError::Kind::TxnClosed);
  const auto kv = SqlError::from_kv_error(CoreError::KeyNotFound{});
  ASSERT_TRUE(kv.source());
  EXPECT_EQ(kv.source()->kind(), CoreError::Kind::KeyNotFound);
  // A storage error with no key-value counterpart has an empty source, so callers must test
  // source() before using it.
  EXPECT_FALSE(SqlError::from_storage_error(StorageError::InvalidKeyFormat{}).source());
  // Here the CoreError goes into StorageError directly, without naming the Kv wrapper used in the
  // table.
  const auto conflict = SqlError::from_executor_error(StorageError(CoreError::TxnConflict{}));
  // message() is the bare text; the code and the "storage error: " prefix appear only in
  // to_string().
  EXPECT_EQ(conflict.message(), "transaction conflict");
  // With no position to report, line() gives 0.
  EXPECT_EQ(conflict.line(), 0u);
}

TEST(SqlLayerErrors, nested_texts) {
  // Each layer puts its own prefix before the inner message: "storage error: " from the executor,
  // "kv error: " from storage, then the core text. Converted to a SqlError, the same nesting reads
  // "storage error: transaction conflict", without the "kv error: " part.
  EXPECT_EQ(ExecutorError(StorageError(StorageError::Kv{CoreError::TxnConflict{}})).message(),
            "storage error: kv error: transaction conflict");
  EXPECT_EQ(
      ExecutorError(EvaluationError(VectorFunctionError::ZeroNormCosine{})).message(),
      "evaluation error: vector error: zero-norm vector cannot be used for cosine similarity");
  // An absent value prints as None, and the next case prints a present one as Some("42"), so a
  // missing value cannot be confused with the text "None".
  EXPECT_EQ(ConstraintViolation(ConstraintViolation::Unique{"u_email", {"email"}, std::nullopt})
                .message(),
            "UNIQUE constraint violated on index: u_email, columns: [\"email\"], value: None");
  EXPECT_EQ(ConstraintViolation(ConstraintViolation::Unique{"u_email", {"email"}, "42"}).message(),
            "UNIQUE constraint violated on index: u_email, columns: [\"email\"], value: "
            "Some(\"42\")");
  EXPECT_EQ(
      ConstraintViolation(ConstraintViolation::PrimaryKey{{"a", "b"}, std::nullopt}).message(),
      "PRIMARY KEY constraint violated on columns: [\"a\", \"b\"], value: None");
  // The layer's own wording is "transaction closed"; the SqlError conversion in the table says
  // "transaction is closed". Changing one does not change the other.
  EXPECT_EQ(StorageError(StorageError::TransactionClosed{}).message(), "transaction closed");
  // The expected count comes first and the actual count second, so {3, 2} reads "expected 3
  // columns, got 2".
  EXPECT_EQ(ExecutorError(ExecutorError::SchemaMismatch{3, 2, "missing column b"}).message(),
            "schema mismatch: expected 3 columns, got 2 - missing column b");
  // A planner error is embedded in its full rendered form, code and position included, unlike the
  // storage and evaluation errors above, which add only their message.
  EXPECT_EQ(ExecutorError(PlannerError::TableNotFound{"t", 1, 15}).message(),
            "planner error: error[MORVEL-C001]: table 't' not found at line 1, column 15");
  EXPECT_EQ(ExecutorError(ExecutorError::InvalidOperation{"HNSW index", "x"}).message(),
            "invalid operation: HNSW index - x");
  EXPECT_EQ(ExecutorError(ExecutorError::PathValidationFailed{"/p", "outside"}).message(),
            "path validation failed for '/p': outside");
  // The column's dimension comes first, then the query's; swapping the fields would still compile
  // but reverse the report.
  EXPECT_EQ(VectorFunctionError(VectorFunctionError::DimensionMismatch{3, 4}).message(),
            "dimension mismatch: column has 3 dimensions, query has 4");
  EXPECT_EQ(EvaluationError(EvaluationError::InvalidRegex{"(", "missing )"}).message(),
            "invalid regular expression '(': missing )");
  EXPECT_EQ(StorageError(StorageError::RowNotFound{1, 2}).message(),
            "row not found: table_id=1, row_id=2");
}

}  // namespace
}  // namespace morvel::sql
