// What becomes of a scheduler across os.fork() and every other fork of the
// process: the child gets each Scheduler with its jobs and counters, idle and
// usable, while the parent goes on untouched. The locks and the reset of the
// core's parts are theirs (common/fork_safety.hpp); this file installs the
// handlers and covers the module's own part.
#pragma once

#include <Python.h>

namespace tickloom::py {

// Installs the process's fork handlers; called by the module's exec step with
// the interpreter lock held. 0, or -1 with OSError set.
int install_fork_handling();

}  // namespace tickloom::py
