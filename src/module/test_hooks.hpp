// Functions for tickloom's own test suite, which holds our zone rules and
// cron search against Python's zoneinfo at instants of its choosing. The
// module carries them under names with a leading underscore, outside
// __all__ and the stubs; they are no part of the published surface.
#pragma once

#include <Python.h>

namespace tickloom::py {

// _zone_offset(tz, utc_secs) -> int: the UTC offset, in seconds, that the
// zone (as cron(tz=...) takes it; None for local time) puts in force at the
// instant. Raises as cron() does for a bad zone.
PyObject* zone_offset_for_tests(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// _next_fire(expression, tz, utc_secs) -> int | None: the Unix seconds of
// the expression's next fire time strictly after the instant, in the zone,
// as a cron job registered then would get it; None when there is none.
PyObject* next_fire_for_tests(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// _hold_registry_lock(scheduler, seconds) -> None: holds the scheduler's
// registry lock for that long on the calling thread, with the interpreter
// lock given up, so that its loop makes no pass meanwhile: a wedged loop,
// as stats() and a health check must show it.
PyObject* hold_registry_lock_for_tests(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// _add_suspended_time(seconds) -> None: from now on the clock that counts
// suspended time reads that much further ahead of the monotonic clock, as
// if the machine had just slept that long (process-wide, for every
// scheduler): a laptop's sleep across a due time, without the sleep.
PyObject* add_suspended_time_for_tests_slot(PyObject* module, PyObject* seconds);

}  // namespace tickloom::py
