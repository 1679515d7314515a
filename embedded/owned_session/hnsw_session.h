// The database's HNSW service: indexes as the embedded API and SQL reach them, as methods of
// EmbeddedDatabase (create, load, search, statistics, drop: hnsw_session.cpp) and of
// EmbeddedTransaction (upsert and delete inside the transaction). Inside a transaction through a
// working set loaded from the transaction's own owned session; outside transactions (searches,
// statistics, SQL statements that only read an index) through the database's one cache of
// committed indexes, loaded by a short read-only transaction on a miss; creating and dropping an
// index keep that cache in step with the store. This header gives the SQL statements' state
// maps their view of that cache.
#pragma once

#include "embedded/database.h"
#include "sql/storage/index_upkeep.h"

namespace morvel::embedded {

// EmbeddedDatabase::load_hnsw_index as the SQL statements' maps take it. `db` must outlive the
// loader.
sql::HnswStateMap::CommittedLoader committed_hnsw_loader(EmbeddedDatabase& db);

}  // namespace morvel::embedded
