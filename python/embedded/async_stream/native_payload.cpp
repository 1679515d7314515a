// _NativeAsyncPayload: one received item of a native asynchronous stream, converted once.
#include "python/embedded/async_stream/native_payload.h"

#include <utility>

#include "python/binding/classes.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/embedded/async_stream/native_stream.h"

namespace morvel::py {
namespace {

// Hands a received stream item to Python at most once. The payload owns its item until
// deliver_python moves it out and converts it, and the empty pointer left behind is the only
// record that delivery took place.
PyObject* payload_deliver(PyObject* self) {
  auto* inst = instance_of<NativeAsyncPayloadObject>(self);
  // Exclusive, because delivery changes the held item.
  ExclusiveBorrow borrow(inst->borrow);
  if (!borrow.ok()) return nullptr;
  // The item is taken before it is converted, so a failed conversion also uses it up and a second
  // call raises stream_failure.
  std::unique_ptr<embedded::NativeStreamItem> item = std::move(inst->state.item);
  if (!item) return error_with_code("stream_failure", "native async payload was already delivered");
  return native_item_to_python(*item);
}

PyMethodDef payload_methods[] = {
    {"deliver_python", reinterpret_cast<PyCFunction>(&noargs_entry<payload_deliver>), METH_NOARGS,
     "deliver_python($self)\n--\n\nConverts the held item to its Python value, once."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot payload_slots[] = {
    {Py_tp_doc, const_cast<char*>("One received item of a native asynchronous stream.")},
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<refuse_construction>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<NativeAsyncPayloadObject>)},
    {Py_tp_methods, payload_methods},
    {0, nullptr},
};

PyType_Spec payload_spec = {NativeAsyncPayloadObject::qualified_name,
                            sizeof(Instance<NativeAsyncPayloadObject>), 0, Py_TPFLAGS_DEFAULT,
                            payload_slots};
TypeSlot payload_type_slot;

}  // namespace

PyObject* NativeAsyncPayloadObject::python_type() {
  static const ClassDef def = {&payload_spec, nullptr};
  return payload_type_slot.get(def);
}

}  // namespace morvel::py
