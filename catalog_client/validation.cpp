#include "catalog_client/validation.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "common/unicode_tables.h"
#include "common/utf8.h"

namespace morvel::catalog_client {
namespace {

// Plain range tests do not depend on the locale, and the bytes of a non-ASCII letter match none of
// them.
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// One forward pass: begin is fixed at the first character that is not white space, and end moves
// past each later one. For " a b " they finish at 1 and 4, giving "a b". The result points into s,
// so it must not outlive that text.
std::string_view trim_white_space(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t at = pos;
    auto cp = decode_utf8_char(s, pos);
    if (cp && unicode::is_white_space(*cp)) continue;
    if (begin == s.size()) begin = at;
    end = pos;
  }
  // For empty or all-white text begin is still s.size() and end is 0.
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

namespace {

struct EnvOption {
  const char* prefix;
  const char* variable;
  const char* option;
};

// In the order the variables are read; a location takes the rows of the first prefix it
// starts with.
constexpr std::array<EnvOption, 6> kEnvOptions = {{
    {"s3://", "AWS_ACCESS_KEY_ID", "aws_access_key_id"},
    {"s3://", "AWS_SECRET_ACCESS_KEY", "aws_secret_access_key"},
    {"s3://", "AWS_REGION", "aws_region"},
    {"gs://", "GOOGLE_APPLICATION_CREDENTIALS", "service_account_path"},
    {"az://", "AZURE_STORAGE_ACCOUNT", "account_name"},
    {"az://", "AZURE_STORAGE_KEY", "account_key"},
}};

}  // namespace

Result<void, ValidationError> validate_identifier(std::string_view identifier) {
  if (identifier.empty()) return unexpected(ValidationError{"identifier must not be empty"});
  bool ok = is_ascii_letter(identifier[0]) || identifier[0] == '_';
  // Starts at 1 because the first byte may not be a digit; ok ends the loop at the first bad byte.
  for (size_t i = 1; ok && i < identifier.size(); ++i) {
    const char c = identifier[i];
    ok = is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
  }
  if (!ok) {
    return unexpected(ValidationError{
        fmt::format("invalid identifier: {} (allowed: [A-Za-z_][A-Za-z0-9_]*)", identifier)});
  }
  return {};
}

Result<void, ValidationError> validate_storage_location(std::string_view location) {
  if (trim_white_space(location).empty()) {
    return unexpected(ValidationError{"storage_location must not be empty"});
  }
  const size_t sep = location.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string scheme = ascii_lower(location.substr(0, sep));
  if (scheme == "s3" || scheme == "gs" || scheme == "az" || scheme == "file" || scheme == "abfs") {
    return {};
  }
  return unexpected(ValidationError{fmt::format(
      "unsupported storage_location scheme: {} (allowed: file://, s3://, gs://, az://, abfs://, "
      "or local paths)",
      scheme)});
}

bool is_local_location(std::string_view location) {
  const size_t sep = location.find("://");
  if (sep == std::string_view::npos || sep == 0) return true;
  const std::string scheme = ascii_lower(location.substr(0, sep));
  return !(scheme == "s3" || scheme == "gs" || scheme == "az" || scheme == "abfs");
}

ResolvedStorageOptions credential_options_from_env(std::string_view location) {
  ResolvedStorageOptions out;
  const std::string text = ascii_lower(trim_white_space(location));
  if (text.size() <= 4) return out;
  // abfs shares az's variables.
  std::string_view prefix;
  for (std::string_view p : {"s3://", "gs://", "az://", "abfs://"}) {
    if (text.starts_with(p)) {
      prefix = p == "abfs://" ? "az://" : p;
      break;
    }
  }
  if (prefix.empty()) return out;
  for (const auto& row : kEnvOptions) {
    if (prefix != row.prefix) continue;
    const char* value = std::getenv(row.variable);
    // An empty value passes both tests and is stored as an empty option.
    if (value == nullptr || !is_valid_utf8(as_bytes(value))) continue;
    out[row.option] = value;
  }
  return out;
}

}  // namespace morvel::catalog_client
