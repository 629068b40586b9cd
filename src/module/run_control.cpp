// run(), start_background() and shutdown(). What becomes of the threads
// afterwards, and at exit, is lifecycle.cpp's.
// Python.h comes first: it sets feature macros the system headers read.
#include "module/run_control.hpp"

#include <Python.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "executor/dispatch.hpp"
#include "module/errors.hpp"
#include "module/lifecycle.hpp"
#include "module/object_state.hpp"
#include "module/py_callback.hpp"
#include "module/py_ref.hpp"
#include "module/scheduler_object.hpp"

namespace tickloom::py {
namespace {

PythonWorkerHooks& worker_hooks() {
  static PythonWorkerHooks hooks;  // stateless; its state is per thread
  return hooks;
}

}  // namespace

PyObject* scheduler_run(PyObject* self, PyObject*) {
  return guard_slot([&]() -> PyRef {
    SchedulerCore core = state_of<SchedulerState>(self).core;
    // Counted before the interpreter lock is given up (see loop_holds_jobs).
    const CountedLoop counted(core);
    std::optional<std::string> failure;
    {
      lifecycle::OutsideInterpreter unlocked;
      try {
        dispatch_loop(core, worker_hooks());
      } catch (const InternalError& error) {
        failure = error.what();
      }
    }
    // The core (and any callable it kept alive) go with the lock held.
    if (failure) {
      raise_internal_failure(failure->c_str());
      return {};
    }
    return new_none();
  });
}

PyObject* scheduler_start_background(PyObject* self, PyObject*) {
  return guard_slot([&]() -> PyRef {
    lifecycle::reap();
    SchedulerState& state = state_of<SchedulerState>(self);
    std::optional<SchedulerError> refused;
    {
      MutexLock lock(state.background_mutex);
      if (state.background) {
        refused = SchedulerError{ErrorKind::AlreadyRunning, {}};
      } else {
        // An exception leaving the loop ends only this thread: the thread's
        // own top level reports it (or lets a forced unwind through), and
        // shutdown() collects the thread. The loop counts from here on, not
        // only once the thread gets going (see loop_holds_jobs).
        const CountedLoop counted(state.core);
        auto spawned = NativeThread::spawn("tickloom", [core = state.core, counted]() mutable {
          dispatch_loop(core, worker_hooks());
          // Dropping the core here may drop the last reference to
          // callables; without the interpreter lock they go to the pending
          // release list.
          core = {};
          // Loops shut down from their own jobs end one after another; each
          // joins those that ended before it, so their stacks do not pile up
          // until some later call.
          lifecycle::reap();
        });
        if (!spawned.ok()) {
          refused = spawned.error();
        } else {
          state.background = std::move(spawned).value();
        }
      }
    }
    // Raised with the background lock released: making the exception runs
    // interpreter code, which may call shutdown() on this very scheduler.
    if (refused) {
      raise_scheduler_error(*refused);
      return {};
    }
    return new_none();
  });
}

PyObject* scheduler_shutdown(PyObject* self, PyObject*) {
  return guard_slot([&]() -> PyRef {
    lifecycle::reap();
    SchedulerState& state = state_of<SchedulerState>(self);
    state.core.stop->signal_stop();
    std::optional<NativeThread> background;
    {
      MutexLock lock(state.background_mutex);
      background = std::exchange(state.background, std::nullopt);
    }
    if (background) {
      // From a job of that very loop (or of a loop that loop waits for), the
      // wait would never end: the stop is signalled, and the thread joined
      // later.
      lifecycle::join_or_adopt(std::move(*background), state.core.stop);
    } else {
      // A job of the loop shut it down and left its thread to be joined
      // later, while other runs may still be in progress: wait for them
      // here, unless this thread is one the loop waits for.
      lifecycle::join_adopted_of(state.core.stop);
    }
    return new_none();
  });
}

}  // namespace tickloom::py
