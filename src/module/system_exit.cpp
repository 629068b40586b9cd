// Python.h comes first: it sets feature macros the system headers read.
#include "module/system_exit.hpp"

#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>

#include "common/mutex.hpp"
#include "common/no_destructor.hpp"
#include "common/platform.hpp"
#include "executor/loop_context.hpp"
#include "executor/stop_signal.hpp"
#include "executor/thread.hpp"
#include "module/errors.hpp"
#include "module/lifecycle.hpp"
#include "module/py_ref.hpp"

namespace tickloom::py {
namespace {

// How long the main thread gets to pick the exit up by itself before it is
// signalled, and how often the signal is repeated: one signal can arrive
// just before the thread enters its wait and be lost.
constexpr Duration kWakeInterval = Duration::from_millis(50);

// SystemExits handed to the main thread and not yet raised there, and
// whether a thread is waking the main thread until they are.
struct Handover {
  Mutex mutex;
  int undelivered GUARDED_BY(mutex) = 0;
  bool waker_running GUARDED_BY(mutex) = false;
};

Handover& handover() {
  static NoDestructor<Handover> state;
  return *state;
}

// The thread to wake: the interpreter's main thread as the threading module
// knows it, or the process's first thread where threading was never imported
// (importing it here would make this worker its main thread).
struct MainThread {
  std::optional<platform::ThreadId> thread;
};

MainThread python_main_thread() {
  PyRef name = PyRef::steal(PyUnicode_FromString("threading"));
  PyRef threading = name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef();
  PyRef main = threading
                   ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                   : PyRef();
  PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
  if (!ident || !PyLong_Check(ident.get())) {
    PyErr_Clear();
    return {};
  }
  const unsigned long id = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return {};
  }
  return {platform::thread_from_python_ident(id)};
}

// Interrupts the main thread's blocking call (platform::
// interrupt_blocking_call(): a signal nobody else handles) every
// kWakeInterval until every handed-over SystemExit has been raised, or until
// the exit hook stops it. The interpreter's waits on locks and thread ends
// then run the pending calls, among them the handed-over SystemExit.
void wake_until_delivered(const StopSignal& stop, MainThread target) {
  Handover& state = handover();
  for (;;) {
    stop.wait_for(kWakeInterval);
    const bool give_up = stop.stopped() || lifecycle::exiting();
    {
      MutexLock lock(state.mutex);
      if (state.undelivered == 0 || give_up) {
        state.waker_running = false;
        return;
      }
    }
    platform::interrupt_blocking_call(target.thread);
  }
}

void start_waker(MainThread target) {
  Handover& state = handover();
  {
    MutexLock lock(state.mutex);
    if (state.waker_running) return;
    state.waker_running = true;
  }
  auto stop = std::make_shared<StopSignal>();
  auto spawned =
      NativeThread::spawn("tickloom-wake", [stop, target] { wake_until_delivered(*stop, target); });
  if (!spawned.ok()) {
    // The main thread still gets the exit when it next runs Python code.
    MutexLock lock(state.mutex);
    state.waker_running = false;
    return;
  }
  lifecycle::adopt(std::move(spawned).value(), std::move(stop));
}

// Raises the saved SystemExit in the main thread, which the interpreter
// runs pending calls on; it then exits the way it does for any uncaught
// SystemExit: its code, its message, atexit hooks, a clean finalisation.
int raise_saved_system_exit(void* saved) {
  return guard_slot([&] {
    // The reference forward_system_exit() gave the pending call.
    PyRef exception = PyRef::steal(static_cast<PyObject*>(saved));
    {
      Handover& state = handover();
      MutexLock lock(state.mutex);
      --state.undelivered;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return -1;
  });
}

}  // namespace

void forward_system_exit(PyObject* exception) {
  PyRef saved = PyRef::new_ref(exception);
  const MainThread target = python_main_thread();
  Handover& state = handover();
  {
    MutexLock lock(state.mutex);
    ++state.undelivered;
  }
  if (Py_AddPendingCall(raise_saved_system_exit, saved.get()) < 0) {
    MutexLock lock(state.mutex);
    --state.undelivered;
    return;
  }
  static_cast<void>(saved.release());  // the pending call owns it now
  signal_all_running_loops();
  // A main thread blocked in a wait would otherwise never run the call.
  start_waker(target);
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
