// Looking at and removing jobs: Scheduler.list_jobs() and remove_job().
#pragma once

#include <Python.h>

#include "module/binder.hpp"

namespace tickloom::py {

// METH_NOARGS: one dict per job, its keys in the order of the column table.
PyObject* scheduler_list_jobs(PyObject* self, PyObject* unused);

enum RemoveParameter : std::size_t { kJobId };
inline constexpr Signature<1> kRemoveSignature{"Scheduler.remove_job()", {{{"job_id"}}}};
static_assert(kRemoveSignature.well_formed());

enum NextRunTimesParameter : std::size_t { kCount = 1 };
inline constexpr Signature<2> kNextRunTimesSignature{"Scheduler.next_run_times()",
                                                     {{{"job_id"}, {"count", "5"}}}};
static_assert(kNextRunTimesSignature.well_formed());

// METH_FASTCALL | METH_KEYWORDS.
PyObject* scheduler_next_run_times(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);

// METH_FASTCALL | METH_KEYWORDS.
PyObject* scheduler_remove_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

}  // namespace tickloom::py
