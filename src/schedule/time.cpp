#include "schedule/time.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/no_destructor.hpp"

namespace tickloom {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Writes the decimal digits of `value` (no sign) and returns them.
std::string u128_text(u128 value) {
  char buffer[40];
  char* end = buffer + sizeof buffer;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, end);
}

// `value` as `width` digits with its trailing zeros removed; `value` is
// never zero here.
std::string fraction_digits(std::uint32_t value, int width) {
  std::string digits(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// "<whole>[.<fraction>]<unit>", the fraction dropped when it is zero.
std::string scaled_text(std::uint64_t whole, std::uint32_t fraction, int width, const char* unit) {
  std::string text = decimal_text(whole);
  if (fraction != 0) {
    text += '.';
    text += fraction_digits(fraction, width);
  }
  text += unit;
  return text;
}

u128 total_nanos(std::uint64_t secs, std::uint32_t nanos) {
  return static_cast<u128>(secs) * kNanosPerSecond + nanos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Duration

std::optional<Duration> Duration::checked_add(Duration other) const {
  std::uint32_t sum_nanos = nanos + other.nanos;  // < 2e9, fits
  std::uint64_t carry = 0;
  if (sum_nanos >= kNanosPerSecond) {
    sum_nanos -= kNanosPerSecond;
    carry = 1;
  }
  std::uint64_t sum_secs = 0;
  if (__builtin_add_overflow(secs, other.secs, &sum_secs) ||
      __builtin_add_overflow(sum_secs, carry, &sum_secs)) {
    return std::nullopt;
  }
  return Duration{sum_secs, sum_nanos};
}

std::optional<Duration> Duration::checked_mul(std::uint64_t factor) const {
  // nanos * factor < 2^30 * 2^64 and secs * factor < 2^128: both fit in 128
  // bits when taken apart, unlike the product of the total nanoseconds.
  const u128 nanos_product = static_cast<u128>(nanos) * factor;
  const auto carry = static_cast<std::uint64_t>(nanos_product / kNanosPerSecond);
  const u128 secs_product = static_cast<u128>(secs) * factor + carry;
  if (secs_product > kMaxU64) return std::nullopt;
  return Duration{static_cast<std::uint64_t>(secs_product),
                  static_cast<std::uint32_t>(nanos_product % kNanosPerSecond)};
}

std::uint64_t Duration::saturating_nanos() const {
  const u128 total = total_nanos(secs, nanos);
  return total > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(total);
}

std::optional<Duration> duration_from_secs_f64(double seconds) {
  // 2^64 is exactly representable, so this comparison has no rounding.
  constexpr double kLimit = 18446744073709551616.0;
  if (std::isnan(seconds) || seconds < 0 || seconds >= kLimit) return std::nullopt;
  if (seconds == 0) return Duration{};  // also -0.0

  // seconds = mantissa * 2^exponent exactly, with a 53-bit integer mantissa
  // (subnormals included: frexp scales them into [0.5, 1) as well). Then
  // seconds * 1e9 = mantissa * 1e9 * 2^exponent, where mantissa * 1e9 < 2^83,
  // so the nanosecond count can be rounded exactly in 128-bit integers.
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  const u128 scaled = static_cast<u128>(mantissa) * kNanosPerSecond;

  u128 count = 0;
  if (exponent >= 0) {
    // seconds < 2^64 bounds the result below 2^94.
    count = scaled << exponent;
  } else if (exponent > -120) {
    const int shift = -exponent;
    count = scaled >> shift;
    const u128 remainder = scaled & ((static_cast<u128>(1) << shift) - 1);
    const u128 half = static_cast<u128>(1) << (shift - 1);
    if (remainder > half || (remainder == half && (count & 1) != 0)) ++count;
  }
  // Otherwise the value is below 2^-36 ns: rounds to zero.

  return Duration{static_cast<std::uint64_t>(count / kNanosPerSecond),
                  static_cast<std::uint32_t>(count % kNanosPerSecond)};
}

std::string duration_text(Duration d) {
  if (d.secs > 0) return scaled_text(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return scaled_text(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return scaled_text(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  return decimal_text(static_cast<std::uint64_t>(d.nanos)) + "ns";
}

// ---------------------------------------------------------------------------
// Clock readings

std::optional<MonotonicTime> MonotonicTime::checked_add(Duration d) const {
  const std::optional<Duration> sum = Duration{secs, nanos}.checked_add(d);
  if (!sum) return std::nullopt;
  return MonotonicTime{sum->secs, sum->nanos};
}

Duration MonotonicTime::saturating_since(MonotonicTime earlier) const {
  if (earlier >= *this) return Duration{};
  const u128 difference = total_nanos(secs, nanos) - total_nanos(earlier.secs, earlier.nanos);
  return Duration{static_cast<std::uint64_t>(difference / kNanosPerSecond),
                  static_cast<std::uint32_t>(difference % kNanosPerSecond)};
}

MonotonicTime monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

WallTime wall_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is never negative, so tv_sec is already the floor for readings
  // before 1970.
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// ---------------------------------------------------------------------------
// Text

std::string decimal_text(std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string decimal_text(std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string unix_seconds_text_at(WallTime now, std::uint64_t offset_secs) {
  const std::uint64_t whole = now.secs < 0 ? 0 : static_cast<std::uint64_t>(now.secs);
  // Up to 2^63 + 2^64: wider than any 64-bit type.
  return u128_text(static_cast<u128>(whole) + offset_secs);
}

std::string unix_seconds_text(std::uint64_t offset_secs) {
  return unix_seconds_text_at(wall_now(), offset_secs);
}

// ---------------------------------------------------------------------------
// Civil calendar (after Howard Hinnant's chrono-compatible algorithms)

std::int64_t days_from_civil(CivilDate date) {
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                          // [0, 399]
  const std::int64_t mp = (date.month + 9) % 12;                   // March = 0
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;      // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int weekday_from_days(std::int64_t days) {
  return static_cast<int>(floor_mod(days + 4, 7));  // 1970-01-01 was a Thursday
}

int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// ---------------------------------------------------------------------------
// Zone rules

namespace {

constexpr std::int64_t kSecsPerDay = 86'400;
constexpr std::int64_t kFirstRuleYear = 1601;
constexpr std::int64_t kLastRuleYear = 30827;
// 1601-01-01T00:00:00Z and 30828-01-01T00:00:00Z.
constexpr std::int64_t kFirstRuleSecs = -11'644'473'600;
constexpr std::int64_t kEndRuleSecs = 910'670'515'200;

// The same date and time of day in `year`; 29 February becomes the 28th in
// a common year.
std::int64_t same_moment_in_year(std::int64_t utc_secs, std::int64_t year) {
  // Written without floor_mod, whose product overflows near INT64_MIN.
  std::int64_t second_of_day = utc_secs % kSecsPerDay;
  if (second_of_day < 0) second_of_day += kSecsPerDay;
  CivilDate date = civil_from_days(floor_div(utc_secs, kSecsPerDay));
  date.year = year;
  date.day = std::min(date.day, days_in_month(year, date.month));
  return days_from_civil(date) * kSecsPerDay + second_of_day;
}

class SystemZone final : public ZoneRules {
 public:
  std::int32_t offset_at(std::int64_t utc_secs) const override {
    // Rules are taken from a year within the range the platform's rules
    // cover, which also keeps localtime_r's int tm_year from overflowing.
    if (utc_secs < kFirstRuleSecs) {
      utc_secs = same_moment_in_year(utc_secs, kFirstRuleYear);
    } else if (utc_secs >= kEndRuleSecs) {
      utc_secs = same_moment_in_year(utc_secs, kLastRuleYear);
    }
    const time_t t = static_cast<time_t>(utc_secs);
    tm local{};
    if (::localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<std::int32_t>(local.tm_gmtoff);
  }
};

class SystemClock final : public Clock {
 public:
  ClockReading read() const override {
    ClockReading reading;
    reading.mono = monotonic_now();
    reading.wall = wall_now();
    reading.zone = &system_zone();
    return reading;
  }
};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Insertion sort for the handful of values resolve_local collects (std::sort
// draws a spurious array-bounds warning from GCC 12 on arrays this small).
template <class T>
void sort_small(T* first, T* last) {
  for (T* i = first; i != last; ++i) {
    for (T* j = i; j != first && *j < *(j - 1); --j) std::swap(*j, *(j - 1));
  }
}

}  // namespace

const ZoneRules& system_zone() {
  static NoDestructor<SystemZone> zone;
  return *zone;
}

LocalDateTime local_now(const ZoneRules& zone, WallTime now) {
  return {now.secs, now.nanos, zone.offset_at(now.secs)};
}

LocalDateTime local_now() { return local_now(system_zone(), wall_now()); }

std::int32_t local_offset(const ZoneRules& zone, std::int64_t utc_secs) {
  return zone.offset_at(utc_secs);
}

LocalResolution resolve_local(const ZoneRules& zone, std::int64_t local_wall_secs) {
  // Every instant at which the wall time occurs lies within a day of it (no
  // offset reaches 24 h), and the offset in force there is one of those seen
  // around it. Sampling a day either side and the wall time itself finds the
  // offsets on both sides of any single transition; the second round adds the
  // offsets in force at the instants those candidates point to.
  std::int32_t candidates[6];
  int candidate_count = 0;
  for (const std::int64_t probe : {saturating_add(local_wall_secs, -kSecsPerDay), local_wall_secs,
                                   saturating_add(local_wall_secs, kSecsPerDay)}) {
    candidates[candidate_count++] = zone.offset_at(probe);
  }
  for (int i = 0; i < 3; ++i) {
    candidates[candidate_count++] = zone.offset_at(saturating_add(local_wall_secs, -candidates[i]));
  }
  sort_small(candidates, candidates + candidate_count);
  const auto unique_end = std::unique(candidates, candidates + candidate_count);

  std::int64_t instants[6];
  int instant_count = 0;
  for (auto it = candidates; it != unique_end; ++it) {
    const std::int64_t instant = saturating_add(local_wall_secs, -*it);
    if (zone.offset_at(instant) == *it) instants[instant_count++] = instant;
  }
  sort_small(instants, instants + instant_count);

  // Distinct offsets give distinct instants. More than two would need a
  // zone that visits the same wall time three times within a day; the
  // earliest two are the ones a forward search meets first.
  LocalResolution resolution;
  resolution.count = std::min(instant_count, 2);
  for (int i = 0; i < resolution.count; ++i) resolution.instants[i] = instants[i];
  return resolution;
}

const Clock& system_clock() {
  static NoDestructor<SystemClock> clock;
  return *clock;
}

}  // namespace tickloom
