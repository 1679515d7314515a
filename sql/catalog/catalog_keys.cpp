/*
 * Builds the byte keys of catalog entries and takes such keys apart again. Reading goes in two
 * steps: strip_catalog_key_prefix checks the prefix and yields text, then the parse function for
 * that kind of entry splits the text into names. The builders do not check their names, so
 * check_catalog_name has to pass before a name is put into a key.
 */
#include "sql/catalog/catalog_keys.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace morvel::sql {
namespace {

// Puts "/" only between parts, since the prefixes bring their own: catalog "c" and namespace "n"
// give "__catalog__/namespaces/c/n". The reserved size counts one "/" for each part, one byte more
// than is written here.
Bytes join(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  size_t n = prefix.size();
  for (auto p : parts) n += p.size() + 1;
  Bytes out;
  out.reserve(n);
  append(out, prefix);
  bool first = true;
  for (auto p : parts) {
    if (!first) out.push_back('/');
    first = false;
    append(out, p);
  }
  return out;
}

// Cuts `rest` at its first N-1 "/"; the last part keeps further "/". Every part non-empty.
template <size_t N>
Result<std::array<std::string, N>, CatalogStoreError> split_rest(std::string_view rest) {
  // split_rest<3> turns "c/n/t/x" into "c", "n" and "t/x", while "c//t" fails on its empty middle
  // part. Errors carry the whole of `rest`, not just the piece being cut.
  std::array<std::string, N> parts;
  std::string_view left = rest;
  for (size_t i = 0; i + 1 < N; ++i) {
    const size_t slash = left.find('/');
    if (slash == std::string_view::npos || slash == 0) {
      return unexpected(CatalogStoreError::InvalidKey{std::string(rest)});
    }
    parts[i] = std::string(left.substr(0, slash));
    left.remove_prefix(slash + 1);
  }
  if (left.empty()) return unexpected(CatalogStoreError::InvalidKey{std::string(rest)});
  parts[N - 1] = std::string(left);
  return parts;
}

}  // namespace

Bytes catalog_key(std::string_view catalog) { return join(kCatalogsPrefix, {catalog}); }
Bytes namespace_key(std::string_view catalog, std::string_view ns) {
  return join(kNamespacesPrefix, {catalog, ns});
}
Bytes table_meta_key(std::string_view catalog, std::string_view ns, std::string_view table) {
  return join(kTablesPrefix, {catalog, ns, table});
}
Bytes index_meta_key(std::string_view catalog, std::string_view ns, std::string_view table,
                     std::string_view index) {
  return join(kIndexesPrefix, {catalog, ns, table, index});
}
Bytes table_index_prefix(std::string_view catalog, std::string_view ns, std::string_view table) {
  Bytes out = join(kIndexesPrefix, {catalog, ns, table});
  // The closing "/" keeps a prefix scan for table "t" from also finding the indexes of table "t2".
  out.push_back('/');
  return out;
}

std::string decimal_byte_list(ByteView bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

Result<std::string, CatalogStoreError> strip_catalog_key_prefix(ByteView prefix, ByteView key) {
  // The prefix test comes first, so subspan never starts past the end of a shorter key.
  // validate_utf8 yields an error when the text is bad, so a true result here means invalid.
  if (!starts_with(key, prefix) || validate_utf8(key.subspan(prefix.size()))) {
    return unexpected(CatalogStoreError::InvalidKey{decimal_byte_list(key)});
  }
  return to_string(key.subspan(prefix.size()));
}

Result<std::array<std::string, 2>, CatalogStoreError> parse_namespace_key(std::string_view rest) {
  return split_rest<2>(rest);
}

Result<QualifiedName, CatalogStoreError> parse_table_meta_key(std::string_view rest) {
  auto parts = MORVEL_TRY(split_rest<3>(rest));
  return QualifiedName{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

Result<QualifiedIndexName, CatalogStoreError> parse_index_meta_key(std::string_view rest) {
  auto parts = MORVEL_TRY(split_rest<4>(rest));
  return QualifiedIndexName{std::move(parts[0]), std::move(parts[1]), std::move(parts[2]),
                            std::move(parts[3])};
}

// Tests run in order and the first failure gives the reason: emptiness, then UTF-8, then the first
// bad byte from the left.
std::optional<std::string> check_catalog_name(std::string_view what, std::string_view name) {
  const char* why = nullptr;
  if (name.empty()) {
    why = "names must not be empty";
  } else if (validate_utf8(as_bytes(name))) {
    why = "names must be valid UTF-8";
  } else {
    for (unsigned char c : name) {
      if (c == '/') {
        why = "names must not contain '/'";
        break;
      }
      if (c < 0x20 || c == 0x7F) {
        why = "names must not contain control characters";
        break;
      }
    }
  }
  if (!why) return std::nullopt;
  std::string shown;
  // Control bytes are shown as hex so that the message stays on one line: a name of "a", newline,
  // "b" appears as a\x0ab.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      shown += fmt::format("\\x{:02x}", c);
    } else {
      shown.push_back(static_cast<char>(c));
    }
  }
  return fmt::format("invalid {} name '{}': {}", what, shown, why);
}

}  // namespace morvel::sql
