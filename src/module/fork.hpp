// What becomes of a scheduler across os.fork() and every other fork of the
// process: the child gets each Scheduler with its jobs and counters, idle and
// usable, while the parent goes on untouched. The locks and the reset of the
// core's parts are theirs (common/fork_safety.hpp); this file installs the
// handlers and covers the module's own part.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module/py_ref.hpp"

namespace tickloom::py {

// Installs the process's fork handlers; called by the module's exec step with
// the interpreter lock held. 0, or -1 with OSError set.
int install_fork_handling();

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

}  // namespace tickloom::py
