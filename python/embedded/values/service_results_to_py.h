// The answers of Database's service methods as Python objects: the sequence listing
// (list_sequences), the cluster status (cluster_status) and the latest routing diagnostics
// (routing_diagnostics), each a new list or dict of plain values. Null with the exception set.
// Interpreter lock held.
#pragma once

#include <Python.h>

#include <vector>

#include "embedded/database.h"

namespace morvel::py {

// One dict per sequence, in the listing's order: name, start_value, next_value, last_value
// (None before the first value), increment, min_value, max_value, cache, cycle, owned_by.
PyObject* sequences_to_py(const std::vector<embedded::ListedSequence>& sequences);

// The local node's status: identity, membership, placement, routing capabilities, metrics
// summary and the unavailable cluster control of a single-node embedded database.
PyObject* cluster_status_to_py(const sql::ClusterState& state);

// The state's latest routing decision with its targets, exclusions and retry summary.
PyObject* routing_diagnostics_to_py(const sql::ClusterState& state);

}  // namespace morvel::py
