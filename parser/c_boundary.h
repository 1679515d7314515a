#pragma once
// The C boundary of the parser: runs one entry point's body and turns every exception into the
// ParserResult record. Reported errors keep their message; an InternalFault, an unexpected
// exception of any type and an exhausted heap come back behind the internal-defect prefix, so
// a failure never reads as success and never ends the host process. It also owns the buffers
// that cross the boundary: a reply buffer handed back through morvel_free_buffer, usually on the
// thread that parsed and before its next call, is kept as that thread's spare for its next
// reply, which spares each reply the C allocator's slow path for buffers of a few KiB.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "parser/errors.h"
#include "parser/morvel_sql_parser.h"

namespace morvel::parser {

/// Text returned when even the error text cannot be allocated; morvel_free_buffer ignores it.
extern char kOutOfMemoryText[];

/// True for the static error text above (never freed).
inline bool isStaticErrorText(const void* p) { return p == kOutOfMemoryText; }

/// Makes `r` the error record holding prefix + message (a fresh NUL-terminated buffer).
void setErrorRecord(ParserResult& r, const char* prefix, const std::string& message);
/// Makes `r` the out-of-memory error record, without allocating.
void setOutOfMemoryRecord(ParserResult& r);

/// A buffer of at least `want` bytes kept by this thread, moved to the caller with its usable
/// size in `cap`; null (and nothing moved) when none is kept or it is smaller.
uint8_t* takeSpareReplyBuffer(size_t want, size_t& cap);

/// Frees a malloc'd buffer, or keeps it as this thread's spare when the thread keeps none and
/// its size is within the kept range. Thread-safe; a spare is freed when its thread ends.
void releaseReplyBuffer(void* buffer);

/// Runs body(record) with a zeroed record and maps any exception to the error record.
template <class Body>
ParserResult runAtBoundary(Body&& body) noexcept {
  ParserResult r;
  std::memset(&r, 0, sizeof r);
  try {
    body(r);
  } catch (const ReportedError& e) {
    setErrorRecord(r, "", e.message());
  } catch (const InternalFault& e) {
    setErrorRecord(r, kInternalDefectPrefix, e.message());
  } catch (const std::bad_alloc&) {
    setOutOfMemoryRecord(r);
  } catch (const std::exception& e) {
    setErrorRecord(r, kInternalDefectPrefix, e.what());
  } catch (...) {
    setErrorRecord(r, kInternalDefectPrefix, "unexpected exception");
  }
  return r;
}

}  // namespace morvel::parser
