// A SystemExit raised on a worker thread, whether by a job or by the
// sys.excepthook printing a job's failure, and the printing itself.
#pragma once

#include <Python.h>

namespace tickloom::py {

// A job (or the hook printing its failure) raised SystemExit. Ending the
// process from the worker would run the interpreter's finalisation there
// while the main thread may still be inside run() or elsewhere in Python,
// which deadlocks or crashes. So the exception is handed to the main thread
// and every loop is stopped. Requires the interpreter lock.
void forward_system_exit(PyObject* exception);

// Prints a job's exception with its traceback through sys.excepthook, as
// the interpreter's own printing does, except that a SystemExit coming out
// of the hook takes forward_system_exit() instead of ending the process on
// this thread. Requires the interpreter lock; no exception may be pending.
void print_job_exception(PyObject* exception);

}  // namespace tickloom::py
