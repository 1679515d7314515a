// The argument and result conversions of the vector and HNSW methods of Database and
// Transaction: index configurations, keys, metrics, vector entries and key filters in; search
// hits, search statistics and index statistics out. Each returns false (or null, or nothing)
// with the exception set. Interpreter lock held.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "embedded/database.h"
#include "python/embedded/vector/f32_arrays.h"

namespace morvel::py {

// An HnswConfig object as the engine's configuration (TypeError for anything else).
bool hnsw_config_argument(PyObject* obj, HnswConfig& out);
// The hits as SearchResult objects (similarities: 1 - distance for COSINE, -distance
// otherwise) and the search's statistics, as a pair (list, SearchStats).
PyObject* hnsw_search_to_py(HnswSearchOutput& out, Metric metric);
// An HnswStats object.
PyObject* hnsw_stats_to_py(HnswStats stats);

// A bytes key (TypeError naming `name` otherwise).
bool vector_key_argument(PyObject* obj, const char* name, std::string& out);
// A Metric member.
bool metric_argument(PyObject* obj, Metric& out);
// The vector and the metadata bytes (`metadata_obj` absent or None: empty) of an upsert, NumPy
// imported first.
std::optional<F32Vector> vector_entry_arguments(PyObject* metadata_obj, PyObject* vector_obj,
                                                std::string& meta);
// search_similar's filter_keys: absent or None (no filter), or a sequence of byte strings.
bool filter_keys_argument(PyObject* obj, std::optional<std::vector<Bytes>>& out);
// KeyError "Vector not found for key (len=N): 0x<hex>"; returns null.
PyObject* raise_vector_not_found(const std::string& key);

ByteView byte_view_of(const std::string& s);

}  // namespace morvel::py
