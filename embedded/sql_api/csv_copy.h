// Database.copy_from_csv and copy_to_csv, engine side: the byte source and sink a caller
// implements over its own files (the Python layer over file objects), and the copies
// EmbeddedDatabase runs with them.
#pragma once

#include "sql/executor/bulk/csv_copy.h"

namespace morvel::embedded {

// Reads the CSV bytes of copy_from_csv; its failures are the copy's BulkLoad errors.
using CsvByteReader = sql::CsvByteReader;
// Takes the CSV bytes of copy_to_csv.
using CsvByteWriter = sql::CsvByteWriter;

}  // namespace morvel::embedded
