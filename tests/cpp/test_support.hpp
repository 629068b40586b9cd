// Shared helpers for the GoogleTest suites.
#pragma once

#include <time.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "schedule/time.hpp"

namespace tickloom::testing {

// Sets TZ for the life of the object and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A zone with one fixed offset.
class FixedZone final : public ZoneRules {
 public:
  explicit FixedZone(std::int32_t offset) : offset_(offset) {}
  std::int32_t offset_at(std::int64_t) const override { return offset_; }

 private:
  std::int32_t offset_;
};

// A clock that stands still until a test moves it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(MonotonicTime mono = {1000, 0}, WallTime wall = {1'700'000'000, 0},
                     const ZoneRules* zone = nullptr)
      : mono_(mono), wall_(wall), zone_(zone ? zone : &utc_) {}

  ClockReading read() const override {
    std::lock_guard lock(mutex_);
    return {mono_, wall_, zone_};
  }
  // Moves both clocks on by `d`.
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    mono_ = *mono_.checked_add(d);
    wall_.secs += static_cast<std::int64_t>(d.secs);
    wall_.nanos += d.nanos;
    if (wall_.nanos >= kNanosPerSecond) {
      wall_.nanos -= kNanosPerSecond;
      ++wall_.secs;
    }
  }
  void set(MonotonicTime mono, WallTime wall) {
    std::lock_guard lock(mutex_);
    mono_ = mono;
    wall_ = wall;
  }

 private:
  FixedZone utc_{0};
  mutable std::mutex mutex_;
  MonotonicTime mono_;
  WallTime wall_;
  const ZoneRules* zone_;
};

}  // namespace tickloom::testing
