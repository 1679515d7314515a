#pragma once
// The damage error every LSM file decoder reports.

#include <string>
#include <utility>

#include "core/core_error.h"

namespace morvel::lsm {

inline CoreError bad(std::string m) { return CoreError::invalid_format(std::move(m)); }

}  // namespace morvel::lsm
