// Reading the clocks: the only impure part of the time layer besides
// system_zone().
//
// monotonic_now(), wall_now() and system_clock().read() read the system's
// clocks. Code that computes schedules takes a Clock (or a ClockReading)
// instead, so tests can pin any instant in any zone without waiting.
#pragma once

#include "common/platform.hpp"
#include "time/duration.hpp"
#include "time/zone.hpp"

namespace tickloom {

// The system's monotonic and wall clocks (platform::monotonic_clock() and
// wall_clock(): CLOCK_MONOTONIC and CLOCK_REALTIME on POSIX). Impure.
MonotonicTime monotonic_now();
WallTime wall_now();

// The same instant as the platform layer's waits take their deadlines
// (MutexLock::wait_until()).
constexpr platform::MonotonicReading as_platform_reading(MonotonicTime t) {
  return {t.secs, t.nanos};
}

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
  // The monotonic part of read() alone, for timings that need no more.
  virtual MonotonicTime read_mono() const { return read().mono; }
  // How long the system has spent suspended so far: a clock that counts
  // suspended time less the monotonic clock, which stands still while the
  // machine sleeps. It only grows; the difference of two readings is the
  // time slept between them. A clock that never sleeps answers zero.
  virtual Duration read_suspended() const { return Duration{}; }
};

// The real clocks and system_zone(). Its read() is impure. Its
// read_suspended() is CLOCK_BOOTTIME less CLOCK_MONOTONIC, plus what
// add_suspended_time_for_tests() added.
const Clock& system_clock();

// For tests: makes system_clock() report `span` more suspended time from now
// on, as if the machine had just slept that long. Process-wide.
void add_suspended_time_for_tests(Duration span);

}  // namespace tickloom
