// Adding a job to a registry: the step that Scheduler.every()/cron() and
// JobDecorator.__call__ share.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "registry/job_record.hpp"
#include "registry/registry.hpp"
#include "schedule/schedule.hpp"

namespace tickloom::py {

// Names the job after the callable, builds its record and adds it. Returns
// the id, or None with a Python exception set (ValueError with
// `schedule_text_as_passed` for an interval whose first due time cannot be
// represented).
std::optional<std::string> register_job(JobRegistry& registry, const Schedule& schedule,
                                        const JobOptions& options, PyObject* callable,
                                        const std::string& schedule_text_as_passed);

}  // namespace tickloom::py
