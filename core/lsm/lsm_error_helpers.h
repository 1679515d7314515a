#pragma once
// Error shorthands shared by the LSM files.

#include <string>
#include <system_error>
#include <utility>

#include "common/io_error.h"
#include "core/core_error.h"

namespace morvel::lsm {

// The damage error every LSM file decoder reports.
inline CoreError bad(std::string m) { return CoreError::invalid_format(std::move(m)); }

// A filesystem error as the store's I/O error.
inline CoreError io_from(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

}  // namespace morvel::lsm
