// The entry routine: C++ exceptions become the internal-failure exception (which `except
// Exception` does not catch), the attachment counter nests and is negative while the lock is
// given up, objects released off the lock wait for the next entry, borrows refuse instead of
// waiting, and thread identities are never handed out twice.
#include "python/binding/entry.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/thread_identity.h"
#include "python/binding/classes.h"
#include "python/tests/binding/interpreter.h"

namespace morvel::py {
namespace entry_test {

int64_t g_depth_seen = 0;
int64_t g_depth_released = 0;

PyObject* throws_std(PyObject*, PyObject*, PyObject*) {
  throw std::runtime_error("broken invariant: row count went negative");
}
PyObject* throws_other(PyObject*, PyObject*, PyObject*) { throw 42; }
PyObject* records_depth(PyObject*, PyObject*, PyObject*) {
  g_depth_seen = entry_depth();
  {
    ReleasedInterpreter released;
    g_depth_released = entry_depth();
  }
  Py_RETURN_NONE;
}
// Calls its argument back, so an entry runs inside an entry.
PyObject* calls_back(PyObject*, PyObject* args, PyObject*) {
  return PyObject_CallObject(PyTuple_GetItem(args, 0), nullptr);
}

PyMethodDef g_defs[] = {
    {"throws_std",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_entry<throws_std>)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"throws_other",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_entry<throws_other>)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"records_depth",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_entry<records_depth>)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"calls_back",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_entry<calls_back>)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
};

// PyRun_String is outside the limited API: compile, then evaluate.
PyObject* run_string(const char* code, int mode, PyObject* globals) {
  PyRef compiled = PyRef::steal(Py_CompileString(code, "<test>", mode));
  if (!compiled) return nullptr;
  return PyEval_EvalCode(compiled.get(), globals, globals);
}

// Runs `code` with the four functions in its globals; returns the globals.
PyRef run(const char* code) {
  PyRef globals = PyRef::steal(PyDict_New());
  PyRef builtins = PyRef::borrow(PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "__builtins__", builtins.get());
  for (PyMethodDef& def : g_defs) {
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, nullptr, nullptr));
    PyDict_SetItemString(globals.get(), def.ml_name, fn.get());
  }
  PyRef result = PyRef::steal(run_string(code, Py_file_input, globals.get()));
  if (!result) ADD_FAILURE() << take_error_text();
  return globals;
}

std::string global_text(const PyRef& globals, const char* name) {
  PyObject* v = PyDict_GetItemString(globals.get(), name);
  return v == nullptr ? "<unset>" : text_of(v);
}

TEST(PythonEntry, cpp_exceptions_escape_except_exception_without_code) {
  PyRef g =
      run("def outcome(f):\n"
          "    try:\n"
          "        f()\n"
          "    except Exception:\n"
          "        return 'caught as Exception'\n"
          "    except BaseException as e:\n"
          "        return (type(e).__name__, str(e), hasattr(e, 'code'), type(e).__bases__)\n"
          "a = outcome(throws_std)\n"
          "b = outcome(throws_other)\n"
          "c = outcome(lambda: calls_back(throws_std))\n"
          "after = records_depth()\n");
  EXPECT_EQ(global_text(g, "a"),
            "('InternalFailure', 'broken invariant: row count went negative', False, "
            "(<class 'BaseException'>,))");
  EXPECT_EQ(global_text(g, "b"),
            "('InternalFailure', 'internal failure in the _morvel module', False, "
            "(<class 'BaseException'>,))");
  EXPECT_EQ(global_text(g, "c").substr(0, 19), "('InternalFailure',");
  EXPECT_EQ(entry_depth(), 0);  // every entry left its count behind it
}

TEST(PythonEntry, attachment_counter_nests_and_goes_negative_without_the_lock) {
  run("records_depth()\n");
  EXPECT_EQ(g_depth_seen, 1);
  EXPECT_EQ(g_depth_released, -1);
  run("calls_back(records_depth)\n");
  EXPECT_EQ(g_depth_seen, 2);
  EXPECT_EQ(entry_depth(), 0);
}

TEST(PythonEntry, objects_released_off_the_lock_wait_for_the_next_entry) {
  PyRef g =
      run("import weakref\n"
          "class Payload: pass\n"
          "p = Payload()\n"
          "ref = weakref.ref(p)\n");
  PyObject* payload = PyDict_GetItemString(g.get(), "p");
  Py_INCREF(payload);
  PyDict_DelItemString(g.get(), "p");  // our reference is now the last one
  PyThreadState* saved = PyEval_SaveThread();
  std::thread worker([payload] { release_object(payload); });
  worker.join();
  PyEval_RestoreThread(saved);
  PyRef alive = PyRef::steal(run_string("ref() is not None", Py_eval_input, g.get()));
  EXPECT_EQ(alive.get(), Py_True);  // queued, not released on the worker
  PyRef after =
      PyRef::steal(run_string("(records_depth(), ref() is None)[1]", Py_eval_input, g.get()));
  EXPECT_EQ(after.get(), Py_True);  // the next entry released it
}

TEST(PythonEntry, borrows_refuse_instead_of_waiting) {
  std::atomic<int64_t> counter{0};
  {
    SharedBorrow a(counter);
    SharedBorrow b(counter);
    ASSERT_TRUE(a.ok() && b.ok());
    ExclusiveBorrow x(counter);
    EXPECT_FALSE(x.ok());
    EXPECT_EQ(take_error_text(), "Already borrowed");
  }
  {
    ExclusiveBorrow x(counter);
    ASSERT_TRUE(x.ok());
    SharedBorrow a(counter);
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(take_error_text(), "Already mutably borrowed");
    ExclusiveBorrow y(counter);
    EXPECT_FALSE(y.ok());
    EXPECT_EQ(take_error_text(), "Already borrowed");
  }
  EXPECT_EQ(counter.load(), 0);  // refused borrows leave the counter as it was
  SharedBorrow again(counter);
  EXPECT_TRUE(again.ok());
}

TEST(PythonEntry, thread_identities_are_stable_and_never_reused) {
  const uint64_t mine = current_thread_identity();
  EXPECT_EQ(current_thread_identity(), mine);
  std::set<uint64_t> seen{mine};
  // Threads run one after another, so the OS may hand out the same thread id each time.
  for (int i = 0; i < 200; ++i) {
    uint64_t id = 0;
    std::thread([&id] { id = current_thread_identity(); }).join();
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  std::vector<std::thread> threads;
  std::vector<uint64_t> ids(16);
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&ids, i] { ids[i] = current_thread_identity(); });
  }
  for (std::thread& t : threads) t.join();
  for (uint64_t id : ids) EXPECT_TRUE(seen.insert(id).second) << id;
}

}  // namespace entry_test
}  // namespace morvel::py
