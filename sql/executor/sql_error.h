// SqlError: the one error that leaves the SQL engine. Each layer's error is converted here into a
// category, a fixed 11-character code, a message and (for parse, type and catalog errors) the
// source position; the Python layer shows the text form and the code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "sql/catalog/catalog_persistence_error.h"
#include "sql/errors/executor_error.h"
#include "sql/errors/parser_error.h"
#include "sql/errors/planner_error.h"
#include "sql/errors/storage_error.h"

namespace morvel::sql {

class SqlError {
 public:
  // The error's category, in variant order.
  enum class Category : uint8_t { Parse = 0, Type = 1, Execution = 2, Storage = 3, Catalog = 4 };

  static SqlError from_parser_error(ParserError e);
  static SqlError from_planner_error(PlannerError e);
  static SqlError from_executor_error(ExecutorError e);
  static SqlError from_storage_error(StorageError e);
  static SqlError from_kv_error(CoreError e);
  static SqlError from_catalog_persistence_error(CatalogPersistenceError e);
  // An error of the SQL result streams ("MORVEL-E020", Execution).
  static SqlError stream_error(std::string message);
  // A SELECT the row streams cannot produce row by row ("unsupported_streaming_sql", Execution).
  static SqlError streaming_refusal(std::string message);

  Category category() const { return category_; }
  std::string_view code() const { return code_; }
  const std::string& message() const { return message_; }
  // Source position; both 0 when the error has none (always for Execution and Storage).
  uint64_t line() const { return line_; }
  uint64_t column() const { return column_; }
  // The key-value error a Storage error was made from, when there was one.
  const std::optional<CoreError>& source() const { return source_; }

  // "error[CODE]: message", with " at line L, column C" when either number is not 0 (parse,
  // type and catalog errors), and "storage error: " before the message of storage errors.
  std::string to_string() const;

 private:
  SqlError(Category category, std::string_view code, std::string message, uint64_t line = 0,
           uint64_t column = 0)
      : category_(category),
        code_(code),
        message_(std::move(message)),
        line_(line),
        column_(column) {}

  Category category_;
  std::string_view code_;  // points into a static table
  std::string message_;
  uint64_t line_ = 0;
  uint64_t column_ = 0;
  std::optional<CoreError> source_;
};

}  // namespace morvel::sql
