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
#include "executor/thread.hpp"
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

// Once no loop runs on the scheduler any more, the coroutine runs still on
// the event loop are cancelled rather than waited for: the caller may be
// the event loop's own thread, which could never finish them while it
// waits.
void cancel_async_runs_if_stopped(SchedulerState& state) {
  if (state.async_jobs && !state.core.loop_running()) state.async_jobs->cancel_pending();
}

}  // namespace

PyObject* scheduler_run(PyObject* self, PyObject*) {
  return guard_slot([&]() -> PyRef {
    std::optional<std::string> failure;
    {
      SchedulerCore core = state_of<SchedulerState>(self).core;
      // Counted before the interpreter lock is given up (see loop_holds_jobs).
      const CountedLoop counted(core);
      lifecycle::OutsideInterpreter unlocked;
      try {
        dispatch_loop(core, worker_hooks());
      } catch (const InternalError& error) {
        failure = error.what();
      }
    }
    // The core (and any callable it kept alive) went with the lock held.
    cancel_async_runs_if_stopped(state_of<SchedulerState>(self));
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
    std::optional<NativeThread> started;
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
          started.emplace(std::move(spawned).value());
          state.background = true;
        }
      }
    }
    // The lifecycle owns the thread from its first moment, with the
    // interpreter lock still held: shutdown() joins it from there, and so
    // does the exit hook, whole, rather than let it run its last lines while
    // the process ends. Not inside the background lock: the lifecycle's lock
    // is never held together with another.
    if (started) lifecycle::adopt(std::move(*started), state.core.stop);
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
    {
      MutexLock lock(state.background_mutex);
      state.background = false;
    }
    // Waits for the loop's thread (and any thread of an earlier loop of this
    // scheduler that was shut down from its own job). From a job of that very
    // loop, or of a loop that loop waits for, the wait would never end: such
    // a thread is left to the lifecycle, to be joined later.
    lifecycle::join_adopted_of(state.core.stop);
    cancel_async_runs_if_stopped(state);
    return new_none();
  });
}

}  // namespace tickloom::py
