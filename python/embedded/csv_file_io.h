// The Python file objects of Database.copy_from_csv(table, source, header=False) and
// copy_to_csv(table, destination, header=False) as the engine's CSV byte reader and writer, and
// the guard that refuses SQL from inside a copy's own file calls.
#pragma once

#include <Python.h>

#include <memory>

#include "embedded/sql_api/csv_copy.h"

namespace morvel::py {

// True while this thread runs a copy's call into its file object (read, write or flush). SQL
// from that call fails at once with refuse_sql_during_copy (MORVEL-PY999
// "catalog is locked by a running copy on this thread") instead of waiting for itself.
bool copy_running_on_this_thread();
PyObject* refuse_sql_during_copy();

// A reader calling `source.read(n)` (at most 8192 bytes a call; bytes or bytearray, never more
// than asked) and a writer calling `destination.write(chunk)` (all of it accepted, an
// InterruptedError retried) and `destination.flush()`. Each call takes the interpreter lock for
// its length; a Python exception becomes the copy's BulkLoad failure with its text
// ("ValueError: bad"). Both hold a reference to their file object, released under the
// interpreter lock. Made with the interpreter lock held.
std::unique_ptr<embedded::CsvByteReader> csv_reader_over(PyObject* source);
std::unique_ptr<embedded::CsvByteWriter> csv_writer_over(PyObject* destination);

}  // namespace morvel::py
