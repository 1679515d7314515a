// IoError: an operating-system failure, the error of the file helpers and the payload every
// layer's error carries for one. Kept apart from files.h so error headers stay light.
#pragma once

#include <string>
#include <utility>

#include "common/result.h"

namespace morvel {

// `message` reads like "No such file or directory (os error 2)".
struct IoError {
  int code = 0;  // errno, 0 when not from the OS
  std::string message;

  static IoError from_errno(int err);
  static IoError other(std::string text) { return {0, std::move(text)}; }
};

template <class T>
using IoResult = Result<T, IoError>;

}  // namespace morvel
