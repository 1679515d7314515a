// The checks the catalog client runs on names and storage locations before it touches the
// registry or a data file, and the storage options it reads from the environment for cloud
// locations. Plain C++: the Python layer raises a failed check as a ValueError without a code.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace morvel::catalog_client {

struct ValidationError {
  std::string message;
};

// A catalog, namespace or table name: [A-Za-z_][A-Za-z0-9_]*, ASCII only.
Result<void, ValidationError> validate_identifier(std::string_view identifier);

// A local path (no "://") or a URI whose scheme, lower-cased, is s3, gs, az, file or abfs.
// Only the scheme is checked; it is taken from the text as given, untrimmed.
Result<void, ValidationError> validate_storage_location(std::string_view location);

// The text without leading and trailing Unicode white space; bytes that do not decode are
// kept as they are.
std::string_view trim_white_space(std::string_view s);

// False only for a location that names a cloud scheme (s3, gs, az, abfs, any letter case).
bool is_local_location(std::string_view location);

// Storage option name to value; each name at most once.
using ResolvedStorageOptions = std::unordered_map<std::string, std::string>;

// The options the process environment holds for the location's cloud scheme (AWS_*, Google's
// credentials file, AZURE_*), read anew at every call. Unset variables and values that are not
// valid UTF-8 are skipped; an empty value gives an empty option. Never fails.
ResolvedStorageOptions credential_options_from_env(std::string_view location);

}  // namespace morvel::catalog_client
