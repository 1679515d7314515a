// Opening SQL row streams: over a read session of their own (Database streams) or over a lease
// of a Transaction's session (transaction streams). Each opener validates the stream options,
// opens the session and the row cursor, registers the stream and builds its handle; every
// failure releases what the earlier steps opened and leaves nothing registered. The Database
// and Transaction methods and the native asynchronous openers build on these.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "embedded/database.h"
#include "embedded/owned_sql/sql_stream.h"
#include "python/binding/py_ref.h"
#include "python/embedded/database.h"
#include "python/embedded/local_scan.h"
#include "python/embedded/stream/sql_result_stream.h"
#include "python/embedded/transaction.h"
#include "python/types/dataframe_stream.h"

namespace morvel::py {

// The openers of embedded/result_stream/open_sql_stream.h with their failures as LayerFailure.
LayerResult<std::shared_ptr<SqlStreamHandle>> open_owned_read_session(
    embedded::EmbeddedDatabase& engine, std::shared_ptr<DatabaseControl> control,
    StreamRegistry& registry, std::unique_ptr<embedded::SqlStreamPlan> plan,
    std::optional<uint64_t> resource_limit_bytes, std::optional<double> timeout);

LayerResult<std::shared_ptr<SqlStreamHandle>> open_owned_transaction_session(
    std::shared_ptr<DatabaseControl> control, StreamRegistry& registry,
    std::shared_ptr<OwnedTransactionSession> session, std::unique_ptr<embedded::SqlStreamPlan> plan,
    std::optional<uint64_t> resource_limit_bytes, std::optional<double> timeout);

// What a stream opener was given, extracted.
struct StreamOpenArgs {
  std::optional<uint64_t> resource_limit_bytes;
  std::optional<double> timeout;
};

// Database streams from an already bound SELECT text, or from a LocalScan.table: the guard, the
// engine database ("database is closed" MORVEL-PY999 without it), the plan, the read session.
// Null with the exception set. Interpreter lock held throughout.
std::shared_ptr<SqlStreamHandle> database_sql_stream(DatabaseObject& db, const std::string& sql,
                                                     const StreamOpenArgs& args);

// Transaction streams: transaction_sql_stream binds `params` (may be null) into `sql`;
// transaction_query_stream takes LocalScan.table only ("Transaction.query_stream supports only
// LocalScan.table ..." otherwise). Both plan inside the transaction before leasing its session.
// Null with the exception set. Interpreter lock held.
std::shared_ptr<SqlStreamHandle> transaction_sql_stream(TransactionObject& t,
                                                        const std::string& sql, PyObject* params,
                                                        const StreamOpenArgs& args);
std::shared_ptr<SqlStreamHandle> transaction_query_stream(TransactionObject& t,
                                                          const LocalScanObject& scan,
                                                          const StreamOpenArgs& args);

// The arguments of execute_sql_stream (sql, params=None, then the keyword-only
// resource_limit_bytes and timeout) and of query_stream (scan, then the same two), for the error
// texts of `callable`. `params` and `scan_owner` hold their objects: the limits' conversions may
// run Python code that empties a caller's own kwargs dict. False with the argument error set.
bool sql_stream_arguments(const char* callable, PyObject* args, PyObject* kwargs, std::string& sql,
                          PyRef& params, StreamOpenArgs& out);
bool scan_stream_arguments(const char* callable, PyObject* args, PyObject* kwargs,
                           PyRef& scan_owner, const LocalScanObject*& scan, StreamOpenArgs& out);
// A new SqlResultStream over `handle`; null (the opener's exception kept) for a null handle.
PyObject* sql_stream_object(std::shared_ptr<SqlStreamHandle> handle);

// Database.query_stream's branch for the LocalScan variants other than table (CSV, Parquet,
// lazy frame, columnar segment), after the options passed their checks: returns the new
// DataFrameStream object, or null with the exception set.
PyObject* open_local_dataframe_stream(DatabaseObject& db, const LocalScanObject& scan,
                                      const StreamOpenArgs& args);
// The same stream before it becomes a Python object (registered, with its deadline), for the
// native asynchronous opener. Nothing with the exception set.
std::optional<DataFrameStreamHandle> open_local_dataframe_handle(DatabaseObject& db,
                                                                 const LocalScanObject& scan,
                                                                 const StreamOpenArgs& args);

}  // namespace morvel::py
