/*
 * Guards the cast from raw integer to Metric and bounds the HNSW settings, returning failures as
 * values.
 */
#include "core/vector/hnsw_config.h"

#include <fmt/format.h>

namespace morvel {

std::optional<Metric> metric_from_value(uint64_t value) {
  // Tested at full width, before the cast narrows to one byte: 256 would become COSINE.
  if (value > 2) return std::nullopt;
  return static_cast<Metric>(value);
}

CoreResult<void> HnswConfig::validate() const {
  // Unsigned wrap covers both ends: 0 becomes the largest u64 and fails, 65535 gives 65534 and
  // passes.
  if (dimension - 1 >= 65535) {
    return unexpected(CoreError::invalid_parameter(
        "dimension", fmt::format("must be between 1 and 65535 (got {})", dimension)));
  }
  if (m - 2 >= 99) {
    return unexpected(
        CoreError::invalid_parameter("m", fmt::format("must be between 2 and 100 (got {})", m)));
  }
  if (ef_construction < m) {
    return unexpected(CoreError::invalid_parameter(
        "ef_construction",
        fmt::format("must be greater than or equal to m (m={}, ef_construction={})", m,
                    ef_construction)));
  }
  return {};
}

}  // namespace morvel
