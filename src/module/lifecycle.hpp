// The interpreter-side lifecycle of the module's threads, in one place:
// - the exit: the hook that atexit runs, which stops every loop and waits
//   for every thread that may still want the interpreter lock, and the
//   state it leaves behind (`exiting()`);
// - the threads of ours that no loop joins (adopted: every background
//   loop's thread from its start, and the SystemExit waker), joined by
//   shutdown(), when they end, or at exit, so that none still runs while
//   the process ends;
// - waiting for a loop from Python: given up when the wait would wait for
//   the caller itself, and followed by the park rule on the way back;
// - the end of a forked child whose job forked.
//
// The park rule. A thread that gave the interpreter lock up inside our
// frames and takes it back once the interpreter finalises is ended by the
// interpreter from inside those frames (3.13 and older), which aborts the
// process, or blocked there for ever (3.14 on). While atexit hooks run,
// finalisation has not begun, and the exit hook waits for every thread that
// is on its way back to the lock before it returns; so nothing parks then.
// Only a thread that comes back after the exit hook has returned, when
// finalisation may begin at any moment, parks for good instead: it can only
// be a daemon thread, which the process exit does not wait for. The thread
// that ran the exit hook is the exception; it finalises the interpreter
// itself and always comes back.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "executor/stop_signal.hpp"
#include "executor/thread.hpp"
#include "module/py_ref.hpp"

namespace tickloom::py::lifecycle {

// Registers the exit hook with atexit, once per process. Requires the
// interpreter lock; 0, or -1 with an exception set.
int install_exit_hook();

// Whether the exit hook has begun. From then on workers start no new run,
// and take the interpreter lock only to finish the callable they are in.
bool exiting();

// Keeps a thread of ours that nobody else will join, until it ends (joined
// by the next reap()) or the process exits (the exit hook stops it through
// `stop` and joins it).
void adopt(NativeThread thread, std::shared_ptr<StopSignal> stop);

// Joins the adopted threads that have already ended, without waiting for
// the others, so that their stacks do not pile up. Called wherever a loop
// may have ended or a thread is about to start: at the end of every
// background loop's thread, in adopt(), start_background() and shutdown().
void reap();

// For shutdown(): waits, with the interpreter lock given up, for the adopted
// threads whose loops `stop` stops (the background loop, and any earlier one
// shut down from its own job while other runs were still in progress). A
// thread whose wait would wait for the calling thread itself (it serves that
// loop, or serves a loop that the target waits for through another
// shutdown() in progress) stays adopted, to be joined later. Requires the
// interpreter lock.
void join_adopted_of(const std::shared_ptr<StopSignal>& stop);

// Gives the interpreter lock up for the guard's life, for a wait in our
// frames, and takes it back under the park rule above. Requires the lock.
class OutsideInterpreter {
 public:
  OutsideInterpreter();
  ~OutsideInterpreter();
  OutsideInterpreter(const OutsideInterpreter&) = delete;
  OutsideInterpreter& operator=(const OutsideInterpreter&) = delete;

 private:
  std::optional<GilRelease> released_;
};

// A thread state's reading of the fork generation, taken before a job's
// callable is called; see end_if_forked_in_job().
std::uint64_t generation_before_job();

// Called with the interpreter lock right after a job's callable returned
// (`result`, or null with the exception set). When the callable forked and
// this is the child, the rest of the job was the child's whole program: the
// worker it runs on serves a loop that exists only in the parent. So the
// child ends here as a script ends: it waits for its other non-daemon
// threads, runs the atexit hooks (ours stops the child's own loops), flushes
// the standard streams and exits: with status 0 after a return, a
// SystemExit's code, or 1 after printing any other exception. Otherwise it
// does nothing.
void end_if_forked_in_job(std::uint64_t generation_before, const PyRef& result);

}  // namespace tickloom::py::lifecycle
