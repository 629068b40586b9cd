// Python.h comes first: it sets feature macros the system headers read.
#include "module/lifecycle.hpp"

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/fork_safety.hpp"
#include "common/mutex.hpp"
#include "common/no_destructor.hpp"
#include "common/platform.hpp"
#include "executor/loop_context.hpp"
#include "module/errors.hpp"

namespace tickloom::py::lifecycle {
namespace {

std::atomic<bool> g_exiting{false};

// The thread that ran the exit hook: the one finalising the interpreter.
// atexit runs its hooks last in, first out, so hooks a program registered
// before importing us run after ours, on this thread, and may still call
// shutdown() or run().
thread_local bool tl_ran_exit_hook = false;

struct Adopted {
  NativeThread thread;
  std::shared_ptr<StopSignal> stop;
};

// A wait for a loop in progress: the thread waiting serves `waiters` (so
// each of those loops waits for it), and waits for the loop on `target`.
struct LoopWait {
  std::uint64_t serial;
  std::vector<platform::ThreadId> waiters;
  platform::ThreadId target;
};

bool contains(const std::vector<platform::ThreadId>& threads, platform::ThreadId thread) {
  return std::find(threads.begin(), threads.end(), thread) != threads.end();
}

// Everything the lifecycle keeps across threads. Process-wide and never
// destroyed: threads may still end while static destructors run. Its lock
// is never held together with another, and no stop signal is let go of
// while it is held (a signal's fork enlistment takes a lock of its own).
struct State final : ForkParticipant {
  Mutex mutex;
  std::condition_variable back_in;  // `returning` went down
  std::vector<Adopted> adopted GUARDED_BY(mutex);
  std::vector<LoopWait> waits GUARDED_BY(mutex);
  std::uint64_t next_wait_serial GUARDED_BY(mutex) = 1;
  int returning GUARDED_BY(mutex) = 0;  // threads on their way to the interpreter lock
  bool exit_hook_returned GUARDED_BY(mutex) = false;
  // In a forked child: the parent's adopted threads, which do not exist
  // there. Kept aside rather than let go of inside the fork handlers (a stop
  // signal's enlistment would wait for the handlers' own lock); never used.
  std::vector<std::vector<Adopted>> left_by_parent GUARDED_BY(mutex);
  ForkEnlistment fork_enlistment{LockRank::Leaf, *this};

  void before_fork() override ACQUIRE(mutex) { mutex.lock(); }
  void after_fork_in_parent() override RELEASE(mutex) { mutex.unlock(); }
  void after_fork_in_child() override RELEASE(mutex) {
    for (Adopted& entry : adopted) entry.thread.forget_after_fork();
    left_by_parent.push_back(std::move(adopted));
    adopted.clear();
    // The waits and the returns were the parent's other threads'; the
    // forking thread holds the interpreter lock and is in neither.
    waits.clear();
    returning = 0;
    ::new (static_cast<void*>(&back_in)) std::condition_variable();
    mutex.unlock();
  }
};

State& state() {
  static NoDestructor<State> lifecycle;
  return *lifecycle;
}

// Whether the loop on `target` waits, through the waits in progress, for
// one of the loops in `served`. A loop waits for every thread that serves
// it; such a thread in a wait for another loop makes the first loop wait
// for the second.
bool waits_for_any(const std::vector<LoopWait>& waits, platform::ThreadId target,
                   const std::vector<platform::ThreadId>& served) {
  std::vector<platform::ThreadId> pending{target};
  std::vector<platform::ThreadId> seen;
  while (!pending.empty()) {
    const platform::ThreadId loop = pending.back();
    pending.pop_back();
    if (contains(served, loop)) return true;
    if (contains(seen, loop)) continue;
    seen.push_back(loop);
    for (const LoopWait& wait : waits) {
      if (contains(wait.waiters, loop)) pending.push_back(wait.target);
    }
  }
  return false;
}

// The waits the calling thread has entered for the guard's life.
class EnteredWaits {
 public:
  EnteredWaits() : served_(served_loop_threads()) {}
  ~EnteredWaits() {
    if (serials_.empty()) return;
    State& s = state();
    MutexLock lock(s.mutex);
    std::erase_if(s.waits, [&](const LoopWait& wait) {
      return std::find(serials_.begin(), serials_.end(), wait.serial) != serials_.end();
    });
  }
  EnteredWaits(const EnteredWaits&) = delete;
  EnteredWaits& operator=(const EnteredWaits&) = delete;

  // Enters a wait for the loop on `target`, unless that loop waits for the
  // calling thread; says whether it did.
  bool enter_locked(State& s, platform::ThreadId target) REQUIRES(s.mutex) {
    // A thread that serves no loop is waited for by none.
    if (served_.empty()) return true;
    if (waits_for_any(s.waits, target, served_)) return false;
    const std::uint64_t serial = s.next_wait_serial++;
    s.waits.push_back({serial, served_, target});
    serials_.push_back(serial);
    return true;
  }

 private:
  std::vector<platform::ThreadId> served_;
  std::vector<std::uint64_t> serials_;
};

[[noreturn]] void park() { platform::park_thread(); }

// A thread on its way back to the interpreter lock after a wait: counted,
// so that the exit hook waits for it; parks instead once the hook returned.
// Says whether the thread was counted.
bool leave_wait() {
  if (tl_ran_exit_hook) return false;
  State& s = state();
  bool park_here = false;
  {
    MutexLock lock(s.mutex);
    park_here = s.exit_hook_returned;
    if (!park_here) ++s.returning;
  }
  if (park_here) park();
  return true;
}

void back_in_interpreter() {
  State& s = state();
  {
    MutexLock lock(s.mutex);
    --s.returning;
  }
  s.back_in.notify_all();
}

// For the exit hook: whether every thread on its way back to the lock got
// there, waiting at most `slice`. When they have, threads that come back
// from now on park.
bool wait_until_all_back(std::chrono::milliseconds slice) {
  const auto deadline = platform::monotonic_after(slice);
  State& s = state();
  MutexLock lock(s.mutex);
  while (s.returning != 0) {
    if (lock.wait_until(s.back_in, deadline) == std::cv_status::timeout && s.returning != 0) {
      return false;
    }
  }
  s.exit_hook_returned = true;
  return true;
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
  if (interrupted) platform::exit_as_interrupted();
  platform::exit_immediately(1);
}

// How often the exit hook's waits look at the interpreter's signals.
constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Runs `slice` (which waits a while with the interpreter lock given up and
// says whether the wait is over) until it is, looking at signals in between,
// so that Ctrl-C ends a wait for a job that never returns, and the process.
template <typename Slice>
void wait_in_slices(Slice slice) {
  for (;;) {
    bool over = false;
    {
      GilRelease unlocked;
      over = slice();
    }
    if (over) return;
    if (PyErr_CheckSignals() < 0) end_process_on_interrupt();
  }
}

// Stops and joins every adopted thread, except the loop the calling thread
// serves (a job that ran the atexit hooks itself: its loop waits for it),
// which stays adopted for the process exit.
void join_adopted_at_exit() {
  std::vector<Adopted> threads;
  {
    GilRelease unlocked;
    {
      State& s = state();
      MutexLock lock(s.mutex);
      threads.swap(s.adopted);
    }
    const std::vector<platform::ThreadId> served = served_loop_threads();
    for (Adopted& entry : threads) {
      if (contains(served, entry.thread.native_id())) continue;
      entry.stop->signal_stop();
      entry.thread.join();
    }
  }
  for (Adopted& entry : threads) {
    if (entry.thread.joinable()) adopt(std::move(entry.thread), std::move(entry.stop));
  }
}

// Registered with atexit: stops every live loop, and returns once no thread
// of ours can want the interpreter lock any more, nor any thread that gave
// it up in our frames is still on its way back to it.
PyObject* exit_hook(PyObject*, PyObject*) {
  return guard_slot([]() -> PyRef {
    // Workers finishing their current callable still take the lock; anything
    // else (a queued run, a worker's teardown) no longer touches the
    // interpreter, so nothing of ours can be caught by finalisation halfway.
    g_exiting.store(true, std::memory_order_release);
    tl_ran_exit_hook = true;
    AwaitedLoops loops;
    {
      GilRelease unlocked;
      loops = close_and_signal_running_loops();
    }
    wait_in_slices([&] { return wait_for_loops_to_end(loops, kSignalCheckInterval); });
    join_adopted_at_exit();
    wait_in_slices([] { return wait_until_all_back(kSignalCheckInterval); });
    return new_none();
  });
}

PyMethodDef exit_hook_def = {"_tickloom_exit", exit_hook, METH_NOARGS, nullptr};

}  // namespace

int install_exit_hook() {
  // At exit the interpreter still runs atexit callbacks with everything
  // intact; it is the last moment at which our workers can finish their
  // callables and give their thread states back.
  static bool installed = false;
  if (installed) return 0;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef hook = PyRef::steal(PyCFunction_NewEx(&exit_hook_def, nullptr, nullptr));
  if (!hook) return -1;
  PyRef result = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!result) return -1;
  installed = true;
  return 0;
}

bool exiting() { return g_exiting.load(std::memory_order_acquire); }

void adopt(NativeThread thread, std::shared_ptr<StopSignal> stop) {
  reap();
  State& s = state();
  MutexLock lock(s.mutex);
  s.adopted.push_back({std::move(thread), std::move(stop)});
}

void reap() {
  std::vector<Adopted> ended;  // their stop signals go after the lock
  State& s = state();
  MutexLock lock(s.mutex);
  for (auto it = s.adopted.begin(); it != s.adopted.end();) {
    if (it->thread.try_join()) {
      ended.push_back(std::move(*it));
      it = s.adopted.erase(it);
    } else {
      ++it;
    }
  }
}

void join_adopted_of(const std::shared_ptr<StopSignal>& stop) {
  EnteredWaits waits;
  std::vector<NativeThread> taken;
  {
    State& s = state();
    MutexLock lock(s.mutex);
    // A loop, not erase_if: the analysis does not see the lock in a lambda.
    for (auto it = s.adopted.begin(); it != s.adopted.end();) {
      if (it->stop == stop && waits.enter_locked(s, it->thread.native_id())) {
        taken.push_back(std::move(it->thread));
        it = s.adopted.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (taken.empty()) return;
  OutsideInterpreter unlocked;
  for (NativeThread& thread : taken) thread.join();
}

OutsideInterpreter::OutsideInterpreter() { released_.emplace(); }

OutsideInterpreter::~OutsideInterpreter() {
  const bool counted = leave_wait();
  released_.reset();
  if (counted) back_in_interpreter();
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
  platform::exit_immediately(status);
}

}  // namespace tickloom::py::lifecycle
