// Control refusals as Python exceptions.
#include "python/embedded/database_control.h"

#include "python/binding/errors.h"

namespace morvel::py {

PyObject* control_error_to_py(const ControlError& e) {
  return error_with_code(e.code(), e.message());
}

}  // namespace morvel::py
