// A job's schedule: an interval or a cron expression, fixed at registration.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cron/cron.hpp"
#include "schedule/interval.hpp"
#include "time/clock.hpp"
#include "time/due.hpp"

namespace tickloom {

using Schedule = std::variant<IntervalSchedule, CronSpec>;

// "every 300s" or "cron 0  9 * * 1-5".
std::string schedule_text(const Schedule& schedule);

// When a job registered now first comes due. None only for an interval whose
// first due time cannot be represented.
std::optional<DueTime> first_due(const Schedule& schedule, const ClockReading& now);

// When a job that has just come due comes due next. Interval jobs stay
// anchored on `previous`; cron jobs search from now.
DueTime advance_due(const Schedule& schedule, MonotonicTime previous, const ClockReading& now);

}  // namespace tickloom
