// Durations and the two kinds of clock reading: monotonic and wall.
//
// Pure value types and arithmetic; nothing here reads a clock (see
// clock.hpp for that).
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tickloom {

inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
inline constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Wide enough for any seconds-and-nanoseconds pair counted in nanoseconds
// (below 2^94), and for sums of a few of them, so range checks can be plain
// comparisons instead of overflow tests.
using u128 = unsigned __int128;

// `secs` seconds plus `nanos` nanoseconds, in nanoseconds. Exact.
constexpr u128 total_nanos(std::uint64_t secs, std::uint32_t nanos) {
  return static_cast<u128>(secs) * kNanosPerSecond + nanos;
}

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
  // Total nanoseconds, saturating at 2^64 - 1. Inline, with no 128-bit
  // arithmetic below 2^64 ns: the workers take it for every run.
  constexpr std::uint64_t saturating_nanos() const {
    constexpr std::uint64_t kWholeSecsThatFit = kMaxU64 / kNanosPerSecond;
    if (secs < kWholeSecsThatFit) return secs * kNanosPerSecond + nanos;
    const u128 total = total_nanos(secs, nanos);
    return total > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(total);
  }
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
  // this - earlier, or zero when earlier is not before this. Inline, by
  // borrowing a second rather than dividing: every run takes it twice.
  constexpr Duration saturating_since(MonotonicTime earlier) const {
    if (earlier.secs > secs || (earlier.secs == secs && earlier.nanos >= nanos)) return {};
    if (nanos >= earlier.nanos) return {secs - earlier.secs, nanos - earlier.nanos};
    return {secs - earlier.secs - 1, nanos + kNanosPerSecond - earlier.nanos};
  }

  friend constexpr auto operator<=>(const MonotonicTime&, const MonotonicTime&) = default;
};

// The latest reading the monotonic clock can represent.
inline constexpr MonotonicTime kLatestMonotonic{kMaxU64, kNanosPerSecond - 1};

// A reading of the wall clock: seconds since 1970-01-01T00:00:00Z (negative
// before it) and the nanoseconds past that second.
struct WallTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  friend constexpr auto operator<=>(const WallTime&, const WallTime&) = default;
};

}  // namespace tickloom
