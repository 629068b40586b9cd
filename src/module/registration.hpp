// Registering jobs: Scheduler.every() and Scheduler.cron().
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
// The table of either method, from the function's name and the first
// parameter's.
constexpr Signature<kRegisterParameterCount> register_signature(const char* function,
                                                                const char* schedule_text) {
  return {function,
          {{{schedule_text},
            {"callback", "None"},
            {"max_retries", "0"},
            {"retry_backoff", "0.5"},
            {"timeout", "None"},
            {"max_instances", "1"}}}};
}
inline constexpr auto kEverySignature = register_signature("Scheduler.every()", "interval");
static_assert(kEverySignature.well_formed());
// cron() also takes the job's zone, keyword-only, after the shared ones.
inline constexpr std::size_t kTimeZone = kRegisterParameterCount;
inline constexpr std::size_t kCronParameterCount = kRegisterParameterCount + 1;
constexpr Signature<kCronParameterCount> cron_signature() {
  const auto shared = register_signature("Scheduler.cron()", "expression");
  Signature<kCronParameterCount> signature{shared.function, {}};
  for (std::size_t i = 0; i < kRegisterParameterCount; ++i) {
    signature.parameters[i] = shared.parameters[i];
  }
  signature.parameters[kTimeZone] = {"tz", "None", true};
  return signature;
}
inline constexpr auto kCronSignature = cron_signature();
static_assert(kCronSignature.well_formed());

enum class ScheduleKind { Every, Cron };

// The schedule that every() (an interval) or cron() makes of its text; a
// cron schedule runs in the zone `zone_name` names, else in `default_zone`
// (the scheduler's). None with the ValueError set, the very one a
// registration raises, for a malformed text or an unknown zone.
std::optional<Schedule> schedule_from_text(ScheduleKind kind, const std::string& text,
                                           const std::optional<std::string>& zone_name,
                                           const NamedZone* default_zone);

// The method slots (METH_FASTCALL | METH_KEYWORDS).
PyObject* scheduler_every(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* scheduler_cron(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);

}  // namespace tickloom::py
