/*
 * Turns the platform's clock readings into MonotonicTime and WallTime, and serves them through one
 * SystemClock built on first use of system_clock(), whose read() bundles both with system_zone().
 * Its suspended time is the platform's suspend-counting clock less the monotonic clock, plus a
 * process-wide atomic counter that add_suspended_time_for_tests() raises.
 */
#include "time/clock.hpp"

#include <atomic>
#include <cstdint>

#include "common/no_destructor.hpp"
#include "common/platform.hpp"

namespace tickloom {
namespace {

// Nanoseconds add_suspended_time_for_tests() added.
std::atomic<std::uint64_t> added_suspended_nanos{0};

class SystemClock final : public Clock {
 public:
  ClockReading read() const override {
    ClockReading reading;
    reading.mono = monotonic_now();
    reading.wall = wall_now();
    reading.zone = &system_zone();
    return reading;
  }
  MonotonicTime read_mono() const override { return monotonic_now(); }
  Duration read_suspended() const override {
    // The monotonic clock first: read the other way round, a preemption
    // between the two could make the difference come out short.
    const MonotonicTime mono = monotonic_now();
    const platform::MonotonicReading counted = platform::suspend_counting_clock();
    const MonotonicTime boot{counted.secs, counted.nanos};
    // Saturating, so a counting clock that reads behind the monotonic one gives zero instead of
    // wrapping.
    const Duration slept = boot.saturating_since(mono);
    const std::uint64_t added = added_suspended_nanos.load(std::memory_order_relaxed);
    if (added == 0) return slept;
    // If adding the test time would pass 2^64 - 1 seconds, the test time is dropped and the
    // measured figure is returned.
    return slept.checked_add(Duration::from_nanos(added)).value_or(slept);
  }
};

}  // namespace

MonotonicTime monotonic_now() {
  const platform::MonotonicReading now = platform::monotonic_clock();
  return {now.secs, now.nanos};
}

WallTime wall_now() {
  const platform::WallReading now = platform::wall_clock();
  return {now.secs, now.nanos};
}

void add_suspended_time_for_tests(Duration span) {
  added_suspended_nanos.fetch_add(span.saturating_nanos(), std::memory_order_relaxed);
}

const Clock& system_clock() {
  static NoDestructor<SystemClock> clock;
  return *clock;
}

}  // namespace tickloom
