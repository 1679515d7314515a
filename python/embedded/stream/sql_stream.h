// The SQL stream handle of embedded/result_stream as the Python layer names it.
#pragma once

#include "embedded/result_stream/sql_stream_handle.h"
#include "python/embedded/stream/stream_options.h"
#include "python/embedded/stream/stream_registry.h"

namespace morvel::py {

using embedded::cancel_sql_stream_core;
using embedded::close_sql_stream_core;
using embedded::estimate_stream_value_bytes;
using embedded::note_row_handed_out;
using embedded::record_handle_terminal;
using embedded::sql_stream_may_hand_out;
using embedded::sql_stream_next;
using embedded::sql_stream_next_rows;
using embedded::SqlStreamCounters;
using embedded::SqlStreamEnd;
using embedded::SqlStreamHandle;
using embedded::SqlStreamRow;
using embedded::SqlStreamStep;
using embedded::sync_handle_terminal;

}  // namespace morvel::py
