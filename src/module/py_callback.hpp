// The core's view of a Python callable, and the hooks that give each worker
// thread one interpreter thread state for its whole life.
#pragma once

#include <Python.h>

#include <string>

#include "executor/worker_hooks.hpp"
#include "module/py_ref.hpp"
#include "registry/callback.hpp"

namespace tickloom::py {

// Holds one reference to a job's callable. attempt() calls it with no
// arguments under the interpreter lock (which a worker's turn already holds;
// taken here otherwise), and on an exception records
// describe_exception()'s text and prints the exception with its traceback
// through the interpreter's standard printing.
class PyCallback final : public Callback {
 public:
  explicit PyCallback(PyRef callable) : callable_(std::move(callable)) {}
  Outcome attempt() override;
  // With the scheduler's event loop at hand (see AsyncJobs), a coroutine
  // the callable returns is handed over to it rather than refused.
  Outcome attempt(AttemptContext& context) override;
  // Reports the callable. Requires the interpreter lock.
  int visit_held(Visitor visit, void* context) const override {
    return visit(callable_.get(), context);
  }

 private:
  Outcome attempt_in(AttemptContext* context);

  PyRef callable_;
};

// Where a coroutine that a job returned goes, when the scheduler has a host
// for them (see async_jobs.hpp). The core carries the host as its
// deferral_host, made from a pointer to this interface.
class CoroutineHost {
 public:
  virtual ~CoroutineHost() = default;
  // Takes the run of `coroutine`, the result of calling `callable`, over:
  // Outcome::handed_over_elsewhere(), or the failure of a host that cannot
  // run it. Requires the interpreter lock.
  virtual Outcome hand_over(AttemptContext& context, PyRef coroutine, PyObject* callable) = 0;
};

// Calls a job's callable once, as every attempt does (a fork inside it ends
// the child as attempt() would): null with the exception set. Requires the
// interpreter lock.
PyRef call_job(PyObject* callable);

// Whether `result` is a coroutine that a caller would have to await.
// Requires the interpreter lock.
bool is_coroutine(PyObject* result);

// A failed attempt's outcome for `exception`, reported as attempt() reports
// it: the exception printed with its traceback (a SystemExit forwarded to
// the main thread instead), its text, and the exception kept for the
// listeners. The second takes the pending exception. Require the
// interpreter lock.
Outcome failure_of_exception(PyObject* exception);
Outcome failure_from_current_error();

// Looks up what attempt() needs from the interpreter. Called by the module's
// exec step, with the interpreter lock held; 0 or -1 with an exception set.
int prepare_callbacks();

// "ValueError: boom": the type's __qualname__, ": ", and str() of the
// exception ("<exception str() failed>" when str() raises), as UTF-8 with
// lone surrogates replaced. Requires the interpreter lock.
std::string describe_exception(PyObject* exception);

// Keeps one thread state per worker for its whole life, and holds the
// interpreter lock for each of the worker's turns: the worker claims items
// only once it holds the lock and runs them back to back under it. Once the
// interpreter is exiting, a turn leaves the lock alone (taking it could end
// the thread under us) and attempts report the skipped run.
class PythonWorkerHooks final : public WorkerHooks {
 public:
  void on_worker_start() override;
  void on_worker_end() override;
  void begin_turn() override;
  void end_turn() override;

 private:
  static thread_local PyGILState_STATE outer_state_;
  static thread_local PyThreadState* saved_state_;
  static thread_local bool in_turn_;
};

}  // namespace tickloom::py
