// StorageError: the failures of the row codec, the keys and the table and index storage. A
// key-value failure is kept whole, except the three kinds this layer tells apart.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/error_variant.h"
#include "core/core_error.h"

namespace morvel::sql {

// Kinds of StorageError, in variant order (index() is the position).
struct StorageErrorKinds {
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
};

}  // namespace morvel::sql
// Copy, move and destruction are compiled once, in sql_layer_errors.cpp (see
// common/error_variant.h).
extern template class morvel::ErrorVariant<morvel::sql::StorageErrorKinds>;
namespace morvel::sql {

class StorageError : public ErrorVariant<StorageErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  // A failed transaction operation: TxnClosed, TxnReadOnly and TxnConflict map to their own
  // variants, every other CoreError is kept in Kv. Lets MORVEL_TRY lift key-value results.
  StorageError(CoreError e);

  static StorageError corrupted(std::string reason);

  Variant& mutable_variant() { return v_; }

  // The display text, e.g. "corrupted data: missing column count".
  std::string message() const;
};

template <class T>
using StorageResult = Result<T, StorageError>;

}  // namespace morvel::sql
