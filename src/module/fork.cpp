// Python.h comes first: it sets feature macros the system headers read.
#include "module/fork.hpp"

#include <Python.h>

#include <cerrno>

#include "common/fork_safety.hpp"
#include "module/errors.hpp"
#include "module/scheduler_object.hpp"

namespace tickloom::py {

int install_fork_handling() {
  // pthread_atfork rather than os.register_at_fork: its handlers run inside
  // fork() itself, after the interpreter's own preparation. The interpreter's
  // `before` hooks run earlier, and on some versions the forking thread can
  // then give the interpreter lock up while it waits for the import lock;
  // holding our locks across that wait could deadlock a thread that holds
  // the interpreter lock and wants one of ours.
  if (int rc = install_fork_handlers(); rc != 0) {
    errno = rc;
    PyErr_SetFromErrno(PyExc_OSError);
    return -1;
  }
  return 0;
}

// The background slot's lock is held only briefly, by threads that wait for
// nothing else while holding it.
void SchedulerState::before_fork() { background_mutex.lock(); }

void SchedulerState::after_fork_in_parent() { background_mutex.unlock(); }

void SchedulerState::after_fork_in_child() {
  // The background loop runs in the parent: the child may start its own.
  background = false;
  // So are its workers and what they hold.
  core.observation->after_fork_in_child();
  background_mutex.unlock();
}

}  // namespace tickloom::py
