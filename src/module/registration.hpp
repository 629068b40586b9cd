// Registering jobs: Scheduler.every(), Scheduler.cron() and Scheduler.at().
#pragma once

#include <Python.h>

#include <iterator>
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
// Every parameter any of the three registering methods takes, in one index
// space: the shared ones, cron() and at()'s zone, then the controls, all
// keyword-only after the shared ones.
inline constexpr std::size_t kTimeZone = kRegisterParameterCount;
inline constexpr std::size_t kStart = kTimeZone + 1;
inline constexpr std::size_t kEnd = kStart + 1;
inline constexpr std::size_t kMaxRuns = kEnd + 1;
inline constexpr std::size_t kJitter = kMaxRuns + 1;
inline constexpr std::size_t kMisfireGrace = kJitter + 1;
inline constexpr std::size_t kAllParameterCount = kMisfireGrace + 1;
inline constexpr std::size_t kCronParameterCount = kAllParameterCount;
// every() has no zone: its table skips that slot.
inline constexpr std::size_t kEveryParameterCount = kAllParameterCount - 1;
// at() takes the zone and, of the controls, misfire_grace alone.
inline constexpr std::size_t kAtParameterCount = kTimeZone + 2;

inline constexpr Parameter kMisfireGraceParameter = {"misfire_grace", "None", true};
inline constexpr Parameter kControlParameters[] = {{"start", "None", true},
                                                   {"end", "None", true},
                                                   {"max_runs", "None", true},
                                                   {"jitter", "None", true},
                                                   kMisfireGraceParameter};

constexpr Signature<kEveryParameterCount> every_signature() {
  const auto shared = register_signature("Scheduler.every()", "interval");
  Signature<kEveryParameterCount> signature{shared.function, {}};
  for (std::size_t i = 0; i < kRegisterParameterCount; ++i) {
    signature.parameters[i] = shared.parameters[i];
  }
  for (std::size_t i = 0; i < std::size(kControlParameters); ++i) {
    signature.parameters[kRegisterParameterCount + i] = kControlParameters[i];
  }
  return signature;
}
inline constexpr auto kEverySignature = every_signature();
static_assert(kEverySignature.well_formed());
// cron() also takes the job's zone, keyword-only, after the shared ones.
constexpr Signature<kCronParameterCount> cron_signature() {
  const auto shared = register_signature("Scheduler.cron()", "expression");
  Signature<kCronParameterCount> signature{shared.function, {}};
  for (std::size_t i = 0; i < kRegisterParameterCount; ++i) {
    signature.parameters[i] = shared.parameters[i];
  }
  signature.parameters[kTimeZone] = {"tz", "None", true};
  for (std::size_t i = 0; i < std::size(kControlParameters); ++i) {
    signature.parameters[kStart + i] = kControlParameters[i];
  }
  return signature;
}
inline constexpr auto kCronSignature = cron_signature();
static_assert(kCronSignature.well_formed());
// at(): a one-shot, with the shared options and the zone of a naive `when`.
constexpr Signature<kAtParameterCount> at_signature() {
  const auto shared = register_signature("Scheduler.at()", "when");
  Signature<kAtParameterCount> signature{shared.function, {}};
  for (std::size_t i = 0; i < kRegisterParameterCount; ++i) {
    signature.parameters[i] = shared.parameters[i];
  }
  signature.parameters[kTimeZone] = {"tz", "None", true};
  signature.parameters[kTimeZone + 1] = kMisfireGraceParameter;
  return signature;
}
inline constexpr auto kAtSignature = at_signature();
static_assert(kAtSignature.well_formed());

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
PyObject* scheduler_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tickloom::py
