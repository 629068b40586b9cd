// pause_job(), resume_job(), run_job() and reschedule_job(). Each takes the
// registry lock once, for the change itself, and raises only after it is
// released; none runs interpreter code under a lock of ours.
// Python.h comes first: it sets feature macros the system headers read.
#include "module/job_control.hpp"

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "module/binder.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/job_entry.hpp"
#include "module/object_state.hpp"
#include "module/registration.hpp"
#include "module/scheduler_object.hpp"
#include "module/zone_argument.hpp"

namespace tickloom::py {
namespace {

// The job id of a call that takes nothing else, or None with the binding's
// TypeError set.
std::optional<std::string> bound_job_id(const Signature<1>& signature, PyObject* const* args,
                                        Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_fastcall(signature, args, nargs, kwnames);
  if (!bound) return std::nullopt;
  std::string id;
  if (!convert_text((*bound)[0], signature.name(0), id)) return std::nullopt;
  return id;
}

// Binds the id, applies `control` to the registry and returns None; raises
// the KeyError of remove_job() when no job has the id.
template <typename Control>
PyRef control_job(PyObject* self, const Signature<1>& signature, PyObject* const* args,
                  Py_ssize_t nargs, PyObject* kwnames, Control control) {
  std::optional<std::string> id = bound_job_id(signature, args, nargs, kwnames);
  if (!id) return {};
  SchedulerState& state = state_of<SchedulerState>(self);
  if (!control(state.core, std::string_view(*id))) {
    raise_scheduler_error({ErrorKind::JobNotFound, std::move(*id)});
    return {};
  }
  return new_none();
}

PyRef reschedule_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto& signature = kRescheduleSignature;
  auto bound = bind_fastcall(signature, args, nargs, kwnames);
  if (!bound) return {};
  auto given = [&](std::size_t p) {
    PyObject* value = (*bound)[p];
    return value == Py_None ? nullptr : value;
  };
  // Which schedule first, then the types, then the values, as a
  // registration checks them.
  if (!given(kNewEvery) == !given(kNewCron)) {
    raise_scheduler_error({ErrorKind::RescheduleNeedsOneSchedule, {}});
    return {};
  }
  const ScheduleKind kind = given(kNewCron) ? ScheduleKind::Cron : ScheduleKind::Every;
  if (kind == ScheduleKind::Every && given(kNewZone)) {
    raise_scheduler_error({ErrorKind::RescheduleZoneWithoutCron, {}});
    return {};
  }
  std::string id;
  if (!convert_text((*bound)[kRescheduledJob], signature.name(kRescheduledJob), id)) return {};
  const std::size_t text_parameter = kind == ScheduleKind::Cron ? kNewCron : kNewEvery;
  std::string text;
  if (!convert_text(given(text_parameter), signature.name(text_parameter), text)) return {};
  std::optional<std::string> zone_name;
  if (given(kNewZone) && !convert_zone_name(given(kNewZone), signature.name(kNewZone), zone_name)) {
    return {};
  }

  SchedulerState& state = state_of<SchedulerState>(self);
  std::optional<Schedule> schedule = schedule_from_text(kind, text, zone_name, state.default_zone);
  if (!schedule) return {};
  JobRegistry& registry = *state.core.registry;
  // The job's start, end, run limit and jitter stay; the new schedule must
  // suit its jitter as a registration's would.
  const std::optional<JobControls> controls = registry.controls_of(id);
  if (!controls) {
    raise_scheduler_error({ErrorKind::JobNotFound, std::move(id)});
    return {};
  }
  if (!jitter_fits_or_raise(*schedule, *controls)) return {};
  std::optional<NextDue> next = first_due_or_raise(registry, *schedule, *controls, text);
  if (!next) return {};
  if (!registry.reschedule(id, std::move(*schedule), *next)) {
    raise_scheduler_error({ErrorKind::JobNotFound, std::move(id)});
    return {};
  }
  // A sleeping loop takes the new due time into account at once.
  state.core.stop->wake();
  return new_none();
}

}  // namespace

PyObject* scheduler_pause_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guard_slot([&] {
    return control_job(
        self, kPauseSignature, args, nargs, kwnames,
        [](SchedulerCore& core, std::string_view id) { return core.registry->pause(id); });
  });
}

PyObject* scheduler_resume_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guard_slot([&] {
    return control_job(self, kResumeSignature, args, nargs, kwnames,
                       [](SchedulerCore& core, std::string_view id) {
                         // A loop asleep past the new due time learns of it at
                         // its next pass, at most 200 ms later; waking it now
                         // keeps a due time that soon on time.
                         if (!core.registry->resume(id)) return false;
                         core.stop->wake();
                         return true;
                       });
  });
}

PyObject* scheduler_run_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guard_slot([&] {
    return control_job(self, kRunSignature, args, nargs, kwnames,
                       [](SchedulerCore& core, std::string_view id) {
                         // The request is left under the registry lock and the
                         // loop woken after it is released: the two locks are
                         // never held together.
                         if (!core.registry->request_run(id)) return false;
                         core.stop->wake();
                         return true;
                       });
  });
}

PyObject* scheduler_reschedule_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guard_slot([&] { return reschedule_call(self, args, nargs, kwnames); });
}

}  // namespace tickloom::py
