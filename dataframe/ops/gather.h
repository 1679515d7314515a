// Helpers the whole-frame operations share: the first field of a name, index arrays for the
// library's gather (take) and the gather of a column or a whole batch by them.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dataframe/frame.h"

namespace morvel::dataframe::ops {

// The position of the first field named exactly `name`, or none.
std::optional<int> first_field(const arrow::Schema& schema, const std::string& name);

// A UInt32 index array of `positions`; where `valid` is given, a false entry is a null index.
// A position above 2^32 - 1 is InvalidOperation `overflow_message`.
DfResult<ArrayRef> index_array(const std::vector<uint64_t>& positions,
                               const std::vector<bool>* valid = nullptr,
                               const char* overflow_message = "row index exceeds u32 range");
DfResult<ArrayRef> index_array32(std::vector<uint32_t> positions,
                                 const std::vector<uint8_t>* valid = nullptr);

// `column` gathered by `indices` (a null index gives a null value).
DfResult<ArrayRef> take_column(const ArrayRef& column, const ArrayRef& indices);

// Every column of `batch` gathered by `indices`, under the batch's own schema.
DfResult<BatchRef> take_batch(const BatchRef& batch, const ArrayRef& indices);

// A batch of `schema` and `columns`; a failure is record_batch_error.
DfResult<BatchRef> make_batch(const SchemaRef& schema, std::vector<ArrayRef> columns,
                              std::optional<int64_t> rows = std::nullopt);

}  // namespace morvel::dataframe::ops
