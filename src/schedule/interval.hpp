// Interval expressions: "10s", "5m", "1h".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "schedule/time.hpp"

namespace tickloom {

struct IntervalSchedule {
  std::uint64_t interval_secs = 1;  // at least 1

  friend bool operator==(const IntervalSchedule&, const IntervalSchedule&) = default;
};

// Trims Unicode White_Space at both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);
// Length in bytes of the Unicode White_Space character starting at `text`'s
// first byte, or 0 when it does not start with one.
std::size_t unicode_whitespace_length(std::string_view text);

// Parses an optional '+' then one or more ASCII digits, as an unsigned
// 64-bit value. None for anything else or on overflow.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// On failure the error is InvalidInterval carrying `text` unchanged.
Result<IntervalSchedule> parse_interval(std::string_view text);

// "every 300s".
std::string interval_text(const IntervalSchedule& schedule);

struct IntervalDue {
  MonotonicTime next_due;
  std::string next_run_at;
};

// The due time of a job registered at `now`: one interval ahead. None when
// that time cannot be represented on the monotonic clock.
std::optional<IntervalDue> interval_first_due(const IntervalSchedule& schedule,
                                              const ClockReading& now);

// The first time previous + n * interval (n >= 1) strictly after now.mono,
// with the fallbacks for clock-range overflow described in the .cpp.
// Example: interval 10 s, previous 100.0 s, now 125.3 s -> 130.0 s, and
// next_run_at = wall seconds + 4.
IntervalDue interval_advance_due(const IntervalSchedule& schedule, MonotonicTime previous,
                                 const ClockReading& now);

}  // namespace tickloom
