// Database.query_stream over the LocalScan sources that are not tables. Their DataFrame stream
// is not built yet, so they are refused before anything is opened.
#include "python/binding/errors.h"
#include "python/embedded/stream/open_stream.h"

namespace morvel::py {

PyObject* open_local_dataframe_stream(DatabaseObject&, const LocalScanObject&,
                                      const StreamOpenArgs&) {
  return error_with_code("unsupported_streaming_scan",
                         "Database.query_stream supports only LocalScan.table in this build");
}

}  // namespace morvel::py
