// The vector functions: vector_similarity, vector_distance, vector_dims, vector_norm. All vector
// arithmetic is 32-bit, summed one term at a time in element order from negative zero, and
// widened to DOUBLE only at the end.
#pragma once

#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/errors/vector_function_error.h"
#include "sql/values/resolved_type.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// "cosine", "l2" or "inner" after trimming white space and lower-casing; else InvalidMetric
// with the text as written ("empty metric string" or "expected 'cosine', 'l2', or 'inner', got
// '<trimmed>'"). Also used by the planner's nearest-neighbour detection.
Result<VectorMetric, VectorFunctionError> parse_vector_metric(std::string_view text);
// Cosine similarity, Euclidean distance or dot product of two vectors of one length.
Result<float, VectorFunctionError> vector_score(VectorMetric metric, std::span<const float> a,
                                                std::span<const float> b);

// The score: larger is nearer for cosine and inner, smaller for l2.
Result<SqlValue, ExecutorError> fn_vector_similarity(std::span<const SqlValue> args);
// A distance under every metric, smaller is nearer: 1 - cosine similarity, the Euclidean
// distance, the negated dot product. ORDER BY vector_distance(...) LIMIT k gives the nearest.
Result<SqlValue, ExecutorError> fn_vector_distance(std::span<const SqlValue> args);
Result<SqlValue, ExecutorError> fn_vector_dims(std::span<const SqlValue> args);
Result<SqlValue, ExecutorError> fn_vector_norm(std::span<const SqlValue> args);

}  // namespace morvel::sql
