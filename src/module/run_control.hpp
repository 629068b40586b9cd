// Running and stopping loops: Scheduler.run(), start_background() and
// shutdown().
#pragma once

#include <Python.h>

namespace tickloom::py {

// The METH_NOARGS method slots.
PyObject* scheduler_run(PyObject* self, PyObject* unused);
PyObject* scheduler_start_background(PyObject* self, PyObject* unused);
PyObject* scheduler_shutdown(PyObject* self, PyObject* unused);

}  // namespace tickloom::py
