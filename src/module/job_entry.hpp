// Adding a job to a registry: the step that Scheduler.every()/cron() and
// JobDecorator.__call__ share.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "registry/job_record.hpp"
#include "registry/registry.hpp"
#include "schedule/schedule.hpp"
#include "time/due.hpp"

namespace tickloom::py {

// When a job registered now first comes due, on the registry's clock, or
// None with the ValueError set: a due time that the monotonic clock cannot
// hold would never fire. The error names the schedule as the user wrote it.
// Requires the interpreter lock.
std::optional<DueTime> first_due_or_raise(const JobRegistry& registry, const Schedule& schedule,
                                          const std::string& text);
// The same under a job's controls (start, end): the first due time without
// jitter, or none when the window is already over.
std::optional<NextDue> first_due_or_raise(const JobRegistry& registry, const Schedule& schedule,
                                          const JobControls& controls, const std::string& text);

// Whether the jitter of `controls` is shorter than the schedule's interval,
// or than the shortest gap between its cron fires; false with the ValueError
// set when it is not. Requires the interpreter lock.
bool jitter_fits_or_raise(const Schedule& schedule, const JobControls& controls);

// Names the job after the callable, builds its record and adds it, first
// due at `first`; returns its id. Requires the interpreter lock.
std::string add_job(JobRegistry& registry, const Schedule& schedule, const JobOptions& options,
                    PyObject* callable, const DueTime& first);
// The same for a job with controls, first due at `first` (before its jitter).
std::string add_job(JobRegistry& registry, const Schedule& schedule, const JobOptions& options,
                    const JobControls& controls, PyObject* callable, const NextDue& first);

// Names the job after the callable, builds its record and adds it, first
// due from the registry's clock now. Returns the id, or None with a Python
// exception set (ValueError with `schedule_text_as_passed` for an interval
// whose first due time cannot be represented).
std::optional<std::string> register_job(JobRegistry& registry, const Schedule& schedule,
                                        const JobOptions& options, PyObject* callable,
                                        const std::string& schedule_text_as_passed);
std::optional<std::string> register_job(JobRegistry& registry, const Schedule& schedule,
                                        const JobOptions& options, const JobControls& controls,
                                        PyObject* callable,
                                        const std::string& schedule_text_as_passed);

}  // namespace tickloom::py
