// What a streaming step knows about an expression before it runs: the type it produces over a
// schema, and an upper bound of the bytes its evaluation allocates over one batch (reserved in
// the stream's budget beforehand). Only columns, literals, binary and unary operators,
// concat_str, aliases and the wildcard are accepted; aggregations and functions cannot stream.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "dataframe/error.h"
#include "dataframe/lazy/expr.h"

namespace morvel::dataframe {

DfResult<std::shared_ptr<arrow::DataType>> expression_output_type(const FrameExpr& expr,
                                                                  const arrow::Schema& schema);

// Saturating sums; the batch's rows, schema and, for concat_str inputs, its text columns.
DfResult<uint64_t> expression_allocation_bound(const FrameExpr& expr,
                                               const arrow::RecordBatch& batch);

// The text bytes one concat_str input contributes over the batch.
DfResult<uint64_t> concat_text_bytes(const FrameExpr& expr, const arrow::RecordBatch& batch);

// The byte lengths of the non-null values, summed.
uint64_t utf8_value_bytes(const arrow::StringArray& array);

}  // namespace morvel::dataframe
