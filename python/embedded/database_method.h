// The entry steps of a Database method that takes arguments: parse them, borrow the database,
// convert them, pass the guard and take the engine handle. One template, so every such method
// (SQL in autocommit, prepare, the HNSW methods) fails in the same order with the same errors.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "python/binding/arguments.h"
#include "python/binding/classes.h"
#include "python/embedded/database.h"

namespace morvel::py {

// Runs `self`'s method with the N arguments of `spec`, in this order: the arguments parsed; the
// database borrowed (shared); `convert(slots)`, the method's conversions into its own variables
// (a slot holds a borrowed reference, null for an omitted argument; false with the exception
// set); the database guard and the engine handle (usable_engine); then `body(db, engine)` while
// the borrow is held, whose result it returns. Null with the exception set when a step before
// `body` fails. Interpreter lock held.
template <std::size_t N, class Convert, class Body>
PyObject* database_method(PyObject* self, PyObject* args, PyObject* kwargs, const CallSpec& spec,
                          const Convert& convert, const Body& body) {
  PyObject* slots[N];
  ParsedArgs parsed(slots);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  Instance<DatabaseObject>* inst = instance_of<DatabaseObject>(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow.ok()) return nullptr;
  if (!convert(std::span<PyObject* const, N>(slots))) return nullptr;
  std::shared_ptr<embedded::EmbeddedDatabase> engine = usable_engine(inst->state);
  if (!engine) return nullptr;
  return body(inst->state, engine);
}

// database_method for a method without arguments: the database borrowed, the guard and the
// engine handle, then `body(db, engine)`.
template <class Body>
PyObject* database_method_noargs(PyObject* self, const Body& body) {
  Instance<DatabaseObject>* inst = instance_of<DatabaseObject>(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow.ok()) return nullptr;
  std::shared_ptr<embedded::EmbeddedDatabase> engine = usable_engine(inst->state);
  if (!engine) return nullptr;
  return body(inst->state, std::move(engine));
}

}  // namespace morvel::py
