// The cursor over one stored columnar segment and the bounded stream over it. The segment's
// bytes are held by the cursor (they are its resident size, with the directory); each row group
// is decoded when its plan is asked for, so the plan's byte counts are those of the decoded
// values and of the columnar arrays built from them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/columnar/stored_segment.h"
#include "dataframe/physical/stream_sources.h"

namespace morvel::dataframe {

// "table_id:segment_id", both unsigned decimal numbers; otherwise the message naming the fault.
Result<std::pair<uint32_t, uint64_t>, std::string> parse_segment_id(std::string_view text);

// The cursor over `segment`, or the reader's error (a damaged or foreign segment).
DfResult<std::unique_ptr<V08Cursor>> open_v08_segment_cursor(columnar::StoredSegment segment);

// The stream over `segment` under a new budget of `limits`: the whole byte limit reserved in
// scope source, shrunk to the cursor's resident size (a larger one fails in scope source).
DfResult<DataFrameStream> open_columnar_segment_stream(columnar::StoredSegment segment,
                                                       const StreamLimits& limits);

}  // namespace morvel::dataframe
