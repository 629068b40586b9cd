// Adding a job's record and callable to a registry, the step that
// Scheduler.every()/cron() and JobDecorator.__call__ share.
// Python.h comes first: it sets feature macros the system headers read.
#include "module/job_entry.hpp"

#include <Python.h>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "module/errors.hpp"
#include "module/py_callback.hpp"

namespace tickloom::py {
namespace {

// Reading __name__ may run Python code, such as a property. A str name is copied with its UTF-8
// size, so embedded NUL characters survive. For example, a lambda gives "<lambda>".
std::string name_of(PyObject* callable) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(callable, "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(text, static_cast<std::size_t>(size));
    }
  }
  // No usable __name__ (missing, raising, not a str, not encodable).
  PyErr_Clear();
  return "job";
}

}  // namespace

std::optional<DueTime> first_due_or_raise(const JobRegistry& registry, const Schedule& schedule,
                                          const std::string& text) {
  std::optional<DueTime> first = registry.first_due(schedule);
  // The registry signals an unrepresentable due time with an empty result. That same empty
  // optional is returned after the ValueError is raised, so callers only test it.
  if (!first) raise_scheduler_error({ErrorKind::InvalidInterval, text});
  return first;
}

std::optional<NextDue> first_due_or_raise(const JobRegistry& registry, const Schedule& schedule,
                                          const JobControls& controls, const std::string& text) {
  std::optional<NextDue> first = registry.first_due(schedule, controls);
  if (!first) raise_scheduler_error({ErrorKind::InvalidInterval, text});
  return first;
}

// A job with no jitter, or a schedule for which jitter_limit gives no limit, always fits.
// Otherwise the jitter must be strictly shorter: with a 10s interval, a jitter of 9s passes and
// 10s raises.
bool jitter_fits_or_raise(const Schedule& schedule, const JobControls& controls) {
  if (!controls.jitter) return true;
  const std::optional<Duration> limit = jitter_limit(schedule);
  if (!limit || *controls.jitter < *limit) return true;
  const bool cron = std::holds_alternative<CronSchedule>(schedule);
  // The error carries three fields in one string, separated by NUL characters: the jitter, the
  // limit, and whether the schedule is cron or interval.
  raise_scheduler_error({ErrorKind::JitterTooLong, duration_text(*controls.jitter) + '\0' +
                                                       duration_text(*limit) + '\0' +
                                                       (cron ? "cron" : "interval")});
  return false;
}

std::string add_job(JobRegistry& registry, const Schedule& schedule, const JobOptions& options,
                    const JobControls& controls, PyObject* callable, const NextDue& first) {
  JobRecord record = new_job_record(name_of(callable), schedule, options, controls);
  // PyRef::new_ref takes a strong reference of its own. The registry's callback therefore keeps
  // the callable alive after the caller's borrowed reference is gone.
  auto callback = std::make_shared<PyCallback>(PyRef::new_ref(callable));
  return registry.add(std::move(record), std::move(callback), first);
}

std::optional<std::string> register_job(JobRegistry& registry, const Schedule& schedule,
                                        const JobOptions& options, const JobControls& controls,
                                        PyObject* callable,
                                        const std::string& schedule_text_as_passed) {
  // Without any controls, the job takes the plain DueTime path and a record built without
  // controls.
  if (!controls.any()) {
    return register_job(registry, schedule, options, callable, schedule_text_as_passed);
  }
  std::optional<NextDue> first =
      first_due_or_raise(registry, schedule, controls, schedule_text_as_passed);
  // The empty optional carries on the exception that first_due_or_raise set.
  if (!first) return std::nullopt;
  return add_job(registry, schedule, options, controls, callable, *first);
}

std::string add_job(JobRegistry& registry, const Schedule& schedule, const JobOptions& options,
                    PyObject* callable, const DueTime& first) {
  JobRecord record = new_job_record(name_of(callable), schedule, options);
  auto callback = std::make_shared<PyCallback>(PyRef::new_ref(callable));
  return registry.add(std::move(record), std::move(callback), first);
}

std::optional<std::string> register_job(JobRegistry& registry, const Schedule& schedule,
                                        const JobOptions& options, PyObject* callable,
                                        const std::string& schedule_text_as_passed) {
  std::optional<DueTime> first = first_due_or_raise(registry, schedule, schedule_text_as_passed);
  // Nothing is added to the registry when the first due time cannot be represented.
  if (!first) return std::nullopt;
  return add_job(registry, schedule, options, callable, *first);
}

}  // namespace tickloom::py
