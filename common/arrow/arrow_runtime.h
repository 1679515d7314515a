// Starting the Arrow C++ libraries: the one place that registers Arrow's compute kernels and
// Acero's dataset nodes before anything in the engine uses them. Deliberately free of Arrow
// headers, so that any file may include it; code that calls Arrow links morvel::arrow itself.
#pragma once

#include <string>

#include "common/result.h"

namespace morvel {

// Why Arrow could not be started: Arrow's own status text.
struct ArrowStartError {
  std::string message;
};

// Registers Arrow's compute functions on the global function registry and the dataset scan and
// write nodes on Acero's node registry. Every Arrow-using entry point calls it before its first
// Arrow call; the work is done once per process, and every later call returns what the first
// returned (an error stays the same error). Thread-safe: concurrent first calls wait for one.
Result<void, ArrowStartError> start_arrow();

}  // namespace morvel
