#include "module/system_exit.hpp"

#include "executor/loop_context.hpp"
#include "module/errors.hpp"
#include "module/py_ref.hpp"

namespace tickloom::py {
namespace {

// Raises the saved SystemExit in the main thread, which the interpreter
// runs pending calls on; it then exits the way it does for any uncaught
// SystemExit: its code, its message, atexit hooks, a clean finalisation.
int raise_saved_system_exit(void* saved) {
  return guard_slot([&] {
    // The reference forward_system_exit() gave the pending call.
    PyRef exception = PyRef::steal(static_cast<PyObject*>(saved));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return -1;
  });
}

}  // namespace

void forward_system_exit(PyObject* exception) {
  PyRef saved = PyRef::new_ref(exception);
  if (Py_AddPendingCall(raise_saved_system_exit, saved.get()) < 0) return;
  static_cast<void>(saved.release());  // the pending call owns it now
  signal_all_running_loops();
}

void print_job_exception(PyObject* exception) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  PyRef traceback = PyRef::steal(PyException_GetTraceback(exception));
  PyObject* shown_traceback = traceback ? traceback.get() : Py_None;
  PyObject* hook = PySys_GetObject("excepthook");  // borrowed
  if (!hook || hook == Py_None) {
    PySys_WriteStderr("sys.excepthook is missing\n");
    PyErr_Display(type, exception, shown_traceback);
    return;
  }
  PyRef hook_ref = PyRef::new_ref(hook);  // the hook may replace itself
  PyRef result =
      PyRef::steal(PyObject_CallFunctionObjArgs(hook, type, exception, shown_traceback, nullptr));
  if (result) return;
  FetchedError failure;
  if (failure.value() && PyErr_GivenExceptionMatches(failure.value(), PyExc_SystemExit)) {
    forward_system_exit(failure.value());
    return;
  }
  // What the interpreter prints when the hook itself fails.
  PySys_WriteStderr("Error in sys.excepthook:\n");
  if (failure.value()) {
    PyRef hook_traceback = PyRef::steal(PyException_GetTraceback(failure.value()));
    PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(failure.value())), failure.value(),
                  hook_traceback ? hook_traceback.get() : Py_None);
  }
  PySys_WriteStderr("\nOriginal exception was:\n");
  PyErr_Display(type, exception, shown_traceback);
}

}  // namespace tickloom::py
