#pragma once
// The staged output path of batches that hold CREATE CONTINUOUS AGGREGATE: the statement
// trees are checked against their fixed shapes (validateContinuousAggregate), then the same
// contract writers run twice over a StagedWriter, a byte sink that reads what it is given as a
// MessagePack token stream. The first pass only counts and checks; the second stores into a
// buffer of exactly the counted size. The reply is thus one well-formed value of at most
// kMaxStagedBytes bytes and kMaxStagedDepth nested containers, the limits the engine's reader
// has.

#include <cstdint>
#include <functional>
#include <string>

#include "parser/pack_stream.h"
#include "parser/sql_node.h"

namespace morvel::parser {

inline constexpr int64_t kMaxStagedBytes = 1048576;
inline constexpr int64_t kMaxStagedDepth = 128;

class StagedWriter final : public PackSink {
 public:
  /// expected < 0: a counting writer; otherwise a writing one with room for `expected` bytes.
  explicit StagedWriter(int64_t expected);
  ~StagedWriter() override;
  StagedWriter(const StagedWriter&) = delete;
  StagedWriter& operator=(const StagedWriter&) = delete;

  /// Checks, then counts (and stores, when writing); raises IOError on bad bytes or size.
  void write(const uint8_t* data, size_t n) override;
  /// Raises ValueError unless exactly one complete value was written.
  void checkComplete() const;

  int64_t total() const { return total_; }
  int64_t expected() const { return expected_; }
  /// Hands the stored bytes (malloc'd, total() of them) to the caller.
  uint8_t* release();

 private:
  enum HeaderKind : uint8_t { kString, kBinary, kArray, kMap, kExtension };
  void consumeByte(uint8_t b);
  void beginValue();
  void closeFinished();
  void beginScalar(uint64_t payload);
  void openContainer(uint64_t count);
  void startLengthHeader(HeaderKind kind, int n);
  void finishLengthHeader();

  int64_t total_ = 0;
  uint8_t* buffer_ = nullptr;
  bool writing_ = false;
  int64_t expected_ = -1;
  int64_t topLevelValues_ = 0;
  int64_t depth_ = 0;
  uint64_t remaining_[kMaxStagedDepth] = {};
  uint64_t pendingPayload_ = 0;
  int pendingHeaderBytes_ = 0;
  uint64_t headerValue_ = 0;
  HeaderKind headerKind_ = kString;
};

/// Raises the ValueError of a failed staged check.
[[noreturn]] void stagedValidationError(const std::string& message);

/// Runs `write` over a counting and then a writing StagedWriter and returns the bytes
/// (malloc'd; their count in `size`).
uint8_t* runStagedPasses(const std::function<void(PackStream&)>& write, size_t& size);

/// Checks one CREATE CONTINUOUS AGGREGATE statement tree: fixed shape, options, and every node
/// under it; raises ValueError on the first violation.
void validateContinuousAggregate(SqlNode* statement);

}  // namespace morvel::parser
