// The extension module: its definition and exec step, which publishes the
// two classes, installs the fork handlers (fork.cpp) and registers the exit
// hook (lifecycle.cpp).
#include <Python.h>

#include "module/errors.hpp"
#include "module/fork.hpp"
#include "module/job_decorator.hpp"
#include "module/lifecycle.hpp"
#include "module/observe.hpp"
#include "module/py_callback.hpp"
#include "module/py_ref.hpp"
#include "module/python_thread.hpp"
#include "module/scheduler_object.hpp"
#include "module/test_hooks.hpp"

namespace tickloom::py {
namespace {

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

// The classes, the exit hook and every loop's workers belong to the
// interpreter that first imported us: a job registered in another would run
// in that one, and would outlive its own interpreter. Other interpreters
// (whose ids start from 1) may not import us at all.
bool in_main_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()) == 0; }

int module_exec(PyObject* module) {
  return guard_slot([&] {
    if (!in_main_interpreter()) {
      PyErr_SetString(PyExc_ImportError,
                      "tickloom runs in the main interpreter only; it cannot be imported in a "
                      "subinterpreter");
      return -1;
    }
    if (!PyModule_Check(module)) {
      raise_type_mismatch(module, "module");
      return -1;
    }
    PyObject* decorator = decorator_class();
    if (!decorator || add_published(module, "JobDecorator", decorator) < 0) return -1;
    PyObject* scheduler = scheduler_class();
    if (!scheduler || add_published(module, "Scheduler", scheduler) < 0) return -1;
    PyObject* event = event_class();
    if (!event || add_published(module, "Event", event) < 0) return -1;
    if (prepare_callbacks() < 0) return -1;
    if (prepare_python_threads() < 0) return -1;
    if (install_fork_handling() < 0) return -1;
    return lifecycle::install_exit_hook();
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// Functions for the test suite only, outside __all__ and the stubs.
PyMethodDef module_methods[] = {
    {"_zone_offset",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(zone_offset_for_tests)),
     METH_FASTCALL, "_zone_offset(tz, utc_secs)\n--\n\nFor tickloom's own tests."},
    {"_next_fire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(next_fire_for_tests)),
     METH_FASTCALL, "_next_fire(expression, tz, utc_secs)\n--\n\nFor tickloom's own tests."},
    {"_hold_registry_lock",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hold_registry_lock_for_tests)),
     METH_FASTCALL, "_hold_registry_lock(scheduler, seconds)\n--\n\nFor tickloom's own tests."},
    {"_add_suspended_time", add_suspended_time_for_tests_slot, METH_O,
     "_add_suspended_time(seconds)\n--\n\nFor tickloom's own tests."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tickloom", "",      0,       module_methods,
    module_slots,          nullptr,    nullptr, nullptr,
};

}  // namespace

}  // namespace tickloom::py

PyMODINIT_FUNC PyInit_tickloom(void) { return PyModuleDef_Init(&tickloom::py::module_def); }
