/*
 * Pins down the exact message of the frame errors and the code and kind a stream reports for them.
 * A table drives the main test, with one row for each form of an error; two smaller tests cover
 * the line break inside the resource limit message and the classification of an error that already
 * carries one. The texts are compared whole, so a changed blank or quote fails.
 */
#include "dataframe/error.h"

#include <gtest/gtest.h>

namespace morvel::dataframe {
namespace {

using K = DataFrameErrorKinds;

// One row: an error, its full message, and the two parts of its stream classification.
struct ErrorCase {
  DataFrameError error;
  std::string text;
  std::string_view code;
  StreamErrorKind kind;
};

TEST(DataFrameError, TextAndStreamClassificationOfEveryVariant) {
  // Io and TypeMismatch appear twice because their optional path or column changes the message but
  // not the classification. StreamFailed also appears twice, to show that its kind comes from the
  // error it carries.
  const std::vector<ErrorCase> cases = {
      {K::Io{std::nullopt, IoError{2, "No such file or directory (os error 2)"}},
       "I/O error: No such file or directory (os error 2)", "source_error",
       StreamErrorKind::Source},
      {K::Io{"data.csv", IoError{2, "No such file or directory (os error 2)"}},
       "I/O error for path 'data.csv': No such file or directory (os error 2)", "source_error",
       StreamErrorKind::Source},
      {K::SchemaMismatch{"x"}, "schema mismatch: x", "schema_error", StreamErrorKind::Schema},
      {K::TypeMismatch{"Int64", "Utf8", std::nullopt}, "type mismatch: expected Int64, got Utf8",
       "stream_internal", StreamErrorKind::Internal},
      {K::TypeMismatch{"Int64", "Utf8", "a"},
       "type mismatch for column 'a': expected Int64, got Utf8", "stream_internal",
       StreamErrorKind::Internal},
      {K::ColumnNotFound{"b"}, "column not found: b", "stream_internal", StreamErrorKind::Internal},
      {K::InvalidOperation{"nope"}, "invalid operation: nope", "stream_internal",
       StreamErrorKind::Internal},
      {K::InvalidConfiguration{"delimiter", "delimiter must not be NUL (0x00)"},
       "invalid configuration option 'delimiter': delimiter must not be NUL (0x00)",
       "stream_internal", StreamErrorKind::Internal},
      {K::Arrow{ArrowError{ArrowError::Kind::ArithmeticOverflow,
                           "Overflow happened on: 9223372036854775807 + 1"}},
       "arrow error: Arithmetic overflow: Overflow happened on: 9223372036854775807 + 1",
       "decode_error", StreamErrorKind::Decode},
      {K::Arrow{ArrowError{ArrowError::Kind::DivideByZero, ""}},
       "arrow error: Divide by zero error", "decode_error", StreamErrorKind::Decode},
      {K::Parquet{ParquetError{"bad footer"}}, "parquet error: bad footer", "decode_error",
       StreamErrorKind::Decode},
      {K::ResourceLimit{1024, 2048, 4, 1, ResourceScope::Output},
       "resource limit exceeded in output: requested total 2048 bytes exceeds 1024 bytes \\\n"
       "         (in-flight batches 1/4)",
       "resource_limit_exceeded", StreamErrorKind::ResourceLimit},
      {K::StreamClosed{}, "stream is closed", "stream_closed", StreamErrorKind::Closed},
      {K::StreamCancelled{}, "stream is cancelled", "stream_cancelled", StreamErrorKind::Cancelled},
      {K::StreamFailed{"decode_error", StreamErrorKind::Decode},
       "stream failed: decode_error (Decode)", "decode_error", StreamErrorKind::Decode},
      {K::StreamFailed{"stream_closed", StreamErrorKind::Closed},
       "stream failed: stream_closed (Closed)", "stream_closed", StreamErrorKind::Closed},
      {K::StreamingUnsupported{"csv_scan", "predicate_batch_operator_not_installed"},
       "streaming unsupported for csv_scan: predicate_batch_operator_not_installed",
       "streaming_unsupported", StreamErrorKind::Unsupported},
      {K::StreamingRequiresMaterialization{"sort", "needs all rows"},
       "streaming requires materialization for sort: needs all rows", "streaming_unsupported",
       StreamErrorKind::Unsupported},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    auto [code, kind] = c.error.stream_classification();
    // The message is printed on failure because the loop itself does not tell which row failed.
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(kind, c.kind) << c.text;
  }
}

TEST(DataFrameError, ResourceLimitTextHoldsBackslashLineFeedAndNineBlanks) {
  // The fields run byte limit, requested bytes, batch limit, batches in flight, while the message
  // puts the batches in flight first: 4 and 1 print as "1/4".
  DataFrameError e = K::ResourceLimit{1024, 2048, 4, 1, ResourceScope::Output};
  const std::string text = e.to_string();
  const size_t at = text.find("bytes \\");
  ASSERT_NE(at, std::string::npos);
  // "bytes " is 6 characters long, so the compared rest begins at the backslash itself.
  EXPECT_EQ(text.substr(at + 6), "\\\n         (in-flight batches 1/4)");
}

TEST(DataFrameError, ClassifyingAClassifiedFailureChangesNothing) {
  // Casts the values 0 to 7, one for each of the eight kinds used in the table above. A kind with
  // a higher value is tested only if this limit grows.
  for (uint8_t k = 0; k < 8; ++k) {
    const auto kind = static_cast<StreamErrorKind>(k);
    // The failure is built from the kind's own code, so classifying it must give the same pair
    // back.
    DataFrameError failed = K::StreamFailed{stream_error_code(kind), kind};
    auto [code, again] = failed.stream_classification();
    EXPECT_EQ(code, stream_error_code(kind));
    EXPECT_EQ(again, kind);
  }
}

}  // namespace
}  // namespace morvel::dataframe
