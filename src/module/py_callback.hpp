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
  // Reports the callable. Requires the interpreter lock.
  int visit_held(Visitor visit, void* context) const override {
    return visit(callable_.get(), context);
  }

 private:
  PyRef callable_;
};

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
