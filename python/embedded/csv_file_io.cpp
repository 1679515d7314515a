// The Python file objects of Database.copy_from_csv and copy_to_csv as the engine's CSV byte
// reader and writer. The copy runs with the interpreter lock released; each read, write and
// flush takes it for the length of that one call.
#include "python/embedded/csv_file_io.h"

#include <string>

#include "python/binding/convert.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"

namespace morvel::py {
namespace {

// Calls into a copy's file object running on this thread (the CSV reader may call from a
// thread of its own). The copy holds the catalog's read lock meanwhile and waits for the call,
// so SQL from it would wait for a write lock that its own copy blocks.
thread_local int copy_callbacks_on_this_thread = 0;

// The interpreter lock for one call into Python from a copy; the file object's code may call
// the module again, and its SQL is refused at once.
class HeldInterpreter {
 public:
  HeldInterpreter() { ++copy_callbacks_on_this_thread; }
  ~HeldInterpreter() { --copy_callbacks_on_this_thread; }
  HeldInterpreter(const HeldInterpreter&) = delete;
  HeldInterpreter& operator=(const HeldInterpreter&) = delete;

 private:
  CallbackInterpreter held_;
};

// The pending exception as an I/O failure's text ("ValueError: bad"); clears it. Whether it
// was an InterruptedError goes to `interrupted`.
std::string take_exception_text(bool* interrupted = nullptr) {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyRef type_ref = PyRef::steal(type), value_ref = PyRef::steal(value);
  PyRef trace_ref = PyRef::steal(trace);
  if (interrupted) {
    *interrupted = type && PyErr_GivenExceptionMatches(type, PyExc_InterruptedError);
  }
  std::string text;
  if (type) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
    std::string n;
    if (name && to_str(name.get(), n)) text = n;
    PyErr_Clear();
  }
  if (value) {
    PyRef str = PyRef::steal(PyObject_Str(value));
    std::string s;
    if (str && to_str(str.get(), s) && !s.empty()) text += (text.empty() ? "" : ": ") + s;
    PyErr_Clear();
  }
  return text.empty() ? std::string("Python exception") : text;
}

sql::ExecutorError io_failure(std::string text) {
  return sql::ExecutorError::BulkLoad{std::move(text)};
}

class PyBinaryReader final : public embedded::CsvByteReader {
 public:
  explicit PyBinaryReader(PyObject* source) : source_(PyRef::borrow(source)) {}
  ~PyBinaryReader() override {
    HeldInterpreter held;
    source_ = PyRef();
  }

  Result<size_t, sql::ExecutorError> read(std::span<uint8_t> out) override {
    // The CSV reader asks for large blocks; the source is asked for at most 8192 bytes a call.
    const size_t want = std::min<size_t>(out.size(), 8192);
    HeldInterpreter held;
    PyRef result = PyRef::steal(
        PyObject_CallMethod(source_.get(), "read", "n", static_cast<Py_ssize_t>(want)));
    if (!result) return unexpected(io_failure(take_exception_text()));
    std::string bytes;
    if (PyByteArray_Check(result.get())) {
      bytes.assign(PyByteArray_AsString(result.get()),
                   static_cast<size_t>(PyByteArray_Size(result.get())));
    } else if (!to_byte_string(result.get(), bytes)) {
      return unexpected(io_failure(take_exception_text()));
    }
    if (bytes.size() > want) {
      return unexpected(io_failure("binary reader returned more bytes than requested"));
    }
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return bytes.size();
  }

 private:
  PyRef source_;
};

class PyBinaryWriter final : public embedded::CsvByteWriter {
 public:
  explicit PyBinaryWriter(PyObject* destination) : destination_(PyRef::borrow(destination)) {}
  ~PyBinaryWriter() override {
    HeldInterpreter held;
    destination_ = PyRef();
  }

  Result<void, sql::ExecutorError> write(std::string_view bytes) override {
    if (bytes.empty()) return {};
    while (true) {
      HeldInterpreter held;
      PyRef chunk = PyRef::steal(py_bytes(bytes));
      if (!chunk) return unexpected(io_failure(take_exception_text()));
      PyRef result =
          PyRef::steal(PyObject_CallMethod(destination_.get(), "write", "O", chunk.get()));
      if (!result) {
        bool interrupted = false;
        std::string text = take_exception_text(&interrupted);
        if (interrupted) continue;  // the same bytes again
        return unexpected(io_failure(std::move(text)));
      }
      uint64_t accepted = 0;
      if (!to_u64(result.get(), accepted)) return unexpected(io_failure(take_exception_text()));
      if (accepted != bytes.size()) {
        return unexpected(io_failure("binary writer accepted only part of a CSV chunk"));
      }
      return {};
    }
  }

  Result<void, sql::ExecutorError> flush() override {
    HeldInterpreter held;
    PyRef result = PyRef::steal(PyObject_CallMethod(destination_.get(), "flush", nullptr));
    if (!result) return unexpected(io_failure(take_exception_text()));
    return {};
  }

 private:
  PyRef destination_;
};

}  // namespace

bool copy_running_on_this_thread() { return copy_callbacks_on_this_thread > 0; }

PyObject* refuse_sql_during_copy() {
  return internal_error("catalog is locked by a running copy on this thread");
}

std::unique_ptr<embedded::CsvByteReader> csv_reader_over(PyObject* source) {
  return std::make_unique<PyBinaryReader>(source);
}

std::unique_ptr<embedded::CsvByteWriter> csv_writer_over(PyObject* destination) {
  return std::make_unique<PyBinaryWriter>(destination);
}

}  // namespace morvel::py
