// Python.h comes first: it sets feature macros the system headers read.
#include "module/python_thread.hpp"

#include <Python.h>

#include <utility>

#include "common/platform.hpp"
#include "module/py_ref.hpp"

namespace tickloom::py {
namespace {

// The object name_python_thread() named, for forget_python_thread().
thread_local PyRef tl_python_thread;

// The threading module if something imported it already. A worker must never
// import it first: the thread that imports it becomes its main thread, and at
// exit the real main thread would wait for that worker for ever.
PyRef loaded_threading() {
  PyRef name = PyRef::steal(PyUnicode_FromString("threading"));
  return name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef();
}

}  // namespace

void name_python_thread(const std::string& name) {
  InterpreterEntry entry;
  PyRef threading = loaded_threading();
  PyRef thread = threading
                     ? PyRef::steal(PyObject_CallMethod(threading.get(), "current_thread", nullptr))
                     : PyRef();
  PyRef text =
      PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (thread && text && PyObject_SetAttrString(thread.get(), "name", text.get()) == 0) {
    tl_python_thread = std::move(thread);
  }
  // The name is only a convenience: the worker runs its jobs without it.
  PyErr_Clear();
}

void forget_python_thread() {
  InterpreterEntry entry;
  PyRef thread = std::move(tl_python_thread);
  if (!thread) return;
  PyRef threading = loaded_threading();
  PyRef active =
      threading ? PyRef::steal(PyObject_GetAttrString(threading.get(), "_active")) : PyRef();
  PyRef ident = PyRef::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
  if (active && ident && PyDict_Check(active.get())) {
    // Only our own entry: the thread's code may have replaced it.
    PyObject* listed = PyDict_GetItemWithError(active.get(), ident.get());  // borrowed
    if (listed == thread.get()) PyDict_DelItem(active.get(), ident.get());
  }
  PyErr_Clear();
}

int prepare_python_threads() {
  // Imported here, on the importing thread, while that is the process's
  // first thread, so that the threading module knows the real main thread
  // before any worker asks it for a name.
  if (!platform::is_process_main_thread()) return 0;
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  return threading ? 0 : -1;
}

}  // namespace tickloom::py
