// Stream option arguments from Python objects.
#include "python/embedded/stream/stream_options.h"

#include "python/binding/arguments.h"
#include "python/binding/convert.h"

namespace morvel::py {

// Converts optional stream arguments from Python, emptying the output first so that an omitted
// value or a failed conversion leaves no earlier value behind, and noting the argument's name when
// a conversion fails.
bool extract_stream_limit(PyObject* obj, std::optional<uint64_t>& out) {
  out.reset();
  if (obj == nullptr) return true;
  if (to_optional_u64(obj, out)) return true;
  note_argument_failure("resource_limit_bytes");
  return false;
}

bool extract_stream_seconds(PyObject* obj, const char* name, std::optional<double>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  double seconds = 0;
  if (!to_f64(obj, seconds)) {
    note_argument_failure(name);
    return false;
  }
  out = seconds;
  return true;
}

}  // namespace morvel::py
