// Interval expressions: "10s", "5m", "1h".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "time/clock.hpp"
#include "time/due.hpp"

namespace tickloom {

struct IntervalSchedule {
  std::uint64_t interval_secs = 1;  // at least 1

  friend bool operator==(const IntervalSchedule&, const IntervalSchedule&) = default;
};

// On failure the error is InvalidInterval carrying `text` unchanged.
Result<IntervalSchedule> parse_interval(std::string_view text);

// "every 300s".
std::string interval_text(const IntervalSchedule& schedule);

// The due time of a job registered at `now`: one interval ahead. None when
// that time cannot be represented on the monotonic clock. next_run_at is
// always present.
std::optional<DueTime> interval_first_due(const IntervalSchedule& schedule,
                                          const ClockReading& now);

// The first time previous + n * interval (n >= 1) strictly after now.mono,
// with the fallbacks for clock-range overflow described in the .cpp.
// next_run_at is always present.
// Example: interval 10 s, previous 100.0 s, now 125.3 s -> 130.0 s, and
// next_run_at = wall seconds + 4.
DueTime interval_advance_due(const IntervalSchedule& schedule, MonotonicTime previous,
                             const ClockReading& now);

}  // namespace tickloom
