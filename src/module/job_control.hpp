// Controlling one registered job by id: Scheduler.pause_job(),
// resume_job(), run_job() and reschedule_job().
#pragma once

#include <Python.h>

#include "module/binder.hpp"

namespace tickloom::py {

// pause_job(), resume_job() and run_job() take the id alone, named as
// remove_job() names it.
enum JobIdParameter : std::size_t { kControlledJob };
inline constexpr Signature<1> kPauseSignature{"Scheduler.pause_job()", {{{"job_id"}}}};
inline constexpr Signature<1> kResumeSignature{"Scheduler.resume_job()", {{{"job_id"}}}};
inline constexpr Signature<1> kRunSignature{"Scheduler.run_job()", {{{"job_id"}}}};
static_assert(kPauseSignature.well_formed() && kResumeSignature.well_formed() &&
              kRunSignature.well_formed());

enum RescheduleParameter : std::size_t { kRescheduledJob, kNewEvery, kNewCron, kNewZone };
inline constexpr Signature<4> kRescheduleSignature{
    "Scheduler.reschedule_job()",
    {{{"job_id"}, {"every", "None", true}, {"cron", "None", true}, {"tz", "None", true}}}};
static_assert(kRescheduleSignature.well_formed());

// The method slots (METH_FASTCALL | METH_KEYWORDS).
PyObject* scheduler_pause_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* scheduler_resume_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
PyObject* scheduler_run_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
PyObject* scheduler_reschedule_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);

}  // namespace tickloom::py
