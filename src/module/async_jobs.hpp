// Jobs whose callable returns a coroutine, run on the application's own
// asyncio event loop (`Scheduler(loop=...)`).
//
// The worker calls the job as for any other; when the result is a
// coroutine, it hands the run over (see DeferredRun) and goes on to its next
// item. A small driver coroutine, submitted with
// asyncio.run_coroutine_threadsafe(), awaits the job's coroutine on the
// loop, retries it after its back-off with asyncio.sleep(), cancels it at
// the execution's deadline, and finishes the run there: no worker is held
// while a coroutine runs or waits. Every step on the loop runs with the
// interpreter lock held, as the loop's callbacks do, and with no lock of
// ours.
#pragma once

#include <Python.h>

#include <memory>

#include "module/py_callback.hpp"
#include "module/py_ref.hpp"
#include "registry/callback.hpp"

namespace tickloom::py {

class AsyncJobs final : public CoroutineHost {
 public:
  // A host for `loop`, or null with TypeError set when `loop` is not an
  // asyncio event loop. Requires the interpreter lock.
  static std::shared_ptr<AsyncJobs> for_loop(PyObject* loop);

  // Hands the run of `coroutine`, the result of calling `callable`, over to
  // the loop: Outcome::handed_over_elsewhere(), or the failure of a loop
  // that is closed or not running (the coroutine is closed, never left
  // unawaited). Requires the interpreter lock.
  Outcome hand_over(AttemptContext& context, PyRef coroutine, PyObject* callable) override;

  // Ends every run still on the loop as a failure ("cancelled by
  // shutdown()") and asks the loop to cancel its task; for when the
  // scheduler's loop has ended. Requires the interpreter lock.
  void cancel_pending();

  // For the scheduler's garbage-collector slots: the loop and the runs held.
  int visit(visitproc visit, void* arg) const;
  // Drops them; a later run fails as on a closed loop.
  void clear();

  PyObject* loop() const { return loop_.get(); }

 private:
  PyRef loop_;
  PyRef submit_;   // asyncio.run_coroutine_threadsafe
  PyRef pending_;  // a set of the runs not finished
};

// Compiles the driver and makes the run class on first use; 0, or -1 with
// an exception set. Requires the interpreter lock.
int prepare_async_jobs();

}  // namespace tickloom::py
