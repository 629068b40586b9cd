// Scheduler.every() and Scheduler.cron(): bind, convert, parse, validate,
// then register now (with a callback) or return a JobDecorator (without).
// Python.h comes first: it sets feature macros the system headers read.
#include "module/registration.hpp"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "cron/cron.hpp"
#include "module/binder.hpp"
#include "module/convert.hpp"
#include "module/datetime_argument.hpp"
#include "module/errors.hpp"
#include "module/job_decorator.hpp"
#include "module/job_entry.hpp"
#include "module/object_state.hpp"
#include "module/scheduler_object.hpp"
#include "module/zone_argument.hpp"
#include "schedule/controls.hpp"
#include "schedule/interval.hpp"
#include "time/zone.hpp"

namespace tickloom::py {
namespace {

enum class Kind { Every, Cron, At };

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

// The arguments of the method, in the one index space of registration.hpp:
// every() binds without the zone's slot, at() without the controls'.
std::optional<Bound<kAllParameterCount>> bind_register(Kind kind, PyObject* const* args,
                                                       Py_ssize_t nargs, PyObject* kwnames) {
  Bound<kAllParameterCount> bound{};
  if (kind == Kind::Every) {
    auto every = bind_fastcall(kEverySignature, args, nargs, kwnames);
    if (!every) return std::nullopt;
    for (std::size_t i = 0; i < kEveryParameterCount; ++i) {
      bound[i < kTimeZone ? i : i + 1] = (*every)[i];
    }
  } else if (kind == Kind::At) {
    auto at = bind_fastcall(kAtSignature, args, nargs, kwnames);
    if (!at) return std::nullopt;
    std::copy(at->begin(), at->begin() + kTimeZone + 1, bound.begin());
    bound[kMisfireGrace] = (*at)[kTimeZone + 1];
  } else {
    auto cron = bind_fastcall(kCronSignature, args, nargs, kwnames);
    if (!cron) return std::nullopt;
    bound = *cron;
  }
  return bound;
}

const char* parameter_name(Kind kind, std::size_t p) {
  if (p == kScheduleText) {
    if (kind == Kind::Every) return kEverySignature.name(p);
    if (kind == Kind::At) return kAtSignature.name(p);
  }
  return kCronSignature.name(p);
}

// max_runs: a positive int. The sign is checked here, so that 0 and -1 get
// the same ValueError rather than an OverflowError for the negative one.
bool convert_max_runs(PyObject* value, const char* name, std::optional<std::uint64_t>& out,
                      bool& positive) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    add_parameter_note(name);
    return false;
  }
  PyRef zero = PyRef::steal(PyLong_FromLong(0));
  if (!zero) return false;
  const int above = PyObject_RichCompareBool(index.get(), zero.get(), Py_GT);
  if (above < 0) return false;
  positive = above == 1;
  if (!positive) return true;
  std::uint64_t runs = 0;
  if (!convert_u64(index.get(), name, runs)) return false;
  out = runs;
  return true;
}

// jitter, misfire_grace: seconds as a number, or an interval text as every()
// takes.
// `seconds` is left None for a text, which goes to `text` instead.
bool convert_jitter(PyObject* value, const char* name, std::optional<double>& seconds,
                    std::optional<std::string>& text) {
  if (PyUnicode_Check(value)) {
    std::string given;
    if (!convert_text(value, name, given)) return false;
    text = std::move(given);
    return true;
  }
  double number = 0;
  if (!convert_f64(value, name, number)) return false;
  seconds = number;
  return true;
}

// A control given as seconds or an interval text (jitter, misfire_grace):
// into `controlled` when valid; false with `kind`'s ValueError set when not.
bool span_or_raise(const std::optional<double>& seconds, const std::optional<std::string>& text,
                   ErrorKind kind, std::optional<Duration>& controlled) {
  if (text) {
    auto parsed = parse_interval(*text);
    if (!parsed.ok()) {
      raise_scheduler_error({kind, {}});
      return false;
    }
    controlled = Duration::from_secs(parsed.value().interval_secs);
  } else if (seconds) {
    if (!(*seconds >= 0.0) || std::isinf(*seconds)) {
      raise_scheduler_error({kind, {}});
      return false;
    }
    Duration value;
    if (!to_duration(*seconds, kind, value)) return false;
    controlled = value;
  }
  return true;
}

// The zone whose wall clock a naive datetime is read on, and its name for
// messages.
struct NaiveZone {
  const ZoneRules* rules;
  std::string_view name;  // a zone's name lives as long as the zone: for ever
};

NaiveZone naive_zone(const NamedZone* zone) {
  if (zone) return {&zone->rules, zone->name};
  return {&system_zone(), "local time"};
}

PyRef register_call(PyObject* self, Kind kind, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  auto bound_or_none = bind_register(kind, args, nargs, kwnames);
  if (!bound_or_none) return {};
  const Bound<kAllParameterCount>& bound = *bound_or_none;
  auto given = [&](std::size_t p) { return bound[p]; };
  auto name = [&](std::size_t p) { return parameter_name(kind, p); };
  const auto& signature = kCronSignature;  // the names of the shared parameters
  SchedulerState& state = state_of<SchedulerState>(self);

  // Every argument is converted before anything is parsed or checked, so a
  // wrong type is reported ahead of a wrong value.
  std::string text;
  DateTimeArgument when;
  if (kind == Kind::At) {
    if (!convert_datetime(given(kScheduleText), name(kScheduleText), when)) return {};
    text = when.text;
  } else if (!convert_text(given(kScheduleText), name(kScheduleText), text)) {
    return {};
  }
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
  std::optional<DateTimeArgument> start_given;
  std::optional<DateTimeArgument> end_given;
  for (const std::size_t p : {kStart, kEnd}) {
    if (!given(p) || given(p) == Py_None) continue;
    auto& out = p == kStart ? start_given : end_given;
    out.emplace();
    if (!convert_datetime(given(p), name(p), *out)) return {};
  }
  std::optional<std::uint64_t> max_runs;
  bool max_runs_positive = true;
  if (given(kMaxRuns) && given(kMaxRuns) != Py_None &&
      !convert_max_runs(given(kMaxRuns), name(kMaxRuns), max_runs, max_runs_positive)) {
    return {};
  }
  std::optional<double> jitter_secs;
  std::optional<std::string> jitter_text;
  if (given(kJitter) && given(kJitter) != Py_None &&
      !convert_jitter(given(kJitter), name(kJitter), jitter_secs, jitter_text)) {
    return {};
  }
  std::optional<double> grace_secs;
  std::optional<std::string> grace_text;
  if (given(kMisfireGrace) && given(kMisfireGrace) != Py_None &&
      !convert_jitter(given(kMisfireGrace), name(kMisfireGrace), grace_secs, grace_text)) {
    return {};
  }

  // The expression before the zone, as always; the zone before the
  // datetimes, which are read in it.
  std::optional<Schedule> schedule;
  if (kind != Kind::At) {
    schedule = parse_schedule(kind, text);
    if (!schedule) return {};
  }
  // The job's zone: its own, else the scheduler's, else local time. Cron
  // jobs match their expression in it; naive datetimes are read in it.
  const NamedZone* zone = state.default_zone;
  if (zone_name && !look_up_zone(*zone_name, zone)) return {};
  const NaiveZone naive = naive_zone(zone);
  if (kind == Kind::At) {
    WallTime at;
    if (!resolve_datetime(when, name(kScheduleText), *naive.rules, naive.name, at)) return {};
    schedule = Schedule(OnceSchedule{at});
  } else if (auto* cron = std::get_if<CronSchedule>(&*schedule)) {
    cron->zone = zone;
  }
  JobControls controls;
  if (start_given) {
    controls.start.emplace();
    if (!resolve_datetime(*start_given, name(kStart), *naive.rules, naive.name, *controls.start)) {
      return {};
    }
  }
  if (end_given) {
    controls.end.emplace();
    if (!resolve_datetime(*end_given, name(kEnd), *naive.rules, naive.name, *controls.end)) {
      return {};
    }
  }
  // Read here, so that a schedule the clock cannot hold is reported before
  // the options are; a decorator reads it anew when it registers the job.
  std::optional<DueTime> first;
  std::optional<NextDue> first_controlled;
  const bool controlled = controls.start || controls.end || max_runs || jitter_secs ||
                          jitter_text || grace_secs || grace_text;
  if (controlled || kind == Kind::At) {
    first_controlled = first_due_or_raise(*state.core.registry, *schedule, controls, text);
    if (!first_controlled) return {};
  } else {
    first = first_due_or_raise(*state.core.registry, *schedule, text);
    if (!first) return {};
  }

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
  if (!max_runs_positive) {
    raise_scheduler_error({ErrorKind::InvalidMaxRuns, {}});
    return {};
  }
  controls.max_runs = max_runs;
  if (controls.start && controls.end && *controls.start > *controls.end) {
    raise_scheduler_error(
        {ErrorKind::InvalidWindow,
         UnixSeconds(controls.start->secs).text() + '\0' + UnixSeconds(controls.end->secs).text()});
    return {};
  }
  if (!span_or_raise(jitter_secs, jitter_text, ErrorKind::InvalidJitter, controls.jitter)) {
    return {};
  }
  if (!jitter_fits_or_raise(*schedule, controls)) return {};
  if (!span_or_raise(grace_secs, grace_text, ErrorKind::InvalidMisfireGrace,
                     controls.misfire_grace)) {
    return {};
  }

  if (!callback) {
    return new_decorator(DecoratorState{std::move(*schedule), options, controls,
                                        state.core.registry, std::move(text),
                                        PyRef::new_ref(self)});
  }
  const std::string id = first ? add_job(*state.core.registry, *schedule, options, callback, *first)
                               : add_job(*state.core.registry, *schedule, options, controls,
                                         callback, *first_controlled);
  return PyRef::steal(PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size())));
}

}  // namespace

std::optional<Schedule> schedule_from_text(ScheduleKind kind, const std::string& text,
                                           const std::optional<std::string>& zone_name,
                                           const NamedZone* default_zone) {
  std::optional<Schedule> schedule =
      parse_schedule(kind == ScheduleKind::Cron ? Kind::Cron : Kind::Every, text);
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

PyObject* scheduler_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_slot([&] { return register_call(self, Kind::At, args, nargs, kwnames); });
}

}  // namespace tickloom::py
