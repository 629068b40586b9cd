#include "time/clock.hpp"

#include <time.h>

#include "common/no_destructor.hpp"

namespace tickloom {
namespace {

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
};

}  // namespace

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

const Clock& system_clock() {
  static NoDestructor<SystemClock> clock;
  return *clock;
}

}  // namespace tickloom
