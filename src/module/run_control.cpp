// run(), start_background(), shutdown(), orphaned background threads and
// the exit hook. Thread lifetime on the interpreter's side is all here.
// Python.h comes first: it sets feature macros the system headers read.
#include "module/run_control.hpp"

#include <Python.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "common/fork_safety.hpp"
#include "common/no_destructor.hpp"
#include "executor/dispatch.hpp"
#include "executor/loop_context.hpp"
#include "module/errors.hpp"
#include "module/object_state.hpp"
#include "module/py_callback.hpp"
#include "module/py_ref.hpp"
#include "module/scheduler_object.hpp"

namespace tickloom::py {
namespace {

struct Orphan {
  NativeThread thread;
  std::shared_ptr<StopSignal> stop;
};

struct Orphans final : ForkParticipant {
  std::mutex mutex;             // never held together with another lock
  std::vector<Orphan> threads;  // guarded by mutex
  // In a forked child: the parent's orphans, whose threads do not exist
  // there. Kept aside rather than let go of inside the fork handlers (a stop
  // signal's enlistment would wait for the handlers' own lock); never used.
  std::vector<std::vector<Orphan>> left_by_parent;
  std::unique_lock<std::mutex> fork_hold;  // mutex, held across a fork
  ForkEnlistment fork_enlistment{LockRank::Leaf, *this};

  void before_fork() override { fork_hold = std::unique_lock(mutex); }
  void after_fork_in_parent() override { fork_hold.unlock(); }
  void after_fork_in_child() override {
    for (Orphan& orphan : threads) orphan.thread.forget_after_fork();
    left_by_parent.push_back(std::move(threads));
    threads.clear();
    fork_hold.unlock();
  }
};

Orphans& orphans() {
  static NoDestructor<Orphans> list;
  return *list;
}

PythonWorkerHooks& worker_hooks() {
  static PythonWorkerHooks hooks;  // stateless; its state is per thread
  return hooks;
}

// The thread that ran the exit hook: the one finalising the interpreter.
// atexit runs its hooks last in, first out, so hooks a program registered
// before importing us run after ours, on this thread, and may still call
// shutdown() or run().
thread_local bool tl_ran_exit_hook = false;

// A thread that gave the interpreter lock up and finds the interpreter
// exiting must not take it back: the interpreter would end the thread from
// inside our frames (or, on newer versions, block it for ever). Such a thread
// can only be a daemon thread, which the process exit does not wait for. The
// finalising thread itself is the exception: finalisation has not begun
// while it runs atexit hooks, and it must come back to finish it.
void park_if_exiting() {
  if (!interpreter_exiting() || tl_ran_exit_hook) return;
  for (;;) ::pause();
}

// A signal handler raised (Ctrl-C's KeyboardInterrupt) while the exit hook
// waited for jobs that are still running. Finalisation cannot go on with
// them: a worker that next wants the interpreter lock would be ended by the
// interpreter from inside our frames. So the process ends here, the way the
// interpreter ends on an uncaught KeyboardInterrupt: the exception printed,
// the standard streams flushed, death by SIGINT (any other exception: 1).
[[noreturn]] void end_process_on_interrupt() {
  bool interrupted = false;
  {
    FetchedError error;
    if (error.value()) {
      interrupted = PyErr_GivenExceptionMatches(error.value(), PyExc_KeyboardInterrupt) != 0;
      PySys_WriteStderr("tickloom: stopped waiting at exit for jobs still running\n");
      PyRef traceback = PyRef::steal(PyException_GetTraceback(error.value()));
      PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(error.value())), error.value(),
                    traceback ? traceback.get() : Py_None);
    }
  }
  for (const char* stream : {"stdout", "stderr"}) {
    if (PyObject* file = PySys_GetObject(stream); file && file != Py_None) {
      PyRef flushed = PyRef::steal(PyObject_CallMethod(file, "flush", nullptr));
    }
    PyErr_Clear();
  }
  std::fflush(nullptr);
  if (interrupted) {
    // Delivered to this very thread before raise() returns.
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
  }
  ::_exit(interrupted ? 128 + SIGINT : 1);
}

// How often the exit hook's wait looks at the interpreter's signals.
constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Registered with atexit: stops every live loop and joins every thread of
// ours that is not serving the calling thread.
PyObject* exit_hook(PyObject*, PyObject*) {
  return guard_slot([]() -> PyRef {
    // Workers finishing their current callable still take the lock; anything
    // else (a queued run, a worker's teardown) no longer touches the
    // interpreter, so nothing of ours can be caught by finalisation halfway.
    mark_interpreter_exiting();
    tl_ran_exit_hook = true;
    AwaitedLoops loops;
    {
      GilRelease unlocked;
      loops = close_and_signal_running_loops();
    }
    // A job that never returns keeps its loop running; the wait looks at
    // signals between slices, so that Ctrl-C ends it and the process.
    for (;;) {
      bool ended = false;
      {
        GilRelease unlocked;
        ended = wait_for_loops_to_end(loops, kSignalCheckInterval);
      }
      if (ended) break;
      if (PyErr_CheckSignals() < 0) end_process_on_interrupt();
    }
    std::vector<Orphan> threads;
    {
      GilRelease unlocked;
      {
        auto& list = orphans();
        std::lock_guard lock(list.mutex);
        threads.swap(list.threads);
      }
      std::optional<pthread_t> serving = current_loop_thread();
      for (Orphan& orphan : threads) {
        // A job that called sys.exit() runs this hook on a worker; its own
        // loop waits for it, so that loop's thread is left to the process
        // exit.
        if (serving && pthread_equal(*serving, orphan.thread.native_id())) continue;
        orphan.stop->signal_stop();
        orphan.thread.join();
      }
    }
    for (Orphan& orphan : threads) {
      if (orphan.thread.joinable()) adopt_orphan_thread(std::move(orphan.thread), orphan.stop);
    }
    return new_none();
  });
}

PyMethodDef exit_hook_def = {"_tickloom_exit", exit_hook, METH_NOARGS, nullptr};

}  // namespace

PyObject* scheduler_run(PyObject* self, PyObject*) {
  return guard_slot([&]() -> PyRef {
    SchedulerCore core = state_of<SchedulerState>(self).core;
    // Counted before the interpreter lock is given up (see loop_holds_jobs).
    const CountedLoop counted(core);
    std::optional<std::string> failure;
    {
      GilRelease unlocked;
      try {
        dispatch_loop(core, worker_hooks());
      } catch (const InternalError& error) {
        failure = error.what();
      }
      park_if_exiting();
    }
    // The core (and any callable it kept alive) go with the lock held.
    if (failure) {
      raise_internal_failure(failure->c_str());
      return {};
    }
    return new_none();
  });
}

namespace {

// Takes out of the orphan list the threads of the loop stopped by `stop`
// that the calling thread does not serve: those it may wait for.
std::vector<NativeThread> take_orphans_of(const std::shared_ptr<StopSignal>& stop) {
  std::vector<NativeThread> taken;
  auto& list = orphans();
  std::lock_guard lock(list.mutex);
  std::erase_if(list.threads, [&](Orphan& orphan) {
    if (orphan.stop != stop || ServedLoopFrame::serves(orphan.thread.native_id())) return false;
    taken.push_back(std::move(orphan.thread));
    return true;
  });
  return taken;
}

}  // namespace

PyObject* scheduler_start_background(PyObject* self, PyObject*) {
  return guard_slot([&]() -> PyRef {
    reap_ended_orphans();
    SchedulerState& state = state_of<SchedulerState>(self);
    std::optional<SchedulerError> refused;
    {
      std::lock_guard lock(state.background_mutex);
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
    reap_ended_orphans();
    SchedulerState& state = state_of<SchedulerState>(self);
    state.core.stop->signal_stop();
    std::optional<NativeThread> background;
    {
      std::lock_guard lock(state.background_mutex);
      background = std::exchange(state.background, std::nullopt);
    }
    if (!background) {
      // A job of the loop shut it down and left its thread to be joined
      // later, while other runs may still be in progress: wait for them
      // here, unless this thread is one the loop waits for.
      std::vector<NativeThread> loop_threads = take_orphans_of(state.core.stop);
      if (!loop_threads.empty()) {
        GilRelease unlocked;
        for (NativeThread& thread : loop_threads) thread.join();
        park_if_exiting();
      }
      return new_none();
    }
    std::optional<pthread_t> serving = current_loop_thread();
    if (serving && pthread_equal(*serving, background->native_id())) {
      // Called from a job of that very loop: the loop waits for this worker,
      // so waiting for the loop would never end. The stop is signalled; the
      // thread is joined later.
      adopt_orphan_thread(std::move(*background), state.core.stop);
      return new_none();
    }
    {
      GilRelease unlocked;
      background->join();
      park_if_exiting();
    }
    return new_none();
  });
}

void adopt_orphan_thread(NativeThread thread, std::shared_ptr<StopSignal> stop) {
  auto& list = orphans();
  std::lock_guard lock(list.mutex);
  list.threads.push_back({std::move(thread), std::move(stop)});
}

void reap_ended_orphans() {
  if (interpreter_exiting()) return;
  auto& list = orphans();
  std::lock_guard lock(list.mutex);
  std::erase_if(list.threads, [](Orphan& orphan) { return orphan.thread.try_join(); });
}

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

}  // namespace tickloom::py
