// Display texts and stream classification of DataFrameError; the texts reach users as they are.
#include "dataframe/error.h"

#include <fmt/format.h>

#include "common/overload.h"

namespace morvel::dataframe {

// The switch has no default, so a compiler with switch warnings on can point out a new kind that
// lacks a name.
std::string_view stream_error_kind_name(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::Unsupported:
      return "Unsupported";
    case StreamErrorKind::ResourceLimit:
      return "ResourceLimit";
    case StreamErrorKind::Source:
      return "Source";
    case StreamErrorKind::Decode:
      return "Decode";
    case StreamErrorKind::Schema:
      return "Schema";
    case StreamErrorKind::Cancelled:
      return "Cancelled";
    case StreamErrorKind::Closed:
      return "Closed";
    case StreamErrorKind::Internal:
      return "Internal";
  }
  // Reached only for a number that is no enumerator, such as one cast from a raw byte.
  return "Internal";
}

// Returns views of string literals, which is why StreamFailed can hold its code as a string_view
// without owning or copying it.
std::string_view stream_error_code(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::Unsupported:
      return "streaming_unsupported";
    case StreamErrorKind::ResourceLimit:
      return "resource_limit_exceeded";
    case StreamErrorKind::Source:
      return "source_error";
    case StreamErrorKind::Decode:
      return "decode_error";
    case StreamErrorKind::Schema:
      return "schema_error";
    case StreamErrorKind::Cancelled:
      return "stream_cancelled";
    case StreamErrorKind::Closed:
      return "stream_closed";
    case StreamErrorKind::Internal:
      return "stream_internal";
  }
  // The same fallback as in stream_error_kind_name, so name and code agree even for a number
  // outside the enum.
  return "stream_internal";
}

std::string_view resource_scope_text(ResourceScope scope) {
  switch (scope) {
    case ResourceScope::Source:
      return "source";
    case ResourceScope::Decode:
      return "decode";
    case ResourceScope::Operator:
      return "operator";
    case ResourceScope::Output:
      return "output";
  }
  return "source";
}

// Each case except DivideByZero only picks the prefix; the message is appended once at the end.
std::string ArrowError::to_string() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::InvalidArgument:
      prefix = "Invalid argument error: ";
      break;
    case Kind::ArithmeticOverflow:
      prefix = "Arithmetic overflow: ";
      break;
    case Kind::Compute:
      prefix = "Compute error: ";
      break;
    case Kind::DivideByZero:
      // Returns early, so a message stored with this kind is never shown.
      return "Divide by zero error";
    case Kind::Cast:
      prefix = "Cast error: ";
      break;
    case Kind::Parse:
      prefix = "Parser error: ";
      break;
    case Kind::Csv:
      prefix = "Csv error: ";
      break;
    case Kind::Io:
      prefix = "Io error: ";
      break;
    case Kind::Schema:
      prefix = "Schema error: ";
      break;
    case Kind::NotYetImplemented:
      prefix = "Not yet implemented: ";
      break;
    case Kind::Memory:
      prefix = "Memory error: ";
      break;
    case Kind::External:
      prefix = "External error: ";
      break;
  }
  // Kind Cast with message "x" gives "Cast error: x". A kind outside the enum leaves the prefix
  // empty and shows the message alone.
  return fmt::format("{}{}", prefix, message);
}

// Builds the text from the held alternative alone. The visitor needs a lambda for each alternative
// of DataFrameErrorKinds::Variant, so adding one there without a text here does not compile.
std::string DataFrameError::to_string() const {
  using K = DataFrameErrorKinds;
  return std::visit(
      Overload{
          [](const K::Io& e) {
            // The path part brings its own leading blank, so the text reads well either way: "I/O
            // error for path 'a.csv': x" with a path, "I/O error: x" without one.
            std::string where = e.path ? fmt::format(" for path '{}'", *e.path) : std::string();
            return fmt::format("I/O error{}: {}", where, e.source.message);
          },
          [](const K::SchemaMismatch& e) { return fmt::format("schema mismatch: {}", e.message); },
          [](const K::TypeMismatch& e) {
            // Optional in the same way as the path above: "type mismatch for column 'a': expected
            // Int64, got Utf8", or "type mismatch: expected Int64, got Utf8" when no column is
            // known.
            std::string where =
                e.column ? fmt::format(" for column '{}'", *e.column) : std::string();
            return fmt::format("type mismatch{}: expected {}, got {}", where, e.expected, e.actual);
          },
          [](const K::ColumnNotFound& e) { return fmt::format("column not found: {}", e.name); },
          [](const K::InvalidOperation& e) {
            return fmt::format("invalid operation: {}", e.message);
          },
          [](const K::InvalidConfiguration& e) {
            return fmt::format("invalid configuration option '{}': {}", e.option, e.message);
          },
          [](const K::Arrow& e) { return fmt::format("arrow error: {}", e.error.to_string()); },
          [](const K::Parquet& e) { return fmt::format("parquet error: {}", e.error.message); },
          [](const K::ResourceLimit& e) {
            // The backslash, line feed and nine blanks are part of the message.
            return fmt::format(
                "resource limit exceeded in {}: requested total {} bytes exceeds {} bytes \\\n"
                "         (in-flight batches {}/{})",
                resource_scope_text(e.scope), e.requested_total, e.byte_limit, e.in_flight,
                e.batch_limit);
          },
          [](const K::StreamClosed&) { return std::string("stream is closed"); },
          [](const K::StreamCancelled&) { return std::string("stream is cancelled"); },
          [](const K::StreamFailed& e) {
            // Shows both halves of the classification, for example "stream failed: decode_error
            // (Decode)". The text of the error that first stopped the stream is not held here, so
            // it cannot be shown.
            return fmt::format("stream failed: {} ({})", e.code, stream_error_kind_name(e.kind));
          },
          [](const K::StreamingUnsupported& e) {
            return fmt::format("streaming unsupported for {}: {}", e.op, e.reason);
          },
          [](const K::StreamingRequiresMaterialization& e) {
            return fmt::format("streaming requires materialization for {}: {}", e.op, e.reason);
          },
      },
      v_);
}

// Reduces an error to the pair a StreamFailed can store. The choice rests on the alternative
// alone: an Arrow error counts as Decode even when its own kind is Io or Memory, while K::Io
// counts as Source. Errors about columns, operand types, operations and options count as Internal.
std::pair<std::string_view, StreamErrorKind> DataFrameError::stream_classification() const {
  using K = DataFrameErrorKinds;
  // Derives the code from the kind, so the two cannot disagree. It also gives the lambdas one
  // common return type, which std::visit requires.
  auto of = [](StreamErrorKind k) { return std::pair(stream_error_code(k), k); };
  return std::visit(
      Overload{
          [&](const K::Io&) { return of(StreamErrorKind::Source); },
          [&](const K::SchemaMismatch&) { return of(StreamErrorKind::Schema); },
          [&](const K::TypeMismatch&) { return of(StreamErrorKind::Internal); },
          [&](const K::ColumnNotFound&) { return of(StreamErrorKind::Internal); },
          [&](const K::InvalidOperation&) { return of(StreamErrorKind::Internal); },
          [&](const K::InvalidConfiguration&) { return of(StreamErrorKind::Internal); },
          [&](const K::Arrow&) { return of(StreamErrorKind::Decode); },
          [&](const K::Parquet&) { return of(StreamErrorKind::Decode); },
          [&](const K::ResourceLimit&) { return of(StreamErrorKind::ResourceLimit); },
          [&](const K::StreamClosed&) { return of(StreamErrorKind::Closed); },
          [&](const K::StreamCancelled&) { return of(StreamErrorKind::Cancelled); },
          [&](const K::StreamFailed& e) { return std::pair(e.code, e.kind); },
          [&](const K::StreamingUnsupported&) { return of(StreamErrorKind::Unsupported); },
          [&](const K::StreamingRequiresMaterialization&) {
            // Shares its kind with StreamingUnsupported, so after classification the two can no
            // longer be told apart; op and reason survive only in the full error.
            return of(StreamErrorKind::Unsupported);
          },
      },
      v_);
}

// Like the other shorthands, returns one alternative that converts to DataFrameError through the
// inherited constructors. The text is taken by value and moved, so a caller passing a temporary
// pays for no copy.
DataFrameError schema_mismatch(std::string message) {
  return DataFrameErrorKinds::SchemaMismatch{std::move(message)};
}
DataFrameError invalid_operation(std::string message) {
  return DataFrameErrorKinds::InvalidOperation{std::move(message)};
}
// Leaves the column unset, so the text has no "for column" part. A caller that knows the column
// has to build TypeMismatch itself.
DataFrameError type_mismatch(std::string expected, std::string actual) {
  return DataFrameErrorKinds::TypeMismatch{std::move(expected), std::move(actual), std::nullopt};
}
DataFrameError column_not_found(std::string name) {
  return DataFrameErrorKinds::ColumnNotFound{std::move(name)};
}
// Wraps the message twice, so a Compute error with message "x" reaches the user as "arrow error:
// Compute error: x".
DataFrameError arrow_error(ArrowError::Kind kind, std::string message) {
  return DataFrameErrorKinds::Arrow{ArrowError{kind, std::move(message)}};
}

}  // namespace morvel::dataframe

// Pairs with the extern template declaration in error.h, which keeps other sources from
// instantiating these members; without this line they would have no definition to link to. It
// stands outside morvel::dataframe because an explicit instantiation must be in a namespace that
// encloses the template.
template class morvel::ErrorVariant<morvel::dataframe::DataFrameErrorKinds>;
