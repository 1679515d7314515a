/*
 * Pins the exact message text of three error types, CoreError, ColumnarError and FormatError, and
 * the way errors move between layers. The three display tests are tables that pair an error value
 * with its expected string, so changing any wording means changing the matching row. CoreError can
 * wrap the other two and puts its own prefix before their text. In the opposite direction,
 * from_core turns a CoreError into a ColumnarError, and the last test checks that MORVEL_TRY makes
 * that same kind of conversion when an error leaves a function.
 */
#include "core/core_error.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

using C = CoreError;

TEST(CoreError, display_text_of_every_variant) {
  // The error member is a CoreError, so a row may hold a CoreError variant or a bare IoError,
  // ColumnarError or FormatError; the last three also exercise the implicit conversion into
  // CoreError.
  struct Case {
    CoreError error;
    std::string text;
  };
  // Keep the rows in variant order, since the numeric check after the loop relies on the same
  // order. InvalidFormat has two rows but counts as one variant; its empty payload shows that the
  // prefix keeps its colon and trailing space. For IoError the text is passed through after "io
  // error: ", and the code 2 is not added separately.
  const Case cases[] = {
      {C::KeyNotFound{}, "key not found"},
      {C::TxnClosed{}, "transaction is closed"},
      {C::TxnReadOnly{}, "transaction is read-only"},
      {C::TxnConflict{}, "transaction conflict"},
      {IoError{2, "No such file or directory (os error 2)"},
       "io error: No such file or directory (os error 2)"},
      {C::InvalidFormat{"bad"}, "invalid format: bad"},
      {C::InvalidFormat{""}, "invalid format: "},
      {C::ChecksumMismatch{}, "checksum mismatch"},
      {C::RecoveryIncomplete{3, 400, "torn"},
       "recovery incomplete: recovered=3, stop_offset=400, reason=torn"},
      {C::CorruptedSegment{7, "short"}, "corrupted segment 7: short"},
      {C::DimensionMismatch{3, 4}, "dimension mismatch: expected 3, got 4"},
      {C::UnsupportedMetric{"manhattan"}, "unsupported metric: manhattan"},
      {C::InvalidVector{2, "nan"}, "invalid vector at index 2: nan"},
      {C::InvalidFilter{"x"}, "invalid filter: x"},
      {C::MemoryLimitExceeded{1024, 2048}, "memory limit exceeded: limit=1024, requested=2048"},
      {C::SearchScanBudgetExceeded{5}, "search scan budget exceeded: limit=5"},
      {C::SearchResponseSizeExceeded{10, 11},
       "search response size exceeded: limit=10, requested=11"},
      {C::KeySearchCancelled{}, "key search cancelled"},
      {C::SpillFailed{"disk"}, "spill failed: disk"},
      {C::CastFailed{"INT", "DATE", "no"}, "cast failed: from=INT, to=DATE, reason=no"},
      {C::PathExists{"/tmp/x"}, "path exists: /tmp/x"},
      {C::DatabaseLocked{"/d", "pid 4 on h", "/d/.morvel.lock"},
       "data directory /d is already open by another process (pid 4 on h); an Morvel database "
       "can only be opened by one process at a time \xE2\x80\x94 share it through morvel-server "
       "instead (lock file: /d/.morvel.lock)"},
      {C::InvalidParameter{"limit", "must be between 1 and 10000"},
       "invalid parameter limit: must be between 1 and 10000"},
      {C::IndexNotFound{"i"}, "index not found: i"},
      {C::CorruptedIndex{"i", "r"}, "corrupted index i: r"},
      {C::UnsupportedIndexVersion{3, 2}, "unsupported index version: found 3, supported 2"},
      {C::UnknownOption{"o"}, "unknown option: o"},
      {C::InvalidColumnType{"c", "VECTOR"}, "invalid column type for c, expected VECTOR"},
      {C::IndexBusy{"drop"}, "index busy during drop"},
      {ColumnarError{ColumnarError::UnsupportedFormatVersion{9, 8}},
       "columnar error: unsupported format version: found=9, expected=8"},
      {FormatError{FormatError::IncompleteWrite{}},
       "container format error: File appears to be incomplete (missing or invalid footer). This "
       "may indicate a crash during write."},
      {C::S3{"denied"}, "S3 error: denied"},
      {C::MissingCredentials{"AWS"}, "missing credentials: AWS"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong row, and the
  // printed strings show which row it was.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  // Variant numbers follow the table order.
  EXPECT_EQ(static_cast<int>(CoreError(C::MissingCredentials{}).kind()), 31);
  // The explicit C::Format wrapper must report the Format kind, whatever FormatError variant it
  // carries inside.
  EXPECT_EQ(CoreError(C::Format{FormatError::IncompleteWrite{}}).kind(), C::Kind::Format);
}

TEST(ColumnarError, display_text_of_every_variant) {
  using E = ColumnarError;
  struct Case {
    ColumnarError error;
    std::string text;
  };
  // These strings carry no "columnar error: " prefix; that is added only when the value is wrapped
  // in a CoreError. The version row uses the same 9 and 8 as the wrapped case in the CoreError
  // table, so the two can be compared.
  const Case cases[] = {
      {E::ChecksumMismatch{}, "checksum mismatch"},
      {E::UnsupportedFormatVersion{9, 8}, "unsupported format version: found=9, expected=8"},
      {E::RequiresV08ChunkedLayout{}, "requires V08 chunked layout"},
      {E::UnsupportedCompression{"lz4"}, "unsupported compression: lz4"},
      {E::MemoryLimitExceeded{1024, 2048}, "memory limit exceeded: limit=1024, requested=2048"},
      {E::InvalidFormat{""}, "invalid format: "},
      {E::NotFound{}, "not found"},
      {E::TxnConflict{}, "transaction conflict"},
      {E::RowGroupTooLarge{5, 4}, "row group too large: size=5, max=4"},
      {E::NotInMemoryMode{}, "not in in-memory mode"},
      {E::TableNotFound{"t"}, "table not found: t"},
      {E::CorruptedSegment{"s"}, "corrupted segment: s"},
      {E::Encoding{"e"}, "encoding error: e"},
      {IoError{13, "Permission denied (os error 13)"}, "io error: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(FormatError, display_text_of_every_variant) {
  using E = FormatError;
  struct Case {
    FormatError error;
    std::string text;
  };
  // Byte strings print as decimal lists, so {1, 255} gives [1, 255] and an empty key gives []. The
  // overlap message closes with a round bracket because the end key is exclusive. Checksums print
  // as lowercase hex without padding: 0xABC becomes 0xabc and zero becomes 0x0.
  const Case cases[] = {
      {E::InvalidMagic{{1, 2, 3, 4}}, "Invalid magic number: expected MRVL, found [1, 2, 3, 4]"},
      {E::IncompatibleVersion{{0, 2, 0}, {0, 1, 0}},
       "Incompatible version: file version FileVersion { major: 0, minor: 2, patch: 0 } is newer "
       "than reader version FileVersion { major: 0, minor: 1, patch: 0 }. Please upgrade Morvel "
       "DB."},
      {E::CorruptedSection{3, 0xdeadbeef, 0x1a},
       "Section 3 is corrupted: expected checksum 0xdeadbeef, found 0x1a. The section may be "
       "damaged."},
      {E::KeyRangeOverlap{{1, 255}, {}, 2},
       "Key range [[1, 255], []) overlaps with existing section 2"},
      {E::UnsupportedCompression{3}, "Compression algorithm 3 is not supported in this build"},
      {E::CompressionFailed{2}, "Compression failed for algorithm 2"},
      {E::DecompressionFailed{1}, "Decompression failed for algorithm 1"},
      {E::UnsupportedChecksum{9}, "Checksum algorithm 9 is not supported in this build"},
      {E::InvalidPointer{1, 2, 3}, "Invalid pointer: section_id=1, offset=2, length=3"},
      {E::ChecksumMismatch{0xABC, 0}, "Checksum mismatch: expected 0xabc, found 0x0"},
      {E::InvalidKeyRange{{5}, {4}}, "Invalid key range: start=[5], end=[4]"},
      {E::IngestValidationFailed{"empty"}, "Invalid external section: empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(ColumnarError, from_core_maps_each_variant) {
  struct Case {
    CoreError in;
    std::string text;
  };
  // Variants with a columnar counterpart map to it, and the wording may change: "key not found"
  // becomes "not found". CorruptedSegment folds its number and reason into one string, so {4,
  // "torn"} yields "segment 4: torn" after the prefix. TxnClosed comes out as an encoding error
  // that keeps the core message as its payload.
  const Case cases[] = {
      {C::KeyNotFound{}, "not found"},
      {C::TxnConflict{}, "transaction conflict"},
      {IoError{5, "Input/output error (os error 5)"}, "io error: Input/output error (os error 5)"},
      {C::InvalidFormat{"m"}, "invalid format: m"},
      {C::ChecksumMismatch{}, "checksum mismatch"},
      {C::CorruptedSegment{4, "torn"}, "corrupted segment: segment 4: torn"},
      {C::MemoryLimitExceeded{1, 2}, "memory limit exceeded: limit=1, requested=2"},
      {C::TxnClosed{}, "encoding error: transaction is closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ColumnarError::from_core(c.in).message(), c.text);
  // Text alone would not prove which variant was chosen, so one case checks the type as well.
  EXPECT_TRUE(ColumnarError::from_core(C::KeyNotFound{}).is<ColumnarError::NotFound>());
}

Result<int, CoreError> io_fails() { return unexpected(IoError{2, "gone"}); }
// The two functions return different error types on purpose. On failure MORVEL_TRY returns early
// from here, turning the CoreError into a ColumnarError; on success it yields the int.
Result<int, ColumnarError> lifts_core() {
  int v = MORVEL_TRY(io_fails());
  return v;
}

TEST(CoreError, try_lifts_errors_between_layers) {
  auto r = lifts_core();
  // ASSERT rather than EXPECT, so the test stops before error() is called on a result that holds a
  // value.
  ASSERT_FALSE(r);
  // The IoError passes through CoreError and must arrive as the Io variant, not as the encoding
  // error that TxnClosed becomes.
  EXPECT_TRUE(r.error().is<ColumnarError::Io>());
}

}  // namespace
}  // namespace morvel
