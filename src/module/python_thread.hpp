// How a worker thread looks to Python code that runs on it: the threading
// module's object for the thread carries the worker's own name, so that
// threading.current_thread().name and every logging record's threadName
// read "tickloom-worker-N" rather than "Dummy-N".
#pragma once

#include <string>

namespace tickloom::py {

// Creates the threading module's object for the calling thread under
// `name`. Requires the interpreter lock; a failure leaves the thread
// unnamed and no exception set.
void name_python_thread(const std::string& name);

// Takes that object out of the threading module's table of live threads,
// which otherwise keeps it after the thread ends. Requires the interpreter
// lock; sets no exception.
void forget_python_thread();

// Called by the module's exec step: makes sure the threading module was first
// imported by the process's main thread, not by a worker. Returns -1 with an
// exception set on failure.
int prepare_python_threads();

}  // namespace tickloom::py
