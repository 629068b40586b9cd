#include "time/clock.hpp"

#include "common/no_destructor.hpp"
#include "common/platform.hpp"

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
  const platform::MonotonicReading now = platform::monotonic_clock();
  return {now.secs, now.nanos};
}

WallTime wall_now() {
  const platform::WallReading now = platform::wall_clock();
  return {now.secs, now.nanos};
}

const Clock& system_clock() {
  static NoDestructor<SystemClock> clock;
  return *clock;
}

}  // namespace tickloom
