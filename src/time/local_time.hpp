// From a local wall time back to an instant, the other direction from
// ZoneRules, for the datetimes users pass in (one-shot times, windows).
// Pure.
#pragma once

#include <cstdint>
#include <optional>

#include "time/duration.hpp"
#include "time/zone.hpp"

namespace tickloom {

// The earliest instant (Unix seconds) at which the local wall time
// `local_wall_secs` (counted like Unix seconds) occurs in `zone`, or None
// when the clocks skip it. This is the rule the cron search follows: a
// skipped local time never occurs, and of a repeated one the forward search
// meets the earlier instant first. Assumes no offset reaches a whole day.
// Example (America/New_York): 2021-11-07 01:30 gives 1636263000 (EDT, the
// earlier of the two); 2021-03-14 02:30 gives None.
std::optional<std::int64_t> earliest_instant_of_local(const ZoneRules& zone,
                                                      std::int64_t local_wall_secs);

// The wall time at the monotonic instant `at`, given one reading of both
// clocks; before or after the reading alike. Exact to the nanosecond.
// Example: reading mono 100 s, wall 1000.5 s; at mono 90 s -> wall 990.5 s.
WallTime wall_at(MonotonicTime reading_mono, WallTime reading_wall, MonotonicTime at);

// The monotonic instant at the wall time `at`, clamped to the reading itself
// when `at` lies before it and to the latest monotonic time beyond the range.
MonotonicTime monotonic_at_or_after(MonotonicTime reading_mono, WallTime reading_wall, WallTime at);

}  // namespace tickloom
