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

// A single firing at a fixed instant: at(). A time already past comes due at
// once.
struct OnceSchedule {
  WallTime at;
};

using Schedule = std::variant<IntervalSchedule, CronSchedule, OnceSchedule>;

// "every 300s", "cron 0  9 * * 1-5" or "once at 1767254400".
std::string schedule_text(const Schedule& schedule);

// When a job registered now first comes due. None only for an interval whose
// first due time cannot be represented.
std::optional<DueTime> first_due(const Schedule& schedule, const ClockReading& now);

// When a job that has just come due comes due next. Interval jobs stay
// anchored on `previous`; cron jobs search from now. A one-shot has no next
// firing: it is parked a year ahead without a next_run_at (the registry
// takes such a job out of its due order instead, see schedule/controls.hpp).
DueTime advance_due(const Schedule& schedule, MonotonicTime previous, const ClockReading& now);

// When a paused job that was due at `held` comes due once resumed at `now`:
// the schedule's next due time strictly after now, with no firing made up
// for the time it was paused. Interval jobs keep their phase: `held` itself
// while it is still ahead, else the first held + n * interval after now;
// cron jobs search from now; a one-shot keeps `held`, and fires at once when
// that has passed.
// Example: interval 10 s held at 100.0 s, resumed at 125.3 s -> 130.0 s;
// resumed at 97.0 s -> 100.0 s.
DueTime resume_due(const Schedule& schedule, const DueTime& held, const ClockReading& now);

}  // namespace tickloom
