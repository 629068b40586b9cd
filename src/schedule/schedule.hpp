// A job's schedule: an interval, or a cron expression in a zone, fixed at
// registration.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cron/cron.hpp"
#include "schedule/interval.hpp"
#include "time/clock.hpp"
#include "time/due.hpp"
#include "time/zone_database.hpp"

namespace tickloom {

// A cron expression and the zone whose wall clock it is matched against.
struct CronSchedule {
  CronSpec cron;
  // Null for the zone of the clock reading: the process's local time. A
  // named zone lives for ever (time/zone_database.hpp), so jobs only point
  // at it.
  const NamedZone* zone = nullptr;
};

using Schedule = std::variant<IntervalSchedule, CronSchedule>;

// "every 300s" or "cron 0  9 * * 1-5".
std::string schedule_text(const Schedule& schedule);

// When a job registered now first comes due. None only for an interval whose
// first due time cannot be represented.
std::optional<DueTime> first_due(const Schedule& schedule, const ClockReading& now);

// When a job that has just come due comes due next. Interval jobs stay
// anchored on `previous`; cron jobs search from now.
DueTime advance_due(const Schedule& schedule, MonotonicTime previous, const ClockReading& now);

// When a paused job that was due at `held` comes due once resumed at `now`:
// the schedule's next due time strictly after now, with no firing made up
// for the time it was paused. Interval jobs keep their phase: `held` itself
// while it is still ahead, else the first held + n * interval after now;
// cron jobs search from now.
// Example: interval 10 s held at 100.0 s, resumed at 125.3 s -> 130.0 s;
// resumed at 97.0 s -> 100.0 s.
DueTime resume_due(const Schedule& schedule, const DueTime& held, const ClockReading& now);

}  // namespace tickloom
