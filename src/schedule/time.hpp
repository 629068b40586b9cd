// Time values: durations, monotonic readings, wall-clock readings, local
// (zoned) instants and the zone rules that relate them.
//
// Everything here except the three `*_now()` readers and `system_zone()` is
// pure: callers pass "now" and the zone rules in, so tests can pin any
// instant in any zone without waiting.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace tickloom {

inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// A non-negative span: whole seconds plus nanoseconds below one second.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond)};
  }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  // None when the sum needs more than 2^64 - 1 seconds.
  std::optional<Duration> checked_add(Duration other) const;
  // None when the product needs more than 2^64 - 1 seconds.
  std::optional<Duration> checked_mul(std::uint64_t factor) const;
  // Total nanoseconds, saturating at 2^64 - 1.
  std::uint64_t saturating_nanos() const;
  double as_secs_f64() const { return static_cast<double>(secs) + nanos / 1e9; }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// Seconds given as a double, rounded to the nearest nanosecond (ties to the
// even nanosecond), carrying into the seconds. None for NaN, negative
// values (other than -0.0) and values of 2^64 seconds or more.
// Example: 0.1 -> {0, 100000000}; 1e-10 -> {0, 0}; true(1.0) -> {1, 0}.
std::optional<Duration> duration_from_secs_f64(double seconds);

// "30s", "2.5s", "100ms", "1.5ms", "12µs", "0ns", "1.000000001s".
std::string duration_text(Duration d);

// A reading of the monotonic clock (CLOCK_MONOTONIC), from an arbitrary
// origin. Never goes backwards.
struct MonotonicTime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  // None when the sum leaves the representable range (never wraps).
  std::optional<MonotonicTime> checked_add(Duration d) const;
  // this - earlier, or zero when earlier is not before this.
  Duration saturating_since(MonotonicTime earlier) const;

  friend constexpr auto operator<=>(const MonotonicTime&, const MonotonicTime&) = default;
};

MonotonicTime monotonic_now();

// A reading of the wall clock: seconds since 1970-01-01T00:00:00Z (negative
// before it) and the nanoseconds past that second.
struct WallTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  friend constexpr auto operator<=>(const WallTime&, const WallTime&) = default;
};

WallTime wall_now();

// Decimal digits, with a leading '-' for negative values; 0 is "0".
std::string decimal_text(std::int64_t value);
std::string decimal_text(std::uint64_t value);

// The whole Unix seconds of `now` (0 when it lies before 1970) plus
// `offset_secs`, in decimal. Computed without overflow.
// Example: at 1970-01-01T00:00:10Z, offset 300 gives "310".
std::string unix_seconds_text_at(WallTime now, std::uint64_t offset_secs);
// The same, reading the wall clock.
std::string unix_seconds_text(std::uint64_t offset_secs);

// ---------------------------------------------------------------------------
// Civil calendar (proleptic Gregorian) on plain integers.

struct CivilDate {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// Days since 1970-01-01 of a civil date, and back.
std::int64_t days_from_civil(CivilDate date);
CivilDate civil_from_days(std::int64_t days);
// 0 = Sunday .. 6 = Saturday.
int weekday_from_days(std::int64_t days);
int days_in_month(std::int64_t year, int month);

// Floor division helpers used by calendar code.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// ---------------------------------------------------------------------------
// Zone rules.

// The rules of one time zone: the UTC offset in force at any instant.
class ZoneRules {
 public:
  virtual ~ZoneRules() = default;
  // Seconds east of UTC in force at the instant `utc_secs` (Unix seconds).
  virtual std::int32_t offset_at(std::int64_t utc_secs) const = 0;
};

// The system's local zone, through the C library's rules (localtime_r), so
// `TZ` and tzset() apply as users expect. Thread-safe.
const ZoneRules& system_zone();

// An instant together with the local offset in force at it. Compared and
// subtracted on the UTC part only.
struct LocalDateTime {
  std::int64_t utc_secs = 0;  // Unix seconds
  std::uint32_t nanos = 0;
  std::int32_t offset_secs = 0;

  // Wall-clock seconds in the zone, counted like Unix seconds.
  constexpr std::int64_t local_secs() const { return utc_secs + offset_secs; }
};

// `now` with the offset that `zone` puts in force at it.
LocalDateTime local_now(const ZoneRules& zone, WallTime now);
// The same, reading the wall clock and the system zone.
LocalDateTime local_now();

std::int32_t local_offset(const ZoneRules& zone, std::int64_t utc_secs);

// The instants at which a local wall time (counted like Unix seconds) occurs.
// count is 1 normally, 2 in a repeated interval (earlier first), 0 in a
// skipped one.
// Example (America/New_York): 2021-11-07 01:30 gives two instants, 3600 s
// apart; 2021-03-14 02:30 gives none.
struct LocalResolution {
  int count = 0;
  std::int64_t instants[2] = {0, 0};
};
LocalResolution resolve_local(const ZoneRules& zone, std::int64_t local_wall_secs);

// One consistent reading of everything that schedule computations need,
// taken monotonic clock first.
struct ClockReading {
  MonotonicTime mono;
  WallTime wall;
  const ZoneRules* zone = nullptr;
};

// The source of clock readings. The real one reads the system clocks; tests
// substitute their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual ClockReading read() const = 0;
};

const Clock& system_clock();

}  // namespace tickloom
