// Shared helpers for the GoogleTest suites.
#pragma once

#include <time.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "registry/callback.hpp"
#include "registry/job_record.hpp"
#include "registry/registry.hpp"
#include "time/civil.hpp"
#include "time/clock.hpp"
#include "time/duration.hpp"
#include "time/unix_text.hpp"
#include "time/zone.hpp"

namespace tickloom::testing {

// Seconds of a civil date and time of day counted like Unix seconds: the
// instant it names in UTC, or a local wall time in any zone.
inline std::int64_t civil_secs(std::int64_t year, int month, int day, int hour = 0, int minute = 0,
                               int second = 0) {
  return days_from_civil({year, month, day}) * kSecsPerDay + hour * 3600 + minute * 60 + second;
}

// A UTC offset that turns civil times into instants: with
// `constexpr Offset kEdt{-4 * 3600}`, kEdt(2021, 11, 7, 1, 30) is the instant
// at which clocks on daylight time in New York showed 2021-11-07 01:30.
struct Offset {
  std::int32_t secs;

  std::int64_t operator()(std::int64_t year, int month, int day, int hour = 0, int minute = 0,
                          int second = 0) const {
    return civil_secs(year, month, day, hour, minute, second) - secs;
  }
};

inline constexpr Offset kUtc{0};

// A readable case name made fit for GoogleTest: each run of characters
// other than letters and digits becomes one '_'.
// Example: "New York, 2021-11-07 01:30" -> "New_York_2021_11_07_01_30".
inline std::string test_name(const char* text) {
  std::string name;
  for (const char* c = text; *c; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      name += *c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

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

// A clock reading in UTC.
inline ClockReading utc_reading(MonotonicTime mono, WallTime wall = {1'700'000'000, 900'000'000}) {
  static const FixedZone utc(0);
  return {mono, wall, &utc};
}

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
  // A suspend of `d`: the wall clock and the time slept move on, the
  // monotonic clock stands still, as on a machine that sleeps.
  void suspend(Duration d) {
    std::lock_guard lock(mutex_);
    slept_ = *slept_.checked_add(d);
    wall_.secs += static_cast<std::int64_t>(d.secs);
  }
  Duration read_suspended() const override {
    std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  FixedZone utc_{0};
  mutable std::mutex mutex_;
  MonotonicTime mono_;
  WallTime wall_;
  Duration slept_;
  const ZoneRules* zone_;
};

// Polls `condition` every millisecond until it holds or `limit` passes;
// returns its last value.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `body` on a thread of its own and waits up to `limit` for it. A body
// still running by then is stuck (a deadlock, a wait that never ends) and
// cannot be cleaned up, so the process ends with `what` on standard error:
// the run fails instead of hanging. Exceptions from `body` are rethrown here.
inline void expect_completes(const std::function<void()>& body, const char* what,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "did not complete within %lld ms: %s\n",
                 static_cast<long long>(limit.count()), what);
    std::fflush(stderr);
    std::abort();
  }
  runner.join();
  done.get();
}

// A job's callable that does nothing and succeeds.
class NoopCallback final : public Callback {
 public:
  Outcome attempt() override { return Outcome::success(); }
};

// Adds the job as a registration does, first due from the registry's clock
// now. Throws std::bad_optional_access, failing the calling test, for a
// schedule whose first due time that clock cannot hold.
inline std::string add_job(JobRegistry& registry, JobRecord record, CallbackPtr callback) {
  const DueTime first = registry.first_due(record.schedule).value();
  return registry.add(std::move(record), std::move(callback), first);
}

// A copy of the registry's record of job `id`. Throws std::out_of_range when
// there is no such job, which fails the calling test with the id in the
// message.
inline JobRecord record_of(const JobRegistry& registry, const std::string& id) {
  for (JobRecord& record : registry.snapshot()) {
    if (record.id == id) return std::move(record);
  }
  throw std::out_of_range("no job registered with id '" + id + "'");
}

// The text list_jobs() shows for a timestamp; None where it shows None.
inline std::optional<std::string> text_of(const std::optional<UnixSeconds>& secs) {
  if (!secs) return std::nullopt;
  return secs->text();
}

}  // namespace tickloom::testing

// For a test case that runs in a process of its own (a death test or a forked
// child): a broken expectation ends the process at once, reporting the line
// on standard error and through the exit status.
#define REQUIRE_IN_CHILD(condition)                                                 \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #condition); \
      std::fflush(nullptr);                                                         \
      std::_Exit(__LINE__ % 250 + 1);                                               \
    }                                                                               \
  } while (false)
