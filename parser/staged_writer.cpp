/*
 * Follows the structure of a MessagePack stream byte by byte, so a value may be split anywhere
 * between two write calls. A byte is payload to skip, part of a length header, or a marker that
 * begins a value; each value begun uses up one entry of the innermost open container.
 * runStagedPasses first counts, then stores into a buffer of the counted size, so its callback
 * must produce the same output on both runs. Each stream is destroyed before its writer is checked
 * for completeness.
 */
#include "parser/staged_writer.h"

#include <cstdlib>
#include <new>

#include "parser/errors.h"

namespace morvel::parser {

namespace {

[[noreturn]] void stagedStreamError(const char* message) { throw IOError(message); }

}  // namespace

[[noreturn]] void stagedValidationError(const std::string& message) { throw ValueError(message); }

StagedWriter::StagedWriter(int64_t expected) : expected_(expected) {
  if (expected < 0) return;
  writing_ = true;
  // At least one byte is requested because malloc(0) may return null, which would look like a
  // failed allocation.
  buffer_ = static_cast<uint8_t*>(std::malloc(expected > 0 ? static_cast<size_t>(expected) : 1));
  if (!buffer_) throw std::bad_alloc();
}

StagedWriter::~StagedWriter() { std::free(buffer_); }

// Clearing the pointer passes ownership to the caller; the destructor then frees null, which does
// nothing.
uint8_t* StagedWriter::release() {
  uint8_t* out = buffer_;
  buffer_ = nullptr;
  return out;
}

void StagedWriter::write(const uint8_t* data, size_t n) {
  // total_ never passes the limit, so the difference cannot be negative, and comparing it with n
  // avoids an overflowing sum.
  if (n > static_cast<size_t>(kMaxStagedBytes - total_))
    stagedStreamError("staged MessagePack exceeds 1048576-byte limit");
  // The whole chunk is checked before any of it is stored or counted.
  for (size_t i = 0; i < n; ++i) consumeByte(data[i]);
  if (writing_) {
    // The counting pass fixed the size; a writing pass that runs past it differs from it.
    if (total_ + static_cast<int64_t>(n) > expected_)
      stagedValidationError("staged MessagePack counting pass mismatch");
    if (n) std::memcpy(buffer_ + total_, data, n);
  }
  total_ += static_cast<int64_t>(n);
}

void StagedWriter::beginValue() {
  if (depth_ == 0) {
    ++topLevelValues_;
    return;
  }
  if (remaining_[depth_ - 1] == 0) stagedStreamError("malformed staged MessagePack container");
  --remaining_[depth_ - 1];
}

// One value can finish several containers. After 91 91 c0 the nil empties the inner array, whose
// own entry had already emptied the outer one, so both close.
void StagedWriter::closeFinished() {
  while (depth_ > 0 && remaining_[depth_ - 1] == 0) --depth_;
}

// Containers may close here before the payload has arrived; checkComplete therefore tests
// pendingPayload_ as well as the depth.
void StagedWriter::beginScalar(uint64_t payload) {
  beginValue();
  pendingPayload_ = payload;
  closeFinished();
}

void StagedWriter::openContainer(uint64_t count) {
  beginValue();
  // Tested before the count, so an empty container inside 128 open ones is refused too.
  if (depth_ + 1 > kMaxStagedDepth)
    stagedStreamError("maximum staged MessagePack nesting depth of 128 exceeded");
  if (count > 0) {
    remaining_[depth_] = count;
    ++depth_;
  } else {
    closeFinished();
  }
}

void StagedWriter::startLengthHeader(HeaderKind kind, int n) {
  headerKind_ = kind;
  pendingHeaderBytes_ = n;
  headerValue_ = 0;
}

void StagedWriter::finishLengthHeader() {
  switch (headerKind_) {
    case kMap:
      openContainer(2 * headerValue_);
      break;
    case kArray:
      openContainer(headerValue_);
      break;
    case kString:
    case kBinary:
      beginScalar(headerValue_);
      break;
    case kExtension:
      // The extra byte is the extension type, which the length does not include.
      beginScalar(headerValue_ + 1);
      break;
  }
}

void StagedWriter::consumeByte(uint8_t b) {
  // Payload and header bytes can have any value, so they must be used up before a byte is read as
  // a marker.
  if (pendingPayload_ > 0) {
    --pendingPayload_;
    return;
  }
  if (pendingHeaderBytes_ > 0) {
    // Lengths are big-endian: 01 00 gives 1 * 256 + 0 = 256.
    headerValue_ = headerValue_ * 256 + b;
    if (--pendingHeaderBytes_ == 0) finishLengthHeader();
    return;
  }
  if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
    beginScalar(0);
  } else if (b <= 0x8f) {
    openContainer(2 * uint64_t{b & 0x0fu});
  } else if (b <= 0x9f) {
    openContainer(b & 0x0fu);
  } else if (b <= 0xbf) {
    beginScalar(b & 0x1fu);
  } else {
    switch (b) {
      case 0xc4:
      case 0xc5:
      case 0xc6:
        startLengthHeader(kBinary, 1 << (b - 0xc4));
        break;
      case 0xc7:
      case 0xc8:
      case 0xc9:
        startLengthHeader(kExtension, 1 << (b - 0xc7));
        break;
      case 0xca:
        beginScalar(4);
        break;
      case 0xcb:
        beginScalar(8);
        break;
      case 0xcc:
      case 0xd0:
        beginScalar(1);
        break;
      case 0xcd:
      case 0xd1:
        beginScalar(2);
        break;
      case 0xce:
      case 0xd2:
        beginScalar(4);
        break;
      case 0xcf:
      case 0xd3:
        beginScalar(8);
        break;
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        beginScalar((uint64_t{1} << (b - 0xd4)) + 1);
        break;
      case 0xd9:
      case 0xda:
      case 0xdb:
        startLengthHeader(kString, 1 << (b - 0xd9));
        break;
      case 0xdc:
      case 0xdd:
        startLengthHeader(kArray, b == 0xdc ? 2 : 4);
        break;
      case 0xde:
      case 0xdf:
        startLengthHeader(kMap, b == 0xde ? 2 : 4);
        break;
      default:  // 0xc1
        stagedStreamError("invalid staged MessagePack marker");
    }
  }
}

void StagedWriter::checkComplete() const {
  if (pendingPayload_ != 0 || pendingHeaderBytes_ != 0 || depth_ != 0 || topLevelValues_ != 1)
    stagedValidationError("staged writer produced malformed MessagePack");
}

uint8_t* runStagedPasses(const std::function<void(PackStream&)>& write, size_t& size) {
  StagedWriter counter(-1);
  {
    PackStream s(&counter);
    write(s);
  }
  counter.checkComplete();
  StagedWriter writer(counter.total());
  {
    PackStream s(&writer);
    write(s);
  }
  writer.checkComplete();
  // An overrun already fails in write; this catches a second pass that came out shorter.
  if (writer.total() != writer.expected())
    stagedValidationError("staged MessagePack counting pass mismatch");
  size = static_cast<size_t>(writer.total());
  return writer.release();
}

}  // namespace morvel::parser
