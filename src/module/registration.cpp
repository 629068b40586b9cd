// Scheduler.every() and Scheduler.cron(): bind, convert, parse, validate,
// then register now (with a callback) or return a JobDecorator (without).
// Python.h comes first: it sets feature macros the system headers read.
#include "module/registration.hpp"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "cron/cron.hpp"
#include "module/binder.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/job_decorator.hpp"
#include "module/job_entry.hpp"
#include "module/object_state.hpp"
#include "module/scheduler_object.hpp"
#include "module/zone_argument.hpp"
#include "schedule/interval.hpp"

namespace tickloom::py {
namespace {

using Kind = ScheduleKind;

// Seconds to a duration; values of 2^64 s or more have no duration and are
// rejected with the option's own error.
bool to_duration(double seconds, ErrorKind kind, Duration& out) {
  auto duration = duration_from_secs_f64(seconds == 0.0 ? 0.0 : seconds);
  if (!duration) {
    raise_scheduler_error({kind, {}});
    return false;
  }
  out = *duration;
  return true;
}

// The schedule from its text, or None with the ValueError set.
std::optional<Schedule> parse_schedule(Kind kind, const std::string& text) {
  if (kind == Kind::Cron) {
    auto parsed = parse_cron(text);
    if (!parsed.ok()) {
      raise_scheduler_error(parsed.error());
      return std::nullopt;
    }
    return Schedule(CronSchedule{std::move(parsed).value()});
  }
  auto parsed = parse_interval(text);
  if (!parsed.ok()) {
    raise_scheduler_error(parsed.error());
    return std::nullopt;
  }
  return Schedule(std::move(parsed).value());
}

PyRef register_call(PyObject* self, Kind kind, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  // every() binds the parameters both share; cron() also its zone.
  Bound<kCronParameterCount> bound{};
  if (kind == Kind::Every) {
    auto every = bind_fastcall(kEverySignature, args, nargs, kwnames);
    if (!every) return {};
    std::copy(every->begin(), every->end(), bound.begin());
  } else {
    auto cron = bind_fastcall(kCronSignature, args, nargs, kwnames);
    if (!cron) return {};
    bound = *cron;
  }
  auto given = [&](std::size_t p) { return bound[p]; };
  const auto& signature = kCronSignature;  // every()'s names but the first
  auto name = [&](std::size_t p) {
    return kind == Kind::Every && p == kScheduleText ? kEverySignature.name(p) : signature.name(p);
  };
  SchedulerState& state = state_of<SchedulerState>(self);

  // Every argument is converted before anything is parsed or checked, so a
  // wrong type is reported ahead of a wrong value.
  std::string text;
  if (!convert_text(given(kScheduleText), name(kScheduleText), text)) return {};
  PyObject* callback = given(kCallback) == Py_None ? nullptr : given(kCallback);
  JobOptions options;
  std::optional<double> retry_backoff;
  std::optional<double> timeout;
  if (given(kMaxRetries) &&
      !convert_u32(given(kMaxRetries), signature.name(kMaxRetries), options.max_retries)) {
    return {};
  }
  if (given(kRetryBackoff)) {
    double value = 0;
    if (!convert_f64(given(kRetryBackoff), signature.name(kRetryBackoff), value)) return {};
    retry_backoff = value;
  }
  if (given(kTimeout) && given(kTimeout) != Py_None) {
    double value = 0;
    if (!convert_f64(given(kTimeout), signature.name(kTimeout), value)) return {};
    timeout = value;
  }
  if (given(kMaxInstances) &&
      !convert_u32(given(kMaxInstances), signature.name(kMaxInstances), options.max_instances)) {
    return {};
  }
  std::optional<std::string> zone_name;
  if (given(kTimeZone) && !convert_zone_name(given(kTimeZone), name(kTimeZone), zone_name)) {
    return {};
  }

  std::optional<Schedule> schedule = schedule_from_text(kind, text, zone_name, state.default_zone);
  if (!schedule) return {};
  // Read here, so that a schedule the clock cannot hold is reported before
  // the options are; a decorator reads it anew when it registers the job.
  std::optional<DueTime> first = first_due_or_raise(*state.core.registry, *schedule, text);
  if (!first) return {};

  if (retry_backoff && (!(*retry_backoff >= 0.0) || std::isinf(*retry_backoff))) {
    raise_scheduler_error({ErrorKind::InvalidRetryBackoff, {}});
    return {};
  }
  if (timeout && (!(*timeout > 0.0) || std::isinf(*timeout))) {
    raise_scheduler_error({ErrorKind::InvalidTimeout, {}});
    return {};
  }
  if (options.max_instances == 0) {
    raise_scheduler_error({ErrorKind::InvalidMaxInstances, {}});
    return {};
  }
  if (retry_backoff &&
      !to_duration(*retry_backoff, ErrorKind::InvalidRetryBackoff, options.retry_backoff)) {
    return {};
  }
  if (timeout) {
    Duration value;
    if (!to_duration(*timeout, ErrorKind::InvalidTimeout, value)) return {};
    options.timeout = value;
  }

  if (!callback) {
    return new_decorator(DecoratorState{std::move(*schedule), options, state.core.registry,
                                        std::move(text), PyRef::new_ref(self)});
  }
  const std::string id = add_job(*state.core.registry, *schedule, options, callback, *first);
  return PyRef::steal(PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size())));
}

}  // namespace

std::optional<Schedule> schedule_from_text(ScheduleKind kind, const std::string& text,
                                           const std::optional<std::string>& zone_name,
                                           const NamedZone* default_zone) {
  std::optional<Schedule> schedule = parse_schedule(kind, text);
  if (!schedule) return std::nullopt;
  if (auto* cron = std::get_if<CronSchedule>(&*schedule)) {
    cron->zone = default_zone;
    if (zone_name && !look_up_zone(*zone_name, cron->zone)) return std::nullopt;
  }
  return schedule;
}

PyObject* scheduler_every(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guard_slot([&] { return register_call(self, Kind::Every, args, nargs, kwnames); });
}

PyObject* scheduler_cron(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard_slot([&] { return register_call(self, Kind::Cron, args, nargs, kwnames); });
}

}  // namespace tickloom::py
