// Registering jobs: Scheduler.every() and Scheduler.cron(), and the step
// they share with JobDecorator.__call__.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "module/binder.hpp"
#include "registry/job_record.hpp"
#include "registry/registry.hpp"
#include "schedule/schedule.hpp"

namespace tickloom::py {

// every() and cron() take the same parameters; only the first one's name
// differs. The defaults shown are JobOptions' (a test holds them together).
enum RegisterParameter : std::size_t {
  kScheduleText,
  kCallback,
  kMaxRetries,
  kRetryBackoff,
  kTimeout,
  kMaxInstances,
  kRegisterParameterCount
};
inline constexpr Signature<kRegisterParameterCount> kEverySignature{"Scheduler.every()",
                                                                    {{{"interval"},
                                                                      {"callback", "None"},
                                                                      {"max_retries", "0"},
                                                                      {"retry_backoff", "0.5"},
                                                                      {"timeout", "None"},
                                                                      {"max_instances", "1"}}}};
static_assert(kEverySignature.well_formed());
inline constexpr Signature<kRegisterParameterCount> kCronSignature{"Scheduler.cron()",
                                                                   {{{"expression"},
                                                                     {"callback", "None"},
                                                                     {"max_retries", "0"},
                                                                     {"retry_backoff", "0.5"},
                                                                     {"timeout", "None"},
                                                                     {"max_instances", "1"}}}};
static_assert(kCronSignature.well_formed());

// The method slots (METH_FASTCALL | METH_KEYWORDS).
PyObject* scheduler_every(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* scheduler_cron(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);

// Names the job after the callable, builds its record and adds it, first
// due from the registry's clock now. Returns the id, or None with a Python
// exception set (ValueError with `schedule_text_as_passed` for an interval
// whose first due time cannot be represented).
std::optional<std::string> register_job(JobRegistry& registry, const Schedule& schedule,
                                        const JobOptions& options, PyObject* callable,
                                        const std::string& schedule_text_as_passed);

}  // namespace tickloom::py
