// Watching a scheduler from Python: the listeners and their events
// (Scheduler.add_listener(), remove_listener(), the Event class) and the
// health snapshot (Scheduler.stats()).
#pragma once

#include <Python.h>

#include <memory>

#include "executor/observation.hpp"
#include "module/binder.hpp"

namespace tickloom::py {

// Makes a scheduler's listener list and hands it to `observation` as its
// event sink. Called once by the Scheduler's constructor.
void attach_listeners(Observation& observation);

// The collector's view of the listeners of a scheduler's observation: its
// references to them (visit) and dropping them all (clear). Require the
// interpreter lock.
int visit_listeners(const Observation& observation, visitproc visit, void* arg);
void clear_listeners(Observation& observation);

// The Event class, created on first use and kept for the process's life. A
// borrowed reference, or NULL with an exception set.
PyObject* event_class();

enum AddListenerParameter : std::size_t { kListener, kListenerEvents };
inline constexpr Signature<2> kAddListenerSignature{"Scheduler.add_listener()",
                                                    {{{"callback"}, {"events", "None"}}}};
static_assert(kAddListenerSignature.well_formed());
inline constexpr Signature<1> kRemoveListenerSignature{"Scheduler.remove_listener()",
                                                       {{{"callback"}}}};
static_assert(kRemoveListenerSignature.well_formed());

// METH_FASTCALL | METH_KEYWORDS.
PyObject* scheduler_add_listener(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* scheduler_remove_listener(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
// METH_NOARGS.
PyObject* scheduler_stats(PyObject* self, PyObject* unused);

}  // namespace tickloom::py
