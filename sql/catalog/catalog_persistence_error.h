// CatalogPersistenceError: the failures of storing, decoding and loading catalog records.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/binary_records.h"
#include "core/core_error.h"

namespace morvel::sql {

class CatalogPersistenceError {
 public:
  struct Kv {
    CoreError error;
  };
  struct Serialize {
    BinaryError error;
  };
  struct InvalidKey {
    std::string key;
  };

  using Variant = std::variant<Kv, Serialize, InvalidKey>;

  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, CatalogPersistenceError>) &&
      (!std::is_same_v<std::remove_cvref_t<V>, CoreError>)&&(
          !std::is_same_v<std::remove_cvref_t<V>, BinaryError>)&&std::
          is_constructible_v<Variant, V&&> CatalogPersistenceError(V&& v)
      : v_(std::forward<V>(v)) {}
  CatalogPersistenceError(CoreError e) : v_(Kv{std::move(e)}) {}
  CatalogPersistenceError(BinaryError e) : v_(Serialize{std::move(e)}) {}

  size_t index() const { return v_.index(); }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }

  // "kv error: …", "serialize error: …" or "invalid catalog key: …".
  std::string message() const;

 private:
  Variant v_;
};

// The catalog's own name for the same error.
using CatalogStoreError = CatalogPersistenceError;

}  // namespace morvel::sql
