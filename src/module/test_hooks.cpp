// Python.h comes first: it sets feature macros the system headers read.
#include "module/test_hooks.hpp"

#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "cron/cron.hpp"
#include "module/binder.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/object_state.hpp"
#include "module/py_ref.hpp"
#include "module/scheduler_object.hpp"
#include "module/zone_argument.hpp"
#include "time/clock.hpp"

namespace tickloom::py {
namespace {

// Indices into the bound argument array, in the order the signature lists its parameters: here tz
// at 0 and utc_secs at 1.
enum ZoneOffsetParameter : std::size_t { kOffsetZone, kOffsetAt };
constexpr Signature<2> kZoneOffsetSignature{"_zone_offset()", {{{"tz"}, {"utc_secs"}}}};
static_assert(kZoneOffsetSignature.well_formed());

enum NextFireParameter : std::size_t { kExpression, kFireZone, kFireAfter };
constexpr Signature<3> kNextFireSignature{"_next_fire()", {{{"expression"}, {"tz"}, {"utc_secs"}}}};
static_assert(kNextFireSignature.well_formed());

enum HoldParameter : std::size_t { kHoldScheduler, kHoldSeconds };
constexpr Signature<2> kHoldSignature{"_hold_registry_lock()", {{{"scheduler"}, {"seconds"}}}};
static_assert(kHoldSignature.well_formed());

// The zone a `tz` argument names, the system's local zone for None; null
// with an exception set.
const ZoneRules* zone_of(PyObject* value) {
  std::optional<std::string> name;
  if (!convert_zone_name(value, "tz", name)) return nullptr;
  // convert_zone_name() leaves the name empty for None, which means the system's local zone and
  // needs no lookup; any other name goes to look_up_zone(), which may import tzdata.
  if (!name) return &system_zone();
  const NamedZone* zone = nullptr;
  if (!look_up_zone(*name, zone)) return nullptr;
  return &zone->rules;
}

std::optional<std::int64_t> instant_of(PyObject* value) {
  // PyLong_AsLongLong() returns -1 both for a real value and on failure, so PyErr_Occurred() tells
  // an instant of -1 seconds from a non-int or an overflowing int.
  const long long secs = PyLong_AsLongLong(value);
  if (secs == -1 && PyErr_Occurred()) {
    add_parameter_note("utc_secs");
    return std::nullopt;
  }
  return secs;
}

}  // namespace

PyObject* zone_offset_for_tests(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard_slot([&]() -> PyRef {
    auto bound = bind_fastcall(kZoneOffsetSignature, args, nargs, nullptr);
    if (!bound) return {};
    const ZoneRules* zone = zone_of((*bound)[kOffsetZone]);
    if (!zone) return {};
    const auto at = instant_of((*bound)[kOffsetAt]);
    if (!at) return {};
    // offset_at() gives the offset in seconds, e.g. 3600 for an instant where the zone is one hour
    // ahead of UTC.
    return PyRef::steal(PyLong_FromLong(zone->offset_at(*at)));
  });
}

PyObject* next_fire_for_tests(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard_slot([&]() -> PyRef {
    auto bound = bind_fastcall(kNextFireSignature, args, nargs, nullptr);
    if (!bound) return {};
    std::string text;
    if (!convert_text((*bound)[kExpression], "expression", text)) return {};
    // The expression is parsed before tz and utc_secs are converted, so a bad expression raises
    // the scheduler error even when the other arguments are bad too.
    auto cron = parse_cron(text);
    if (!cron.ok()) {
      raise_scheduler_error(cron.error());
      return {};
    }
    const ZoneRules* zone = zone_of((*bound)[kFireZone]);
    if (!zone) return {};
    const auto after = instant_of((*bound)[kFireAfter]);
    if (!after) return {};
    // The search starts from the instant placed in the zone with a zero sub-second part; an empty
    // result means the expression has no later fire time, which comes back as None.
    const auto fire = cron_next_fire_instant(cron.value(), in_zone(*zone, {*after, 0}), *zone);
    if (!fire) return new_none();
    return PyRef::steal(PyLong_FromLongLong(*fire));
  });
}

PyObject* hold_registry_lock_for_tests(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard_slot([&]() -> PyRef {
    auto bound = bind_fastcall(kHoldSignature, args, nargs, nullptr);
    if (!bound) return {};
    PyObject* scheduler = (*bound)[kHoldScheduler];
    PyObject* cls = scheduler_class();
    if (!cls) return {};
    // PyObject_IsInstance() returns -1 with an exception already set, so the type mismatch is
    // raised only when it returned 0.
    if (PyObject_IsInstance(scheduler, cls) != 1) {
      if (!PyErr_Occurred()) raise_type_mismatch(scheduler, "Scheduler");
      return {};
    }
    const double seconds = PyFloat_AsDouble((*bound)[kHoldSeconds]);
    if (seconds == -1.0 && PyErr_Occurred()) return {};
    // An empty span is reported as the ValueError below.
    const std::optional<Duration> span = duration_from_secs_f64(seconds);
    if (!span) {
      PyErr_SetString(PyExc_ValueError, "seconds must be a non-negative number");
      return {};
    }
    // The registry stays alive through the wait even if the scheduler goes.
    const std::shared_ptr<JobRegistry> registry = state_of<SchedulerState>(scheduler).core.registry;
    {
      // The interpreter lock is given up only for the wait, so other Python threads keep running
      // while the registry lock is held; it is taken back when this scope ends, before new_none()
      // creates a Python object.
      GilRelease unlocked;
      registry->hold_lock_for(*span);
    }
    return new_none();
  });
}

// Takes its single argument directly, with no signature to bind, and checks seconds the same way
// as _hold_registry_lock().
PyObject* add_suspended_time_for_tests_slot(PyObject*, PyObject* seconds) {
  return guard_slot([&]() -> PyRef {
    const double value = PyFloat_AsDouble(seconds);
    if (value == -1.0 && PyErr_Occurred()) return {};
    const std::optional<Duration> span = duration_from_secs_f64(value);
    if (!span) {
      PyErr_SetString(PyExc_ValueError, "seconds must be a non-negative number");
      return {};
    }
    add_suspended_time_for_tests(*span);
    return new_none();
  });
}

}  // namespace tickloom::py
