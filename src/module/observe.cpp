// Python.h comes first: it sets feature macros the system headers read.
#include "module/observe.hpp"

#include <Python.h>

#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.hpp"
#include "module/errors.hpp"
#include "module/lifecycle.hpp"
#include "module/object_state.hpp"
#include "module/py_ref.hpp"
#include "module/scheduler_object.hpp"

namespace tickloom::py {
namespace {

constexpr std::array<const char*, kEventKinds> kEventNames = {
    "started", "succeeded", "failed", "retrying", "timed_out", "coalesced", "missed"};
constexpr std::uint32_t kAllEvents = (std::uint32_t{1} << kEventKinds) - 1;

// The event names, interned once and kept for the process's life; null
// entries until the first event or add_listener() makes them.
PyObject* event_name(EventKind kind) {
  static std::array<PyObject*, kEventKinds> names = {};
  PyObject*& name = names[static_cast<std::size_t>(kind)];
  if (!name) name = PyUnicode_InternFromString(kEventNames[static_cast<std::size_t>(kind)]);
  return name;
}

// ---- the Event class ------------------------------------------------------

// An event as Python sees it: read-only attributes made on access from the
// plain values here, so delivering an event to a listener that looks at one
// field costs one small allocation. NaN stands for None in the optional
// times.
struct EventObject {
  PyObject ob_base;
  JobRegistry::EntryRef job;  // constructed in place
  PyObject* error;            // owned; null for None
  double scheduled_at;
  double started_at;
  double lateness;
  double duration;
  std::uint32_t attempt;
  EventKind kind;
};

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

EventObject& as_event(PyObject* self) { return *reinterpret_cast<EventObject*>(self); }

PyRef optional_secs(double value) {
  return std::isnan(value) ? new_none() : PyRef::steal(PyFloat_FromDouble(value));
}

PyRef text(const std::string& s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Getters: METH-free slots of the class's getset table. A Python-made
// instance cannot exist (the class forbids instantiation), so `job` is set.
PyObject* get_event(PyObject* self, void*) {
  PyObject* name = event_name(as_event(self).kind);
  Py_XINCREF(name);
  return name;
}
PyObject* get_job_id(PyObject* self, void*) {
  return guard_slot([&] { return text(JobRegistry::id_of(as_event(self).job)); });
}
PyObject* get_name(PyObject* self, void*) {
  return guard_slot([&] { return text(JobRegistry::name_of(as_event(self).job)); });
}
PyObject* get_attempt(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(as_event(self).attempt);
}
PyObject* get_scheduled_at(PyObject* self, void*) {
  return PyFloat_FromDouble(as_event(self).scheduled_at);
}
PyObject* get_started_at(PyObject* self, void*) {
  return optional_secs(as_event(self).started_at).release();
}
PyObject* get_lateness(PyObject* self, void*) {
  return optional_secs(as_event(self).lateness).release();
}
PyObject* get_duration(PyObject* self, void*) {
  return optional_secs(as_event(self).duration).release();
}
PyObject* get_error(PyObject* self, void*) {
  PyObject* error = as_event(self).error ? as_event(self).error : Py_None;
  Py_INCREF(error);
  return error;
}

PyGetSetDef event_getset[] = {
    {"event", get_event, nullptr,
     "What happened: 'started', 'succeeded', 'failed', 'retrying', 'timed_out' or 'coalesced'. "
     "Or 'missed': a firing later than its job's misfire_grace, which did not run.",
     nullptr},
    {"job_id", get_job_id, nullptr, "The job's id.", nullptr},
    {"name", get_name, nullptr, "The job's name.", nullptr},
    {"attempt", get_attempt, nullptr,
     "The attempt the event is about, from 1; 0 for a coalesced firing. 0 for a missed firing "
     "too.",
     nullptr},
    {"scheduled_at", get_scheduled_at, nullptr, "When the firing was due, in Unix seconds.",
     nullptr},
    {"started_at", get_started_at, nullptr,
     "When the attempt started, in Unix seconds; None for a coalesced firing. None for a missed "
     "firing too.",
     nullptr},
    {"lateness", get_lateness, nullptr,
     "Seconds from scheduled_at to the start of the run's first attempt; None for a coalesced "
     "firing. For a missed firing, how late it was when the miss was delivered, time the machine "
     "slept included.",
     nullptr},
    {"duration", get_duration, nullptr,
     "Seconds the attempt ran, for 'succeeded', 'failed', 'retrying' and 'timed_out'; None "
     "otherwise.",
     nullptr},
    {"error", get_error, nullptr,
     "The exception the attempt raised, for 'failed' and 'retrying'; None otherwise.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* event_repr(PyObject* self) {
  return guard_slot([&]() -> PyRef {
    const EventObject& e = as_event(self);
    PyRef id = text(JobRegistry::id_of(e.job));
    PyRef name = text(JobRegistry::name_of(e.job));
    if (!id || !name) return {};
    return PyRef::steal(PyUnicode_FromFormat(
        "tickloom.Event(event=%R, job_id=%R, name=%R, attempt=%lu)", event_name(e.kind), id.get(),
        name.get(), static_cast<unsigned long>(e.attempt)));
  });
}

int event_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  Py_VISIT(as_event(self).error);
  return 0;
}

int event_clear(PyObject* self) {
  PyObject* error = std::exchange(as_event(self).error, nullptr);
  Py_XDECREF(error);
  return 0;
}

void event_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  guard_slot([&] {
    event_clear(self);
    // The entry may be the job's last holder; its callable goes with the
    // interpreter lock held.
    as_event(self).job.~shared_ptr();
  });
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyType_Slot event_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "What a listener of `Scheduler.add_listener()` receives: one event of a job's "
                    "run, with read-only attributes event, job_id, name, attempt, scheduled_at, "
                    "started_at, lateness, duration and error.")},
    {Py_tp_getset, event_getset},
    {Py_tp_repr, reinterpret_cast<void*>(event_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(event_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(event_clear)},
    {0, nullptr},
};

PyType_Spec event_spec = {
    "tickloom.Event",
    sizeof(EventObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    event_slots,
};

double secs_or_none(const std::optional<double>& value) { return value ? *value : kNone; }

// A new Event for `e`; null with an exception set.
PyRef make_event(const RunEvent& e) {
  PyObject* cls = event_class();
  if (!cls) return {};
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyRef self = PyRef::steal(alloc(type, 0));
  if (!self) return {};
  EventObject& object = as_event(self.get());
  ::new (static_cast<void*>(&object.job)) JobRegistry::EntryRef(e.job);
  object.kind = e.kind;
  object.attempt = e.attempt;
  object.scheduled_at = e.scheduled_at;
  object.started_at = secs_or_none(e.started_at);
  object.lateness = secs_or_none(e.lateness);
  object.duration = secs_or_none(e.duration);
  object.error = nullptr;
  if (e.failure && e.failure->cause) {
    object.error = static_cast<const PyRef*>(e.failure->cause.get())->get();
    Py_XINCREF(object.error);
  }
  return self;
}

// ---- the listener list ----------------------------------------------------

struct Listener {
  PyRef callback;
  std::uint32_t wanted;
};

// A scheduler's listeners. The list is changed and read only by threads that
// hold the interpreter lock (the methods, the collector, the workers' turns),
// so a fork, which the interpreter lock's holder makes, never finds its lock
// taken. Callbacks are called, and released, with the lock dropped.
class PyListeners final : public EventSink {
 public:
  explicit PyListeners(Observation& observation) : observation_(observation) {}

  void add(PyRef callback, std::uint32_t wanted) {
    MutexLock lock(mutex_);
    listeners_.push_back({std::move(callback), wanted});
    publish_wanted();
  }

  // Takes out the first listener that is `callback`, or else the first whose
  // callback equals it; None when there is none. Comparing may run Python,
  // so it runs on copies, with the lock dropped.
  std::optional<PyRef> remove(PyObject* callback, bool& failed) {
    failed = false;
    std::vector<PyRef> candidates;
    {
      MutexLock lock(mutex_);
      for (const Listener& l : listeners_) {
        if (l.callback.get() == callback) return take_locked(callback);
        candidates.push_back(PyRef::new_ref(l.callback.get()));
      }
    }
    for (const PyRef& candidate : candidates) {
      const int equal = PyObject_RichCompareBool(candidate.get(), callback, Py_EQ);
      if (equal < 0) {
        failed = true;
        return std::nullopt;
      }
      if (equal) {
        MutexLock lock(mutex_);
        if (std::optional<PyRef> taken = take_locked(candidate.get())) return taken;
      }
    }
    return std::nullopt;
  }

  // Every listener taken out; released by the caller once the lock is gone.
  std::vector<Listener> take_all() {
    MutexLock lock(mutex_);
    std::vector<Listener> all = std::move(listeners_);
    listeners_.clear();
    publish_wanted();
    return all;
  }

  int visit(visitproc visit, void* arg) const {
    MutexLock lock(mutex_);
    for (const Listener& l : listeners_) Py_VISIT(l.callback.get());
    return 0;
  }

  void deliver(const RunEvent& e) override {
    // A worker whose turn could not take the interpreter lock (the
    // interpreter is exiting) delivers nothing.
    if (lifecycle::exiting() || !holds_interpreter_lock()) return;
    const std::uint32_t bit = event_bit(e.kind);
    // Reused by every event this thread delivers; a listener that somehow
    // delivers on the same thread again gets a buffer of its own.
    thread_local std::vector<PyRef> spare;
    std::vector<PyRef> targets = std::move(spare);
    targets.clear();
    {
      MutexLock lock(mutex_);
      for (const Listener& l : listeners_) {
        if (l.wanted & bit) targets.push_back(PyRef::new_ref(l.callback.get()));
      }
    }
    if (!targets.empty()) {
      PyRef event = make_event(e);
      if (!event) {
        PyErr_WriteUnraisable(nullptr);
        observation_.count_listener_error();
      }
      for (const PyRef& target : targets) {
        if (!event) break;
        PyRef result =
            PyRef::steal(PyObject_CallFunctionObjArgs(target.get(), event.get(), nullptr));
        if (!result) {
          PyErr_WriteUnraisable(target.get());
          observation_.count_listener_error();
        }
      }
    }
    targets.clear();
    spare = std::move(targets);
  }

 private:
  std::optional<PyRef> take_locked(PyObject* callback) REQUIRES(mutex_) {
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if (it->callback.get() != callback) continue;
      PyRef taken = std::move(it->callback);
      listeners_.erase(it);
      publish_wanted();
      return taken;
    }
    return std::nullopt;
  }

  void publish_wanted() REQUIRES(mutex_) {
    std::uint32_t wanted = 0;
    for (const Listener& l : listeners_) wanted |= l.wanted;
    observation_.set_wanted(wanted);
  }

  Observation& observation_;  // owns this sink
  mutable Mutex mutex_;       // LockRank::Leaf
  std::vector<Listener> listeners_ GUARDED_BY(mutex_);
};

PyListeners& listeners_of(const Observation& observation) {
  return *static_cast<PyListeners*>(observation.sink());
}

// The mask of the event names in `events` (None: all); nullopt with an
// exception set.
std::optional<std::uint32_t> parse_events(PyObject* events) {
  if (!events || events == Py_None) return kAllEvents;
  if (PyUnicode_Check(events)) {
    PyErr_SetString(PyExc_TypeError,
                    "events must be a collection of event names, not a single str");
    return std::nullopt;
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(events));
  if (!iterator) return std::nullopt;
  std::uint32_t mask = 0;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(item.get())) {
      raise_type_mismatch(item.get(), "str");
      return std::nullopt;
    }
    bool known = false;
    for (std::size_t i = 0; i < kEventKinds; ++i) {
      if (PyUnicode_CompareWithASCIIString(item.get(), kEventNames[i]) == 0) {
        mask |= std::uint32_t{1} << i;
        known = true;
      }
    }
    if (!known) {
      PyErr_Format(PyExc_ValueError,
                   "unknown event %R; the events are 'started', 'succeeded', 'failed', "
                   "'retrying', 'timed_out', 'coalesced' and 'missed'",
                   item.get());
      return std::nullopt;
    }
  }
  if (PyErr_Occurred()) return std::nullopt;
  return mask;
}

// ---- stats() --------------------------------------------------------------

PyRef count(std::uint64_t n) { return PyRef::steal(PyLong_FromUnsignedLongLong(n)); }
PyRef secs(double s) { return PyRef::steal(PyFloat_FromDouble(s)); }

}  // namespace

void attach_listeners(Observation& observation) {
  observation.set_sink(std::make_shared<PyListeners>(observation));
}

int visit_listeners(const Observation& observation, visitproc visit, void* arg) {
  return observation.sink() ? listeners_of(observation).visit(visit, arg) : 0;
}

void clear_listeners(Observation& observation) {
  if (observation.sink()) {
    std::vector<Listener> dropped = listeners_of(observation).take_all();
  }
}

PyObject* event_class() {
  static PyObject* cls = nullptr;
  if (!cls) cls = PyType_FromSpec(&event_spec);
  return cls;
}

PyObject* scheduler_add_listener(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guard_slot([&]() -> PyRef {
    auto bound = bind_fastcall(kAddListenerSignature, args, nargs, kwnames);
    if (!bound) return {};
    PyObject* callback = (*bound)[kListener];
    if (!PyCallable_Check(callback)) {
      PyErr_Format(PyExc_TypeError, "listener must be callable, not %R", callback);
      return {};
    }
    const std::optional<std::uint32_t> wanted = parse_events((*bound)[kListenerEvents]);
    if (!wanted) return {};
    if (!event_class()) return {};
    listeners_of(*state_of<SchedulerState>(self).core.observation)
        .add(PyRef::new_ref(callback), *wanted);
    return new_none();
  });
}

PyObject* scheduler_remove_listener(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guard_slot([&]() -> PyRef {
    auto bound = bind_fastcall(kRemoveListenerSignature, args, nargs, kwnames);
    if (!bound) return {};
    bool failed = false;
    std::optional<PyRef> removed = listeners_of(*state_of<SchedulerState>(self).core.observation)
                                       .remove((*bound)[kListener], failed);
    if (failed) return {};
    if (!removed) {
      PyErr_SetString(PyExc_ValueError,
                      "Scheduler.remove_listener(callback): callback is not a listener");
      return {};
    }
    return new_none();
  });
}

PyObject* scheduler_stats(PyObject* self, PyObject*) {
  return guard_slot([&]() -> PyRef {
    const SchedulerCore& core = state_of<SchedulerState>(self).core;
    // Everything is read before any object is made: no lock is taken, and
    // the figures are as close to one instant as atomics allow.
    const Observation::Snapshot s = core.observation->snapshot();
    const bool running = core.loop_running();
    const std::size_t jobs = core.registry->size_without_lock();
    const MonotonicTime now = core.registry->clock().read().mono;
    PyRef since_pass =
        s.last_pass ? secs(now.saturating_since(*s.last_pass).as_secs_f64()) : new_none();
    const bool have_runs = s.recent.runs > 0;
    const auto percentile = [&](double value) { return have_runs ? secs(value) : new_none(); };
    const std::pair<const char*, PyRef> items[] = {
        {"loop_running", PyRef::steal(PyBool_FromLong(running))},
        {"seconds_since_pass", std::move(since_pass)},
        {"passes", count(s.passes)},
        {"workers", count(s.workers)},
        {"busy_workers", count(s.busy)},
        {"queued", count(s.queued)},
        {"jobs", count(jobs)},
        {"runs", count(s.runs)},
        {"errors", count(s.errors)},
        {"timeouts", count(s.timeouts)},
        {"coalesced", count(s.coalesced)},
        {"listener_errors", count(s.listener_errors)},
        {"events_dropped", count(s.dropped_events)},
        {"window", count(s.recent.runs)},
        {"lateness_p50", percentile(s.recent.lateness_p50)},
        {"lateness_p99", percentile(s.recent.lateness_p99)},
        {"duration_p50", percentile(s.recent.duration_p50)},
        {"duration_p99", percentile(s.recent.duration_p99)},
        {"missed", count(s.missed)},
    };
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return {};
    for (const auto& [key, value] : items) {
      if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return {};
    }
    return dict;
  });
}

}  // namespace tickloom::py
