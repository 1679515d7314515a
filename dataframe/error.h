// DataFrameError: the one error value of the DataFrame engine. Every fallible operation of the
// plans, expressions, operators, scans and streams returns it; it is moved up unchanged and only
// turned into text at the edges. StreamErrorKind is the stable classification a failed stream
// keeps instead of the whole error. No columnar-library header is needed here: the library's
// errors are carried as their kind and text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error_variant.h"
#include "common/io_error.h"
#include "common/result.h"

namespace morvel::dataframe {

// Classification of a failed stream; the numbers are also the first eight values of a stream
// terminal's state byte, so they never change.
enum class StreamErrorKind : uint8_t {
  Unsupported = 0,
  ResourceLimit = 1,
  Source = 2,
  Decode = 3,
  Schema = 4,
  Cancelled = 5,
  Closed = 6,
  Internal = 7,
};

// "Unsupported", "ResourceLimit", ... (the kind's name in error texts).
std::string_view stream_error_kind_name(StreamErrorKind kind);
// "streaming_unsupported", "resource_limit_exceeded", ...: static texts, live for the process.
std::string_view stream_error_code(StreamErrorKind kind);

// What a budget request was for; it labels a ResourceLimit error only.
enum class ResourceScope : uint8_t { Source = 0, Decode = 1, Operator = 2, Output = 4 };

// "source", "decode", "operator", "output".
std::string_view resource_scope_text(ResourceScope scope);

// An error of the columnar library: its kind and its own message. The display is the kind's
// prefix followed by the message ("Arithmetic overflow: Overflow happened on: 1 + 2");
// DivideByZero shows its prefix alone.
struct ArrowError {
  enum class Kind : uint8_t {
    InvalidArgument,
    ArithmeticOverflow,
    Compute,
    DivideByZero,
    Cast,
    Parse,
    Csv,
    Io,
    Schema,
    NotYetImplemented,
    Memory,
    External,
  };
  Kind kind = Kind::External;
  std::string message;

  std::string to_string() const;
};

// An error of the Parquet reader, shown as its own text.
struct ParquetError {
  std::string message;
};

struct DataFrameErrorKinds {
  struct Io {
    std::optional<std::string> path;
    IoError source;
  };
  struct SchemaMismatch {
    std::string message;
  };
  struct TypeMismatch {
    std::string expected;
    std::string actual;
    std::optional<std::string> column;
  };
  struct ColumnNotFound {
    std::string name;
  };
  struct InvalidOperation {
    std::string message;
  };
  struct InvalidConfiguration {
    std::string option;
    std::string message;
  };
  struct Arrow {
    ArrowError error;
  };
  struct Parquet {
    ParquetError error;
  };
  struct ResourceLimit {
    uint64_t byte_limit = 0;
    uint64_t requested_total = 0;
    uint64_t batch_limit = 0;
    uint64_t in_flight = 0;
    ResourceScope scope = ResourceScope::Source;
  };
  struct StreamClosed {};
  struct StreamCancelled {};
  struct StreamFailed {
    std::string_view code;  // always one of the texts of stream_error_code()
    StreamErrorKind kind = StreamErrorKind::Internal;
  };
  struct StreamingUnsupported {
    std::string op;
    std::string reason;
  };
  struct StreamingRequiresMaterialization {
    std::string op;
    std::string reason;
  };
  using Variant = std::variant<Io, SchemaMismatch, TypeMismatch, ColumnNotFound, InvalidOperation,
                               InvalidConfiguration, Arrow, Parquet, ResourceLimit, StreamClosed,
                               StreamCancelled, StreamFailed, StreamingUnsupported,
                               StreamingRequiresMaterialization>;
};

}  // namespace morvel::dataframe
// Copy, move and destruction are compiled once, in error.cpp (see common/error_variant.h).
extern template class morvel::ErrorVariant<morvel::dataframe::DataFrameErrorKinds>;
namespace morvel::dataframe {

class DataFrameError : public ErrorVariant<DataFrameErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  // The message text users see. Never fails.
  std::string to_string() const;

  // (stable code text, kind) of this error as a stream failure; a StreamFailed keeps its own.
  std::pair<std::string_view, StreamErrorKind> stream_classification() const;
};

template <class T>
using DfResult = Result<T, DataFrameError>;

// Shorthands for the variants built most often.
DataFrameError schema_mismatch(std::string message);
DataFrameError invalid_operation(std::string message);
DataFrameError type_mismatch(std::string expected, std::string actual);
DataFrameError column_not_found(std::string name);
DataFrameError arrow_error(ArrowError::Kind kind, std::string message);

}  // namespace morvel::dataframe
