// SQLite in memory as the reference of the property tests: statements run for their success
// only, and a query's rows come back in the harness's text form ("1 | 'b'; 2 | NULL"), integers
// as digits, floating-point numbers to 9 significant digits (the engines add in other orders),
// texts quoted.
#pragma once

#include <fmt/format.h>
#include <sqlite3.h>

#include <string>

namespace morvel::sql::sqlite_testing {

inline std::string number_text(double d) { return fmt::format("{:.9g}", d); }

class SqliteReference {
 public:
  // `foreign_keys`: REFERENCES constraints are enforced (SQLite leaves them off by default).
  explicit SqliteReference(bool foreign_keys = false) {
    sqlite3_open(":memory:", &db_);
    if (foreign_keys) exec("PRAGMA foreign_keys = ON");
  }
  ~SqliteReference() { sqlite3_close(db_); }
  SqliteReference(const SqliteReference&) = delete;
  SqliteReference& operator=(const SqliteReference&) = delete;

  bool exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // The rows of `sql`, or "error " and SQLite's message when it does not prepare.
  std::string rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return std::string("error ") + sqlite3_errmsg(db_);
    }
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!out.empty()) out += "; ";
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) out += " | ";
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_NULL:
            out += "NULL";
            break;
          case SQLITE_INTEGER:
            out += std::to_string(sqlite3_column_int64(stmt, i));
            break;
          case SQLITE_FLOAT:
            out += number_text(sqlite3_column_double(stmt, i));
            break;
          default:
            out += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))) +
                   "'";
        }
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace morvel::sql::sqlite_testing
