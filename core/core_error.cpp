/*
 * Turns the storage core's error values into display text and converts errors between layers. Each
 * message() visits the variant held by its object and builds a new string from the fields of the
 * active kind. The conversions run both ways: the CoreError constructors wrap a lower-level error
 * whole, while from_core translates a CoreError into a columnar kind, keeping only text where no
 * columnar kind matches. Because a wrapped error's message() is called from CoreError::message(),
 * a change to a lower-level text also shows in the core text. The template instantiations at the
 * end supply the code that the header declares extern.
 */
#include "core/core_error.h"

#include <fmt/format.h>

namespace morvel {
namespace {

// "[1, 2, 3]": byte strings in container errors are shown as decimal lists.
std::string byte_list(ByteView bytes) {
  // Empty input skips the loop and gives "[]", so an empty key still shows up in the text.
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // A byte is formatted as a number, not as a character: the bytes 0x01 0xff come out as "[1,
    // 255]".
    out += fmt::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

}  // namespace

// Doubled braces are fmt's escape for literal ones, so version 1.2.3 gives "FileVersion { major:
// 1, minor: 2, patch: 3 }".
std::string FileVersion::debug_string() const {
  return fmt::format("FileVersion {{ major: {}, minor: {}, patch: {} }}", major, minor, patch);
}

// The handler set has no generic fallback, so a kind added to FormatErrorKinds without a lambda
// here fails to compile instead of printing nothing useful. std::visit also needs the same return
// type from each handler, which is std::string.
std::string FormatError::message() const {
  using E = FormatError;
  return std::visit(
      Overload{
          [](const E::InvalidMagic& e) {
            // The found bytes need not be printable, hence the decimal list: a file starting with
            // "MRVX" reports [77, 82, 86, 88].
            return "Invalid magic number: expected MRVL, found " + byte_list(e.found);
          },
          [](const E::IncompatibleVersion& e) {
            return fmt::format(
                "Incompatible version: file version {} is newer than reader version {}. Please "
                "upgrade Morvel DB.",
                e.file.debug_string(), e.reader.debug_string());
          },
          [](const E::CorruptedSection& e) {
            // The # flag adds the 0x prefix but no zero padding, so a checksum of 255 reads 0xff
            // and not 0x000000ff.
            return fmt::format(
                "Section {} is corrupted: expected checksum {:#x}, found {:#x}. The section may "
                "be damaged.",
                e.section_id, e.expected, e.found);
          },
          [](const E::IncompleteWrite&) {
            // The explicit std::string is required: a bare literal would make this lambda return
            // const char*, and the visit would no longer compile.
            return std::string(
                "File appears to be incomplete (missing or invalid footer). This may indicate a "
                "crash during write.");
          },
          [](const E::KeyRangeOverlap& e) {
            // The outer "[" and ")" mark a half-open range, with the end key excluded, and each
            // key adds brackets of its own: start {1} and end {2} print as "[[1], [2])".
            return fmt::format("Key range [{}, {}) overlaps with existing section {}",
                               byte_list(e.start), byte_list(e.end), e.section_id);
          },
          [](const E::UnsupportedCompression& e) {
            return fmt::format("Compression algorithm {} is not supported in this build",
                               e.algorithm);
          },
          [](const E::CompressionFailed& e) {
            return fmt::format("Compression failed for algorithm {}", e.algorithm);
          },
          [](const E::DecompressionFailed& e) {
            return fmt::format("Decompression failed for algorithm {}", e.algorithm);
          },
          [](const E::UnsupportedChecksum& e) {
            return fmt::format("Checksum algorithm {} is not supported in this build", e.algorithm);
          },
          [](const E::InvalidPointer& e) {
            return fmt::format("Invalid pointer: section_id={}, offset={}, length={}", e.section_id,
                               e.offset, e.length);
          },
          [](const E::ChecksumMismatch& e) {
            return fmt::format("Checksum mismatch: expected {:#x}, found {:#x}", e.expected,
                               e.found);
          },
          [](const E::InvalidKeyRange& e) {
            return fmt::format("Invalid key range: start={}, end={}", byte_list(e.start),
                               byte_list(e.end));
          },
          [](const E::IngestValidationFailed& e) {
            return "Invalid external section: " + e.message;
          },
      },
      v_);
}

ColumnarError::ColumnarError(IoError e) : ErrorVariant(std::in_place_type<Io>, std::move(e)) {}
// Delegates to the move constructor with the result of from_core. That function must therefore
// return columnar kinds directly; returning a CoreError from it would convert through this
// constructor and recurse without end.
ColumnarError::ColumnarError(CoreError e) : ColumnarError(from_core(std::move(e))) {}

// Takes the error by value so that its strings can be moved out. The switch relies on Kind listing
// the kinds in the same order as the variant, since kind() is just the cast index; if the two
// drifted apart, std::get would throw std::bad_variant_access.
ColumnarError ColumnarError::from_core(CoreError e) {
  using C = CoreError;
  switch (e.kind()) {
    case C::Kind::KeyNotFound:
      return NotFound{};
    case C::Kind::TxnConflict:
      return TxnConflict{};
    case C::Kind::Io:
      return Io{std::move(std::get<C::Io>(e.v_).error)};
    case C::Kind::InvalidFormat:
      // Moves the bare message, not the display text, so the "invalid format: " prefix is added
      // once, when the result is displayed.
      return InvalidFormat{std::move(std::get<C::InvalidFormat>(e.v_).message)};
    case C::Kind::ChecksumMismatch:
      return ChecksumMismatch{};
    case C::Kind::CorruptedSegment: {
      const auto& c = std::get<C::CorruptedSegment>(e.v_);
      // The target kind has only a string, so the segment number is folded into it. Segment 7 with
      // reason "bad crc" is stored as "segment 7: bad crc" and displayed as "corrupted segment:
      // segment 7: bad crc".
      return CorruptedSegment{fmt::format("segment {}: {}", c.segment, c.reason)};
    }
    case C::Kind::MemoryLimitExceeded: {
      const auto& m = std::get<C::MemoryLimitExceeded>(e.v_);
      return MemoryLimitExceeded{m.limit, m.requested};
    }
    default:
      // A CoreError that wraps a ColumnarError also lands here and is not unwrapped: TableNotFound
      // "t" sent up and back becomes Encoding, shown as "encoding error: columnar error: table not
      // found: t". A new CoreError kind takes this path too, with no compile error to point it
      // out.
      return Encoding{e.message()};
  }
}

std::string ColumnarError::message() const {
  using E = ColumnarError;
  return std::visit(
      Overload{
          [](const E::ChecksumMismatch&) { return std::string("checksum mismatch"); },
          [](const E::UnsupportedFormatVersion& e) {
            return fmt::format("unsupported format version: found={}, expected={}", e.found,
                               e.expected);
          },
          [](const E::RequiresV08ChunkedLayout&) {
            return std::string("requires V08 chunked layout");
          },
          [](const E::UnsupportedCompression& e) { return "unsupported compression: " + e.name; },
          [](const E::MemoryLimitExceeded& e) {
            return fmt::format("memory limit exceeded: limit={}, requested={}", e.limit,
                               e.requested);
          },
          [](const E::InvalidFormat& e) { return "invalid format: " + e.message; },
          [](const E::NotFound&) { return std::string("not found"); },
          [](const E::TxnConflict&) { return std::string("transaction conflict"); },
          [](const E::RowGroupTooLarge& e) {
            return fmt::format("row group too large: size={}, max={}", e.size, e.max);
          },
          [](const E::NotInMemoryMode&) { return std::string("not in in-memory mode"); },
          [](const E::TableNotFound& e) { return "table not found: " + e.name; },
          [](const E::CorruptedSegment& e) { return "corrupted segment: " + e.message; },
          [](const E::Encoding& e) { return "encoding error: " + e.message; },
          [](const E::Io& e) { return "io error: " + e.error.message; },
      },
      v_);
}

CoreError::CoreError(IoError e) : ErrorVariant(std::in_place_type<Io>, std::move(e)) {}
// The inner error is kept whole, so its kind and fields stay readable after wrapping.
CoreError::CoreError(ColumnarError e) : ErrorVariant(std::in_place_type<Columnar>, std::move(e)) {}
CoreError::CoreError(FormatError e) : ErrorVariant(std::in_place_type<Format>, std::move(e)) {}

CoreError CoreError::invalid_format(std::string message) {
  return InvalidFormat{std::move(message)};
}
CoreError CoreError::invalid_parameter(std::string param, std::string reason) {
  return InvalidParameter{std::move(param), std::move(reason)};
}

// Nesting ends by construction: neither ColumnarError nor FormatError can hold a CoreError. A
// columnar Io error wrapped here carries both prefixes, "columnar error: io error: " and then the
// I/O message.
std::string CoreError::message() const {
  using E = CoreError;
  return std::visit(
      Overload{
          [](const E::KeyNotFound&) { return std::string("key not found"); },
          [](const E::TxnClosed&) { return std::string("transaction is closed"); },
          [](const E::TxnReadOnly&) { return std::string("transaction is read-only"); },
          [](const E::TxnConflict&) { return std::string("transaction conflict"); },
          [](const E::Io& e) { return "io error: " + e.error.message; },
          [](const E::InvalidFormat& e) { return "invalid format: " + e.message; },
          [](const E::ChecksumMismatch&) { return std::string("checksum mismatch"); },
          [](const E::RecoveryIncomplete& e) {
            return fmt::format("recovery incomplete: recovered={}, stop_offset={}, reason={}",
                               e.recovered, e.stop_offset, e.reason);
          },
          [](const E::CorruptedSegment& e) {
            return fmt::format("corrupted segment {}: {}", e.segment, e.reason);
          },
          [](const E::DimensionMismatch& e) {
            return fmt::format("dimension mismatch: expected {}, got {}", e.expected, e.actual);
          },
          [](const E::UnsupportedMetric& e) { return "unsupported metric: " + e.metric; },
          [](const E::InvalidVector& e) {
            return fmt::format("invalid vector at index {}: {}", e.index, e.reason);
          },
          [](const E::InvalidFilter& e) { return "invalid filter: " + e.message; },
          [](const E::MemoryLimitExceeded& e) {
            return fmt::format("memory limit exceeded: limit={}, requested={}", e.limit,
                               e.requested);
          },
          [](const E::SearchScanBudgetExceeded& e) {
            return fmt::format("search scan budget exceeded: limit={}", e.limit);
          },
          [](const E::SearchResponseSizeExceeded& e) {
            return fmt::format("search response size exceeded: limit={}, requested={}", e.limit,
                               e.requested);
          },
          [](const E::KeySearchCancelled&) { return std::string("key search cancelled"); },
          [](const E::SpillFailed& e) { return "spill failed: " + e.message; },
          [](const E::CastFailed& e) {
            return fmt::format("cast failed: from={}, to={}, reason={}", e.from, e.to, e.reason);
          },
          [](const E::PathExists& e) { return "path exists: " + e.path; },
          [](const E::DatabaseLocked& e) {
            // The placeholders are filled by position and the three arguments are all strings, so
            // swapping two of them would still compile and only garble the text.
            return fmt::format(
                "data directory {} is already open by another process ({}); an Morvel database "
                "can only be opened by one process at a time \u2014 share it through "
                "morvel-server instead (lock file: {})",
                e.path, e.holder, e.lock_file);
          },
          [](const E::InvalidParameter& e) {
            return fmt::format("invalid parameter {}: {}", e.param, e.reason);
          },
          [](const E::IndexNotFound& e) { return "index not found: " + e.name; },
          [](const E::CorruptedIndex& e) {
            return fmt::format("corrupted index {}: {}", e.name, e.reason);
          },
          [](const E::UnsupportedIndexVersion& e) {
            return fmt::format("unsupported index version: found {}, supported {}", e.found,
                               e.supported);
          },
          [](const E::UnknownOption& e) { return "unknown option: " + e.option; },
          [](const E::InvalidColumnType& e) {
            return fmt::format("invalid column type for {}, expected {}", e.column, e.expected);
          },
          [](const E::IndexBusy& e) { return "index busy during " + e.operation; },
          [](const E::Columnar& e) { return "columnar error: " + e.error.message(); },
          [](const E::Format& e) { return "container format error: " + e.error.message(); },
          [](const E::S3& e) { return "S3 error: " + e.message; },
          [](const E::MissingCredentials& e) { return "missing credentials: " + e.message; },
      },
      v_);
}

}  // namespace morvel

// These definitions match the extern template declarations in the header; without them, users of
// the error classes would fail to link. They stand outside the namespace and so use qualified
// names. Another ErrorVariant declared extern in the header needs its own line here.
template class morvel::ErrorVariant<morvel::FormatErrorKinds>;
template class morvel::ErrorVariant<morvel::ColumnarErrorKinds>;
template class morvel::ErrorVariant<morvel::CoreErrorKinds>;
