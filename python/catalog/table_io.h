// Catalog.scan_table and Catalog.write_table: a catalog table's data is the Parquet data at its
// storage location, read and written only through the polars package, imported by name when
// first needed (never at module import). Registry lookups and registrations go through the
// process-wide CatalogRegistry; cloud credentials through credentials.h.
//
// Writes of local files go to a temporary file beside the table's file, renamed over it once
// complete, so a failed or killed write leaves the old data whole. Append, merge and overwrite
// of one table run one at a time in the process (table_write_lock.h). Each Python thread keeps
// whether polars could be imported (for writes; a failure lasts for the thread's life) and the
// polars.scan_parquet it found (for scans).
#pragma once

#include <Python.h>

#include <string_view>

namespace morvel::py::catalog {

// The method bodies, for the Catalog class's method table (static methods: `self` is null).
PyObject* scan_table(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* write_table(PyObject* self, PyObject* args, PyObject* kwargs);

extern const char* const kScanTableDoc;
extern const char* const kWriteTableDoc;

// The catalog column type of a polars data type as str() renders it: the text before its first
// "(" mapped to INTEGER, BIGINT, TEXT, BLOB, FLOAT, DOUBLE, BOOLEAN or TIMESTAMP, or kept.
std::string_view type_name_from_dtype(std::string_view rendered);

}  // namespace morvel::py::catalog
