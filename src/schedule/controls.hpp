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

  bool any() const { return start || end || max_runs || jitter; }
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
