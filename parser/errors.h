#pragma once
// Exceptions of the parser library. Inside parser/ errors travel as exceptions; the C entry
// points (c_api.cpp) catch them and turn them into the ParserResult record. Reported errors keep
// their message; an InternalFault is returned behind the internal-defect prefix.

#include <string>
#include <utility>

namespace morvel::parser {

/// Base of the reported errors: the message reaches the caller unchanged.
class ReportedError {
 public:
  explicit ReportedError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

/// A syntax error of the SQL grammar (or a writer refusing a node).
class ParseError : public ReportedError {
  using ReportedError::ReportedError;
};

/// A bad value: input checks, number conversions, some writer checks.
class ValueError : public ReportedError {
  using ReportedError::ReportedError;
};

/// A failure of an output stream.
class IOError : public ReportedError {
  using ReportedError::ReportedError;
};

/// A broken internal invariant: a parser bug, never invalid SQL.
class InternalFault {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

/// Prefix of every internal-fault text returned through the C interface.
inline constexpr const char* kInternalDefectPrefix =
    "internal parser defect (this is a parser bug, not invalid SQL): ";

/// Raises the index-out-of-range fault for index `index` into a container of `size` entries.
[[noreturn]] void raiseIndexFault(size_t index, size_t size);

}  // namespace morvel::parser
