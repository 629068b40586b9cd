// Python.h comes first: it sets feature macros the system headers read.
#include "module/fork.hpp"

#include <Python.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/fork_safety.hpp"
#include "module/errors.hpp"
#include "module/scheduler_object.hpp"

namespace tickloom::py {

int install_fork_handling() {
  // pthread_atfork rather than os.register_at_fork: its handlers run inside
  // fork() itself, after the interpreter's own preparation. The interpreter's
  // `before` hooks run earlier, and on some versions the forking thread can
  // then give the interpreter lock up while it waits for the import lock;
  // holding our locks across that wait could deadlock a thread that holds
  // the interpreter lock and wants one of ours.
  if (int rc = install_fork_handlers(); rc != 0) {
    errno = rc;
    PyErr_SetFromErrno(PyExc_OSError);
    return -1;
  }
  return 0;
}

std::uint64_t generation_before_job() { return fork_generation(); }

namespace {

// What the interpreter does at the end of a script, short of finalising
// itself: that cannot be done safely from a thread other than the one that
// started the interpreter (3.13 crashes), and the thread here is a worker.
// multiprocessing ends its forked children the same way.
constexpr char kEndOfProgram[] =
    "import atexit, sys, threading\n"
    "current = threading.current_thread()\n"
    "for thread in threading.enumerate():\n"
    "    if thread is not current and not thread.daemon:\n"
    "        thread.join()\n"
    "atexit._run_exitfuncs()\n"
    "for stream in (sys.stdout, sys.stderr):\n"
    "    try:\n"
    "        stream.flush()\n"
    "    except Exception:\n"
    "        pass\n";

// The exit status an uncaught SystemExit gives, as the interpreter computes
// it: None is 0, an int is itself, anything else is printed and gives 1.
int system_exit_status(PyObject* exception) {
  PyRef code = PyRef::steal(PyObject_GetAttrString(exception, "code"));
  if (!code) {
    PyErr_Clear();
    return 1;
  }
  if (code.get() == Py_None) return 0;
  if (PyLong_Check(code.get())) {
    const long status = PyLong_AsLong(code.get());
    if (status == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return 1;
    }
    return static_cast<int>(status);
  }
  PySys_FormatStderr("%S\n", code.get());
  PyErr_Clear();
  return 1;
}

void run_end_of_program() {
  PyRef code = PyRef::steal(
      Py_CompileString(kEndOfProgram, "<tickloom: end of a forked child>", Py_file_input));
  PyRef globals = PyRef::steal(PyDict_New());
  if (code && globals &&
      PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) == 0) {
    PyRef done = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (done) return;
  }
  // Not PyErr_Print(): for a SystemExit it would finalise, which is what
  // this avoids.
  PyErr_WriteUnraisable(nullptr);
}

}  // namespace

void end_if_forked_in_job(std::uint64_t generation_before, const PyRef& result) {
  if (fork_generation() == generation_before) return;
  int status = 0;
  if (!result) {
    FetchedError error;
    if (error.value() && PyErr_GivenExceptionMatches(error.value(), PyExc_SystemExit)) {
      status = system_exit_status(error.value());
    } else {
      error.restore();
      PyErr_PrintEx(0);
      status = 1;
    }
  }
  run_end_of_program();
  _exit(status);
}

// The background slot's lock is held only briefly, by threads that wait for
// nothing else while holding it.
void SchedulerState::before_fork() { fork_hold = std::unique_lock(background_mutex); }

void SchedulerState::after_fork_in_parent() { fork_hold.unlock(); }

void SchedulerState::after_fork_in_child() {
  // The background loop runs in the parent: the child may start its own.
  if (background) background->forget_after_fork();
  background.reset();
  fork_hold.unlock();
}

}  // namespace tickloom::py
