// Classes of the module: the instance layout (object header, borrow counter, native state), the
// borrow guards every method takes, type objects created once per process from a class
// definition, and the construction step that moves a finished native value into a new instance.
// Every class is created as a heap type from a PyType_Spec named "builtins.NAME", so its
// __module__ is "builtins" wherever it is registered; no class is a base type or GC-tracked.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "python/binding/entry.h"

namespace morvel::py {

// Raises RuntimeError "Already borrowed" / "Already mutably borrowed" (no `code`).
void raise_already_borrowed();
void raise_already_mutably_borrowed();

// An instance of a class whose native state is T. `borrow` counts shared borrows (> 0) or marks
// an exclusive one (-1); it is atomic because calls that run with the interpreter lock released
// keep their borrow.
template <class T>
struct Instance {
  PyObject_HEAD;
  std::atomic<int64_t> borrow;
  T state;
};

template <class T>
Instance<T>* instance_of(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self);
}

// A shared borrow for a reading call; check `ok()` (false: the exception is set).
class SharedBorrow {
 public:
  explicit SharedBorrow(std::atomic<int64_t>& counter);
  ~SharedBorrow();
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  bool ok() const { return counter_ != nullptr; }

 private:
  std::atomic<int64_t>* counter_;
};

// An exclusive borrow for a changing call; check `ok()` (false: the exception is set).
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(std::atomic<int64_t>& counter);
  ~ExclusiveBorrow();
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  bool ok() const { return counter_ != nullptr; }

 private:
  std::atomic<int64_t>* counter_;
};

// One class's process-wide type object and how to make it: `spec` (named "builtins.NAME",
// basicsize sizeof(Instance<T>)) and `finish`, run once on the new type (class attributes such
// as enumeration members; may be null; returns false with an exception set).
struct ClassDef {
  PyType_Spec* spec;
  bool (*finish)(PyObject* type);
};

class TypeSlot {
 public:
  // The type object, created on the first call; a borrowed reference, or null with the
  // creation's exception set. Concurrent first callers wait (with the interpreter lock
  // released) for the one that creates it. Needs the interpreter lock.
  PyObject* get(const ClassDef& def);

 private:
  PyObject* type_ = nullptr;
  std::once_flag once_;
};

// tp_dealloc of Instance<T>: destroys the state (its Python references are released through
// release_object) and frees the memory.
template <class T>
void instance_dealloc(PyObject* self) {
  EntryScope scope;  // the interpreter calls deallocators with its lock held
  PyTypeObject* type = Py_TYPE(self);
  instance_of<T>(self)->state.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The construction step: a new instance of `type` holding `value` with its borrow counter at
// zero. On allocation failure `value` is destroyed as the instance would destroy it and null is
// returned with the interpreter's error. Needs the interpreter lock.
template <class T>
PyObject* new_instance(PyObject* type, T value) {
  auto tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (obj == nullptr) return nullptr;  // `value` is released by its owner's destructor
  Instance<T>* inst = instance_of<T>(obj);
  new (&inst->borrow) std::atomic<int64_t>(0);
  new (&inst->state) T(std::move(value));
  return obj;
}

// The same in the class's own type object (created on first use); when that cannot be created,
// the error is written as unraisable and the internal-failure exception names the class.
template <class T>
PyObject* new_object(T value) {
  PyObject* type = T::python_type();
  if (type == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    std::string text = std::string("cannot create the type object for class ") + T::class_name;
    raise_internal_failure(text.c_str());
    return nullptr;
  }
  return new_instance<T>(type, std::move(value));
}

// tp_new of a class without a Python constructor: TypeError "cannot create
// 'builtins.NAME' instances".
PyObject* refuse_construction(PyObject* cls, PyObject* args, PyObject* kwargs);

// The type object of native class T, created on first use from its docstring, constructor (null:
// construction refused), methods and attributes (either may be null). Named T::qualified_name,
// else "builtins." + T::class_name.
template <class T>
struct NativeClass {
  static inline PyType_Slot slots[6];
  static inline PyType_Spec spec;
  static inline std::string qualified;
  static inline TypeSlot slot;

  static PyObject* get(const char* doc, newfunc new_fn, PyMethodDef* methods, PyGetSetDef* getset) {
    static std::once_flag filled;
    std::call_once(filled, [&] {
      if constexpr (requires { T::qualified_name; }) {
        qualified = T::qualified_name;
      } else {
        qualified = std::string("builtins.") + T::class_name;
      }
      int i = 0;
      slots[i++] = {Py_tp_doc, const_cast<char*>(doc)};
      slots[i++] = {Py_tp_new, reinterpret_cast<void*>(
                                   new_fn != nullptr ? new_fn : &new_entry<refuse_construction>)};
      slots[i++] = {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<T>)};
      if (methods != nullptr) slots[i++] = {Py_tp_methods, methods};
      if (getset != nullptr) slots[i++] = {Py_tp_getset, getset};
      slots[i] = {0, nullptr};
      spec = {qualified.c_str(), sizeof(Instance<T>), 0, Py_TPFLAGS_DEFAULT, slots};
    });
    static const ClassDef def = {&spec, nullptr};
    return slot.get(def);
  }
};

// The type name of `obj` (its class's __name__), "<unknown>" when that is not a str.
std::string type_name_of(PyObject* obj);

}  // namespace morvel::py
