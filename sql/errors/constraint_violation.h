// ConstraintViolation: a row refused by a NOT NULL, PRIMARY KEY, UNIQUE, CHECK or FOREIGN KEY
// constraint. Column lists and values are shown in their quoted forms (debug_text.h).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error_variant.h"

namespace morvel::sql {

// Kinds of ConstraintViolation, in variant order (index() is the position).
struct ConstraintViolationKinds {
  struct NotNull {
    std::string column;
  };
  struct PrimaryKey {
    std::vector<std::string> columns;
    std::optional<std::string> value;
  };
  struct Unique {
    std::string index;
    std::vector<std::string> columns;
    std::optional<std::string> value;
  };
  struct Check {
    std::string description;
  };
  struct ForeignKey {
    std::string description;
  };

  using Variant = std::variant<NotNull, PrimaryKey, Unique, Check, ForeignKey>;
};

}  // namespace morvel::sql
// Copy, move and destruction are compiled once, in sql_layer_errors.cpp (see
// common/error_variant.h).
extern template class morvel::ErrorVariant<morvel::sql::ConstraintViolationKinds>;
namespace morvel::sql {

class ConstraintViolation : public ErrorVariant<ConstraintViolationKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  std::string message() const;
};

}  // namespace morvel::sql
