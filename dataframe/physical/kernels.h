// Internal interface of the operator kernels: operands are Datums so that a literal operand can
// reach the library's kernel as a scalar instead of a materialised column; the result is always
// a full-length array, exactly as if both operands had been arrays.
#pragma once

#include <arrow/datum.h>

#include "dataframe/frame.h"
#include "dataframe/lazy/expr.h"

namespace morvel::dataframe {

// `length` is the batch's row count (the length of every array operand).
DfResult<ArrayRef> binary_op_datums(FrameBinaryOperator op, const arrow::Datum& left,
                                    const arrow::Datum& right, int64_t length);

// The full-length array of a datum (a scalar is repeated `length` times).
DfResult<ArrayRef> datum_to_array(const arrow::Datum& d, int64_t length);

}  // namespace morvel::dataframe
