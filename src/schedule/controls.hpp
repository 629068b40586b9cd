// The controls a job may add to its schedule: a window (start, end), a cap
// on its firings, and a random delay of each firing. They sit beside the
// schedule rather than in it, so replacing a job's schedule keeps them.
// Pure: the clock reading, the zone and the random bits come in as inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "schedule/schedule.hpp"
#include "time/clock.hpp"
#include "time/due.hpp"
#include "time/duration.hpp"
#include "time/unix_text.hpp"

namespace tickloom {

struct JobControls {
  // No firing before `start`; an interval job's firings fall on the grid
  // start + k * interval. Inclusive, as is `end`.
  std::optional<WallTime> start;
  std::optional<WallTime> end;
  std::optional<std::uint64_t> max_runs;  // admitted firings, at least 1
  // Each firing is delayed by a draw from [0, jitter]; the schedule itself
  // is computed without it, so it never drifts.
  std::optional<Duration> jitter;
  // A firing admitted more than this after its due time is missed: not run,
  // counted, and the job moves on to its next due time. None: a late
  // firing always runs once.
  std::optional<Duration> misfire_grace;

  bool any() const { return start || end || max_runs || jitter || misfire_grace; }
};

// What a schedule gives next under its controls: a due time, or none when
// the job has no firing left (a one-shot that fired, an end passed, the run
// limit reached). A due time without next_run_at is a cron expression that
// matches nothing within the search's reach, parked as cron_next_fire()
// parks it.
struct NextDue {
  std::optional<DueTime> due;
};

// When a job registered now first comes due, without its jitter. None when
// that time cannot be represented on the monotonic clock. With `start`, an
// interval job first comes due at start when that lies ahead, else at the
// first grid point start + k * interval at or after now (so a job anchored
// in the past keeps its grid across restarts); a cron job at its first fire
// time at or after start.
// Example: interval 10 s, start 95 s before now -> 5 s ahead (start + 100 s).
std::optional<NextDue> first_due(const Schedule& schedule, const JobControls& controls,
                                 const ClockReading& now);

// When a job whose (nominal, unjittered) due time `previous` has just come
// comes due next, `admitted` of its firings having been admitted so far,
// this one included when it was.
NextDue next_due(const Schedule& schedule, const JobControls& controls, MonotonicTime previous,
                 std::uint64_t admitted, const ClockReading& now);

// When a paused job whose nominal due time was `held` comes due once resumed
// at `now` (resume_due(), schedule.hpp), `admitted` of its firings admitted
// so far: none when the run limit is reached or the time lies past the end.
NextDue resume_next_due(const Schedule& schedule, const JobControls& controls, const DueTime& held,
                        std::uint64_t admitted, const ClockReading& now);

// How late a firing due at `due` is at `now`, both on the monotonic clock,
// counting the time the machine slept since the due time was placed:
// `suspended_at_placement` and `suspended_now` are Clock::read_suspended()
// readings taken then and now; `late_at_placement` is how late the due time
// already was when placed (a one-shot registered after its instant, which
// comes due at once). The monotonic clock stands still through a
// suspend, so a job due at 09:00 on a machine that slept from 08:00 to
// 14:00 comes due on it at 15:00 with no monotonic lateness at all; the
// time slept puts the six hours back. This is lateness on a clock that
// counts suspended time (CLOCK_BOOTTIME), which, unlike the wall clock,
// never jumps when the wall clock is set.
// Example: due 100 s, now 101 s, slept 0 s then 3600 s -> 3601 s.
Duration firing_lateness(MonotonicTime due, MonotonicTime now, Duration late_at_placement,
                         Duration suspended_at_placement, Duration suspended_now);

// Whether a firing `lateness` late is missed under `grace`: only when it is
// more than the grace late; never without a grace.
bool misfired(const std::optional<Duration>& grace, Duration lateness);

// A uniform draw from [0, jitter] made from 64 random bits.
// Example: jitter 10 s, bits 2^63 -> 5 s; bits 0 -> 0.
Duration jitter_draw(Duration jitter, std::uint64_t random_bits);

// `nominal` delayed by `delay`, but never past `end`: no firing comes after
// the window. Returns the due time and the delay actually applied.
std::pair<DueTime, Duration> jittered_due(const DueTime& nominal, Duration delay,
                                          const std::optional<WallTime>& end,
                                          const ClockReading& now);

// How long a jitter must stay under for the schedule: its interval, or the
// shortest gap between a cron expression's fires. None when any jitter will
// do (a cron expression that fires at most once in 400 years) or the
// schedule takes none (a one-shot).
std::optional<Duration> jitter_limit(const Schedule& schedule);

// Up to `count` coming due times of a job whose next nominal due time falls
// at the wall time `next`, `admitted` firings admitted so far, without
// jitter; fewer when the schedule ends first. `local` is the zone of a cron
// job that names none.
std::vector<UnixSeconds> upcoming_due_times(const Schedule& schedule, const JobControls& controls,
                                            WallTime next, std::uint64_t admitted,
                                            std::size_t count, const ZoneRules& local);

}  // namespace tickloom
