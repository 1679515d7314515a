// The calling thread's folded-text and marker buffers, kept from one parse to the next so that a
// parse allocates neither: prepare_sql_text takes them, the parser call gives them back.
#pragma once

#include <string>
#include <vector>

#include "sql/parse/natural_joins.h"

namespace morvel::sql {

// Keep the storage of `text` (then empty) or of `markers` (then cleared) for the thread's next
// parse, unless it is larger than 64 KiB or no larger than the one kept already.
void keep_text_buffer(std::string& text);
void keep_marker_buffer(std::vector<NaturalMarker>& markers);

}  // namespace morvel::sql
