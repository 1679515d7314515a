// Arrow's process-wide start-up. Arrow 21 moved the compute kernels out of libarrow; they are
// registered only when Initialize() runs, and the dataset nodes only when the dataset library's
// own Initialize() runs, so a missing call shows as "function not found" far from its cause.
#include "common/arrow/arrow_runtime.h"

#include <arrow/compute/initialize.h>
#include <arrow/dataset/plan.h>
#include <arrow/status.h>

namespace morvel {

Result<void, ArrowStartError> start_arrow() {
  // A function-local static is initialised once, and other threads wait for it.
  static const Result<void, ArrowStartError> started = []() -> Result<void, ArrowStartError> {
    arrow::Status st = arrow::compute::Initialize();
    if (!st.ok()) return unexpected(ArrowStartError{st.ToString()});
    arrow::dataset::internal::Initialize();
    return {};
  }();
  return started;
}

}  // namespace morvel
