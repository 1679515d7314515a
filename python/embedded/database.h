// The Database class (database.cpp: its method table and methods) and PreparedStatement
// (prepared_statement.cpp): the Python handle of one embedded database and the statements
// prepared on it. Every Database method but the constructors and close runs the database guard
// first; close rolls back the tracked transactions, checkpoints an on-disk store once, and
// releases the engine database.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "embedded/database.h"
#include "python/binding/held_object.h"
#include "python/embedded/database_control.h"
#include "python/embedded/transaction.h"

namespace morvel::embedded {
struct StreamRegistry;
}  // namespace morvel::embedded

namespace morvel::py {

using embedded::StreamRegistry;
struct DataFrameStreamRegistry;

struct DatabaseObject {
  static constexpr const char* class_name = "Database";
  static constexpr const char* qualified_name = "builtins.Database";
  static PyObject* python_type();

  std::shared_ptr<DatabaseControl> control;
  std::shared_ptr<TransactionTracker> transactions;
  // The SQL row streams opened on the database and its transactions; close ends them first.
  std::shared_ptr<StreamRegistry> sql_streams;
  // The DataFrame streams of query_stream; close ends them after the SQL streams.
  std::shared_ptr<DataFrameStreamRegistry> dataframe_streams;
  // Present from construction until close; streams and transactions may hold it longer.
  std::shared_ptr<embedded::EmbeddedDatabase> engine;
  bool memory_mode = false;
};

// A statement prepared on a Database: the text, one slot per placeholder (the bound value, and
// whether one is bound: execute hands the slots over as they are), and the Database object itself,
// whose guard and engine handle every execute goes through, so a closed database refuses and its
// store is released at close.
struct PreparedStatementObject {
  static constexpr const char* class_name = "PreparedStatement";
  static constexpr const char* qualified_name = "builtins.PreparedStatement";
  static PyObject* python_type();

  HeldObject database;
  std::string sql_text;
  std::vector<embedded::ParamValue> slots;
  std::vector<bool> bound;  // one per slot
  bool finalized = false;
};

// The database guard, then the engine handle: the handle, or null with the exception set when
// the guard refuses or the database is closed. Interpreter lock held.
std::shared_ptr<embedded::EmbeddedDatabase> usable_engine(DatabaseObject& db);

// The SQL run of Database.execute_sql and PreparedStatement.execute: the guard, the engine
// handle, then `sql` (already bound) on the engine with the interpreter lock released, and its
// result as Python objects. Null with the exception set. Interpreter lock held.
PyObject* run_autocommit_sql(DatabaseObject& db, std::string sql);

// run_autocommit_sql of `sql_template` with the literals of `params` spliced in (its
// placeholders and the parameters agree in number), through the engine's statement cache, which
// takes the parameters as bound; `vectors` as bind_sql_values gives them (the literals are
// written only if the text must be spliced).
PyObject* run_autocommit_template(DatabaseObject& db, std::string_view sql_template,
                                  std::span<const embedded::ParamValue> params,
                                  std::span<const std::vector<double>> vectors = {});

}  // namespace morvel::py
