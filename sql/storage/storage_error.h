// StorageError: the failures of the row codec, the keys and the table and index storage. A
// key-value failure is kept whole, except the three kinds this layer tells apart.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/core_error.h"

namespace morvel::sql {

class StorageError {
 public:
  struct PrimaryKeyViolation {
    uint32_t table_id = 0;
    uint64_t row_id = 0;
  };
  struct UniqueViolation {
    uint32_t index_id = 0;
  };
  struct NullConstraintViolation {
    std::string column;
  };
  struct CorruptedData {
    std::string reason;
  };
  struct TypeMismatch {
    std::string expected;
    std::string actual;
  };
  struct RowNotFound {
    uint32_t table_id = 0;
    uint64_t row_id = 0;
  };
  struct TransactionConflict {};
  struct ReadOnly {};
  struct TransactionClosed {};
  struct InvalidKeyFormat {};
  struct Kv {
    CoreError error;
  };

  using Variant = std::variant<PrimaryKeyViolation, UniqueViolation, NullConstraintViolation,
                               CorruptedData, TypeMismatch, RowNotFound, TransactionConflict,
                               ReadOnly, TransactionClosed, InvalidKeyFormat, Kv>;

  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, StorageError>) &&
      (!std::is_same_v<std::remove_cvref_t<V>,
                       CoreError>)&&std::is_constructible_v<Variant, V&&> StorageError(V&& v)
      : v_(std::forward<V>(v)) {}
  // A failed transaction operation: TxnClosed, TxnReadOnly and TxnConflict map to their own
  // variants, every other CoreError is kept in Kv. Lets MORVEL_TRY lift key-value results.
  StorageError(CoreError e);

  static StorageError corrupted(std::string reason) { return CorruptedData{std::move(reason)}; }

  size_t index() const { return v_.index(); }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }
  Variant& mutable_variant() { return v_; }

  // The display text, e.g. "corrupted data: missing column count".
  std::string message() const;

 private:
  Variant v_;
};

template <class T>
using StorageResult = Result<T, StorageError>;

}  // namespace morvel::sql
