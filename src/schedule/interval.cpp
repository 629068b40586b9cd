#include "schedule/interval.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "time/unix_text.hpp"

namespace tickloom {
namespace {

// The latest MonotonicTime, in nanoseconds.
constexpr u128 kMaxMonotonicNanos = total_nanos(kLatestMonotonic.secs, kLatestMonotonic.nanos);

u128 to_nanos(MonotonicTime t) { return total_nanos(t.secs, t.nanos); }

// Only called with values up to kMaxMonotonicNanos.
MonotonicTime from_nanos(u128 nanos) {
  return {static_cast<std::uint64_t>(nanos / kNanosPerSecond),
          static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
}

}  // namespace

Result<IntervalSchedule> parse_interval(std::string_view text) {
  const auto invalid = [text] {
    return SchedulerError{ErrorKind::InvalidInterval, std::string(text)};
  };
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.size() < 2) return invalid();

  // A non-ASCII last character ends in a continuation byte, which is never
  // one of the unit letters, so looking at the last byte alone suffices.
  std::uint64_t unit_secs = 0;
  switch (trimmed.back()) {
    case 's':
      unit_secs = 1;
      break;
    case 'm':
      unit_secs = 60;
      break;
    case 'h':
      unit_secs = 3600;
      break;
    default:
      return invalid();
  }
  const std::optional<std::uint64_t> count =
      parse_unsigned_decimal(trimmed.substr(0, trimmed.size() - 1));
  if (!count || *count == 0) return invalid();
  std::uint64_t secs = 0;
  if (__builtin_mul_overflow(*count, unit_secs, &secs)) return invalid();
  return IntervalSchedule{secs};
}

std::string interval_text(const IntervalSchedule& schedule) {
  return "every " + decimal_text(schedule.interval_secs) + "s";
}

std::optional<DueTime> interval_first_due(const IntervalSchedule& schedule,
                                          const ClockReading& now) {
  const std::optional<MonotonicTime> due =
      now.mono.checked_add(Duration::from_secs(schedule.interval_secs));
  if (!due) return std::nullopt;
  return DueTime{*due, unix_seconds_at(now.wall, schedule.interval_secs)};
}

DueTime interval_advance_due(const IntervalSchedule& schedule, MonotonicTime previous,
                             const ClockReading& now) {
  // All arithmetic is in 128-bit nanoseconds: the latest MonotonicTime plus
  // the longest interval stays below 2^96, so overflow of the clock's range
  // shows up as a comparison instead of a wrap.
  const u128 interval = static_cast<u128>(schedule.interval_secs) * kNanosPerSecond;
  const u128 now_nanos = to_nanos(now.mono);
  const u128 now_plus_interval = std::min(now_nanos + interval, kMaxMonotonicNanos);

  u128 next = to_nanos(previous) + interval;
  if (next > kMaxMonotonicNanos) next = now_plus_interval;
  if (next <= now_nanos) {
    // Skip every tick already missed: the first previous + n * interval
    // strictly after now.
    const u128 behind = now_nanos - next;
    u128 step = (behind / interval + 1) * interval;
    if (step > kMaxU64) step = kMaxU64;
    next += step;
    // The capped step can leave the candidate short of now only when the
    // clock reads more than 584 years; never hand back a due time that is
    // already due.
    if (next > kMaxMonotonicNanos || next <= now_nanos) next = now_plus_interval;
  }

  // The Unix second the due instant itself falls in: adding whole seconds
  // to whole seconds would show it up to two seconds early.
  return DueTime{from_nanos(next), unix_seconds_after(now.wall, next - now_nanos)};
}

}  // namespace tickloom
