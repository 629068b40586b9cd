// The extension module: definition, exec step, and the exit hook that
// stops live loops while the interpreter can still serve their workers.
#include <Python.h>

#include <mutex>
#include <vector>

#include "common/no_destructor.hpp"
#include "executor/loop_context.hpp"
#include "module/errors.hpp"
#include "module/objects.hpp"
#include "module/py_callback.hpp"
#include "module/py_ref.hpp"

namespace tickloom::py {
namespace {

struct Orphan {
  NativeThread thread;
  std::shared_ptr<StopSignal> stop;
};

struct Orphans {
  std::mutex mutex;  // never held together with another lock
  std::vector<Orphan> threads;
};

Orphans& orphans() {
  static NoDestructor<Orphans> list;
  return *list;
}

// Appends `name` to the module's __all__ and publishes `object` under it.
int add_published(PyObject* module, const char* name, PyObject* object) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    raise_type_mismatch(all.get(), "list");
    return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, object);
}

PyMethodDef exit_hook_def = {"_tickloom_exit", exit_hook, METH_NOARGS, nullptr};

// At exit the interpreter still runs atexit callbacks with everything
// intact; it is the last moment at which our workers can finish their
// callables and give their thread states back.
int register_exit_hook() {
  static bool registered = false;
  if (registered) return 0;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef hook = PyRef::steal(PyCFunction_NewEx(&exit_hook_def, nullptr, nullptr));
  if (!hook) return -1;
  PyRef result = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!result) return -1;
  registered = true;
  return 0;
}

int module_exec(PyObject* module) {
  InterpreterEntry guard;
  if (!PyModule_Check(module)) {
    raise_type_mismatch(module, "module");
    return -1;
  }
  PyObject* decorator = decorator_class();
  if (!decorator || add_published(module, "JobDecorator", decorator) < 0) return -1;
  PyObject* scheduler = scheduler_class();
  if (!scheduler || add_published(module, "Scheduler", scheduler) < 0) return -1;
  if (prepare_callbacks() < 0) return -1;
  return register_exit_hook();
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tickloom", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

void adopt_orphan_thread(NativeThread thread, std::shared_ptr<StopSignal> stop) {
  auto& list = orphans();
  std::lock_guard lock(list.mutex);
  list.threads.push_back({std::move(thread), std::move(stop)});
}

PyObject* exit_hook(PyObject*, PyObject*) {
  InterpreterEntry guard;
  // Workers finishing their current callable still take the lock; anything
  // else (a queued run, a worker's teardown) no longer touches the
  // interpreter, so nothing of ours can be caught by finalisation halfway.
  mark_interpreter_exiting();
  std::vector<Orphan> threads;
  {
    GilRelease unlocked;
    stop_all_running_loops();
    {
      auto& list = orphans();
      std::lock_guard lock(list.mutex);
      threads.swap(list.threads);
    }
    std::optional<pthread_t> serving = current_loop_thread();
    for (Orphan& orphan : threads) {
      // A job that called sys.exit() runs this hook on a worker; its own
      // loop waits for it, so that loop's thread is left to the process exit.
      if (serving && pthread_equal(*serving, orphan.thread.native_id())) continue;
      orphan.stop->signal_stop();
      orphan.thread.join();
    }
  }
  for (Orphan& orphan : threads) {
    if (orphan.thread.joinable()) adopt_orphan_thread(std::move(orphan.thread), orphan.stop);
  }
  return new_none();
}

}  // namespace tickloom::py

PyMODINIT_FUNC PyInit_tickloom(void) { return PyModuleDef_Init(&tickloom::py::module_def); }
