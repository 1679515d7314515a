// PyRef: one owned reference to a Python object, released when the handle goes. The binding
// layer's only way to hold a reference across more than one statement, so that every early
// return (an error value, a failed conversion) releases what the call had taken.
#pragma once

#include <Python.h>

#include <utility>

namespace morvel::py {

// Owns one strong reference (or none). Use only with the interpreter lock held: the destructor
// calls Py_XDECREF. Not thread-safe; move it, never copy it implicitly.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (the result of a call that returns one); null stays empty.
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.obj_, nullptr));
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

  // Hands the reference to the caller (for a return value or a reference-stealing call).
  [[nodiscard]] PyObject* release() { return std::exchange(obj_, nullptr); }
  // A second owned reference to the same object.
  PyRef share() const { return borrow(obj_); }
  // Drops the held reference and takes over `obj` (a new reference, may be null).
  void reset(PyObject* obj = nullptr) {
    PyObject* old = std::exchange(obj_, obj);
    Py_XDECREF(old);
  }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace morvel::py
