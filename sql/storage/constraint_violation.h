// ConstraintViolation: a row refused by a NOT NULL, PRIMARY KEY, UNIQUE, CHECK or FOREIGN KEY
// constraint. Column lists and values are shown in their quoted forms (debug_text.h).
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace morvel::sql {

class ConstraintViolation {
 public:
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

  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, ConstraintViolation>) &&
      std::is_constructible_v<Variant, V&&> ConstraintViolation(V&& v) : v_(std::forward<V>(v)) {}

  size_t index() const { return v_.index(); }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }

  std::string message() const;

 private:
  Variant v_;
};

}  // namespace morvel::sql
