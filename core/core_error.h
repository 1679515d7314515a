// Error values of the storage core. Every fallible operation of the key-value store, its
// transactions, the LSM engine and the files beside it returns a CoreError; columnar segment
// code reports a ColumnarError and the container file a FormatError, both of which CoreError
// can carry. Display texts reach users and are kept exactly.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "common/bytes.h"
#include "common/error_variant.h"
#include "common/io_error.h"
#include "common/result.h"

namespace morvel {

class CoreError;

// Version of a container file. Error texts show its debug form,
// "FileVersion { major: 0, minor: 1, patch: 0 }".
struct FileVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t patch = 0;

  std::string debug_string() const;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// Kinds of FormatError. Variant order is the stored/debug order.
struct FormatErrorKinds {
  struct InvalidMagic {
    std::array<uint8_t, 4> found{};
  };
  struct IncompatibleVersion {
    FileVersion file;
    FileVersion reader;
  };
  struct CorruptedSection {
    uint32_t section_id = 0;
    uint32_t expected = 0;
    uint32_t found = 0;
  };
  struct IncompleteWrite {};
  struct KeyRangeOverlap {
    Bytes start;
    Bytes end;
    uint32_t section_id = 0;
  };
  struct UnsupportedCompression {
    uint8_t algorithm = 0;
  };
  struct CompressionFailed {
    uint8_t algorithm = 0;
  };
  struct DecompressionFailed {
    uint8_t algorithm = 0;
  };
  struct UnsupportedChecksum {
    uint8_t algorithm = 0;
  };
  struct InvalidPointer {
    uint32_t section_id = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  struct ChecksumMismatch {
    uint64_t expected = 0;
    uint64_t found = 0;
  };
  struct InvalidKeyRange {
    Bytes start;
    Bytes end;
  };
  struct IngestValidationFailed {
    std::string message;
  };

  using Variant = std::variant<InvalidMagic, IncompatibleVersion, CorruptedSection, IncompleteWrite,
                               KeyRangeOverlap, UnsupportedCompression, CompressionFailed,
                               DecompressionFailed, UnsupportedChecksum, InvalidPointer,
                               ChecksumMismatch, InvalidKeyRange, IngestValidationFailed>;
};

// Failures of the sectioned container file. Implicit from any kind:
// `return unexpected(FormatError::IncompleteWrite{});`; index() is the position (0..12).
// Copy, move and destruction are compiled once, in core_error.cpp (see common/error_variant.h).
extern template class ErrorVariant<FormatErrorKinds>;

class FormatError : public ErrorVariant<FormatErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  // The display text of the variant.
  std::string message() const;
};

// Kinds of ColumnarError, in variant order.
struct ColumnarErrorKinds {
  struct ChecksumMismatch {};
  struct UnsupportedFormatVersion {
    uint16_t found = 0;
    uint16_t expected = 0;
  };
  struct RequiresV08ChunkedLayout {};
  struct UnsupportedCompression {
    std::string name;
  };
  struct MemoryLimitExceeded {
    uint64_t limit = 0;
    uint64_t requested = 0;
  };
  struct InvalidFormat {
    std::string message;
  };
  struct NotFound {};
  struct TxnConflict {};
  struct RowGroupTooLarge {
    uint64_t size = 0;
    uint64_t max = 0;
  };
  struct NotInMemoryMode {};
  struct TableNotFound {
    std::string name;
  };
  struct CorruptedSegment {
    std::string message;
  };
  struct Encoding {
    std::string message;
  };
  struct Io {
    IoError error;
  };

  using Variant = std::variant<ChecksumMismatch, UnsupportedFormatVersion, RequiresV08ChunkedLayout,
                               UnsupportedCompression, MemoryLimitExceeded, InvalidFormat, NotFound,
                               TxnConflict, RowGroupTooLarge, NotInMemoryMode, TableNotFound,
                               CorruptedSegment, Encoding, Io>;
};

// Failures of the columnar segment code.
// Copy, move and destruction are compiled once, in core_error.cpp (see common/error_variant.h).
extern template class ErrorVariant<ColumnarErrorKinds>;

class ColumnarError : public ErrorVariant<ColumnarErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  ColumnarError(IoError e);
  // Maps a storage-core error into this layer (see from_core); lets MORVEL_TRY pass a
  // CoreError up through a function returning ColumnarError.
  ColumnarError(CoreError e);

  // KeyNotFound → NotFound, TxnConflict, Io, InvalidFormat, ChecksumMismatch and
  // MemoryLimitExceeded to their namesakes, CorruptedSegment{segment, reason} →
  // CorruptedSegment "segment {}: {}", anything else → Encoding with the CoreError's text.
  static ColumnarError from_core(CoreError e);

  std::string message() const;
};

// Kinds of CoreError, in variant order.
struct CoreErrorKinds {
  struct KeyNotFound {};
  struct TxnClosed {};
  struct TxnReadOnly {};
  struct TxnConflict {};
  struct Io {
    IoError error;
  };
  struct InvalidFormat {
    std::string message;
  };
  struct ChecksumMismatch {};
  struct RecoveryIncomplete {
    uint64_t recovered = 0;
    uint64_t stop_offset = 0;
    std::string reason;
  };
  struct CorruptedSegment {
    uint64_t segment = 0;
    std::string reason;
  };
  struct DimensionMismatch {
    uint64_t expected = 0;
    uint64_t actual = 0;
  };
  struct UnsupportedMetric {
    std::string metric;
  };
  struct InvalidVector {
    uint64_t index = 0;
    std::string reason;
  };
  struct InvalidFilter {
    std::string message;
  };
  struct MemoryLimitExceeded {
    uint64_t limit = 0;
    uint64_t requested = 0;
  };
  struct SearchScanBudgetExceeded {
    uint64_t limit = 0;
  };
  struct SearchResponseSizeExceeded {
    uint64_t limit = 0;
    uint64_t requested = 0;
  };
  struct KeySearchCancelled {};
  struct SpillFailed {
    std::string message;
  };
  struct CastFailed {
    std::string from;
    std::string to;
    std::string reason;
  };
  struct PathExists {
    std::string path;
  };
  struct DatabaseLocked {
    std::string path;
    std::string holder;
    std::string lock_file;
  };
  struct InvalidParameter {
    std::string param;
    std::string reason;
  };
  struct IndexNotFound {
    std::string name;
  };
  struct CorruptedIndex {
    std::string name;
    std::string reason;
  };
  struct UnsupportedIndexVersion {
    uint32_t found = 0;
    uint32_t supported = 0;
  };
  struct UnknownOption {
    std::string option;
  };
  struct InvalidColumnType {
    std::string column;
    std::string expected;
  };
  struct IndexBusy {
    std::string operation;
  };
  struct Columnar {
    ColumnarError error;
  };
  struct Format {
    FormatError error;
  };
  struct S3 {
    std::string message;
  };
  struct MissingCredentials {
    std::string message;
  };

  using Variant =
      std::variant<KeyNotFound, TxnClosed, TxnReadOnly, TxnConflict, Io, InvalidFormat,
                   ChecksumMismatch, RecoveryIncomplete, CorruptedSegment, DimensionMismatch,
                   UnsupportedMetric, InvalidVector, InvalidFilter, MemoryLimitExceeded,
                   SearchScanBudgetExceeded, SearchResponseSizeExceeded, KeySearchCancelled,
                   SpillFailed, CastFailed, PathExists, DatabaseLocked, InvalidParameter,
                   IndexNotFound, CorruptedIndex, UnsupportedIndexVersion, UnknownOption,
                   InvalidColumnType, IndexBusy, Columnar, Format, S3, MissingCredentials>;

  // Variant numbers as in the table of variants (0..31), for switch statements.
  enum class Kind : uint8_t {
    KeyNotFound,
    TxnClosed,
    TxnReadOnly,
    TxnConflict,
    Io,
    InvalidFormat,
    ChecksumMismatch,
    RecoveryIncomplete,
    CorruptedSegment,
    DimensionMismatch,
    UnsupportedMetric,
    InvalidVector,
    InvalidFilter,
    MemoryLimitExceeded,
    SearchScanBudgetExceeded,
    SearchResponseSizeExceeded,
    KeySearchCancelled,
    SpillFailed,
    CastFailed,
    PathExists,
    DatabaseLocked,
    InvalidParameter,
    IndexNotFound,
    CorruptedIndex,
    UnsupportedIndexVersion,
    UnknownOption,
    InvalidColumnType,
    IndexBusy,
    Columnar,
    Format,
    S3,
    MissingCredentials,
  };
};

// The error of every fallible storage-core operation. Plain value, owned by the caller.
// Implicit from any kind: `return unexpected(CoreError::TxnClosed{});`.
// Copy, move and destruction are compiled once, in core_error.cpp (see common/error_variant.h).
extern template class ErrorVariant<CoreErrorKinds>;

class CoreError : public ErrorVariant<CoreErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  // Wrapping conversions, so MORVEL_TRY can lift lower-level errors.
  CoreError(IoError e);
  CoreError(ColumnarError e);
  CoreError(FormatError e);

  // Shorthands for the most common variants with fields.
  static CoreError invalid_format(std::string message);
  static CoreError invalid_parameter(std::string param, std::string reason);

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // The display text of the variant (wrapped errors' texts follow their prefix).
  std::string message() const;

 private:
  friend class ColumnarError;
};

template <class T>
using CoreResult = Result<T, CoreError>;

}  // namespace morvel
