// The stream record of embedded/result_stream as the Python layer names it, the stream code of
// a DataFrame engine failure, and the status dict's terminal entry.
#pragma once

#include <Python.h>

#include <string_view>

#include "dataframe/error.h"
#include "embedded/result_stream/stream_record.h"
#include "python/embedded/database_control.h"
#include "python/embedded/transaction.h"

namespace morvel::py {

using embedded::check_stream_thread;
using embedded::close_registered_streams;
using embedded::close_sql_stream;
using embedded::finish_sql_stream;
using embedded::kTerminalCancelled;
using embedded::kTerminalClosed;
using embedded::kTerminalExhausted;
using embedded::kTerminalFailed;
using embedded::kTerminalOpen;
using embedded::kTerminalResourceLimit;
using embedded::kTerminalTimedOut;
using embedded::read_shared_outcome;
using embedded::register_sql_stream;
using embedded::SqlStreamOutcome;
using embedded::SqlStreamShared;
using embedded::SqlStreamState;
using embedded::stream_control_error;
using embedded::StreamRegistry;
using embedded::StreamSession;
using embedded::StreamTerminal;
using embedded::terminal_error;
using embedded::terminal_kind_of;
using embedded::terminal_status_text;
using embedded::transaction_effect_text;
using embedded::TransactionLease;

// The code of a DataFrame engine failure as a stream failure (its message is the error's
// display text): resource limits stream_resource_limit, closed stream_closed, cancelled
// stream_cancelled, a failed stream by its kind text, everything else stream_failure.
std::string_view stream_failure_code(const dataframe::DataFrameError& e);

// Stores `text` under "terminal" in `dict` with the mapping protocol; false with the error set.
bool set_status_terminal(PyObject* dict, const char* text);

}  // namespace morvel::py
