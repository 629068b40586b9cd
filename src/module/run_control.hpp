// Running and stopping loops: Scheduler.run(), start_background() and
// shutdown(), the background threads whose Scheduler went away first, and
// the exit hook that stops everything while the interpreter can still serve
// our workers.
#pragma once

#include <Python.h>

#include <memory>

#include "executor/stop_signal.hpp"
#include "executor/thread.hpp"

namespace tickloom::py {

// The METH_NOARGS method slots.
PyObject* scheduler_run(PyObject* self, PyObject* unused);
PyObject* scheduler_start_background(PyObject* self, PyObject* unused);
PyObject* scheduler_shutdown(PyObject* self, PyObject* unused);

// Background threads whose Scheduler is gone or whose shutdown() came from
// one of their own workers: joined at interpreter exit instead of detached.
// The stop signal comes along so that the exit hook can stop a loop that had
// not yet started when everything else was stopped.
void adopt_orphan_thread(NativeThread thread, std::shared_ptr<StopSignal> stop);

// Joins the orphaned threads that have already ended, without waiting for
// the others, so that a loop stopped from its own job does not keep its
// stack until exit. Called on the way into start_background(), shutdown()
// and list_jobs(); does nothing once the interpreter is exiting, when the
// exit hook owns the list.
void reap_ended_orphans();

// Registers the exit hook with atexit, once per process. Requires the
// interpreter lock; 0, or -1 with an exception set.
int register_exit_hook();

}  // namespace tickloom::py
