#include "executor/stop_signal.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <new>

namespace tickloom {

namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

// libstdc++'s steady_clock reads CLOCK_MONOTONIC from its own origin, the same
// clock and origin as monotonic_now(), so the conversion is exact to the
// nanosecond. None when the reading does not fit the clock's 64-bit
// nanosecond count (about 292 years of uptime): such a deadline is never
// reached, and only the stop signal can end the wait.
std::optional<SteadyPoint> to_steady(MonotonicTime t) {
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / kNanosPerSecond - 1;
  if (t.secs > kMaxSecs) return std::nullopt;
  const auto since_origin =
      std::chrono::seconds(static_cast<std::int64_t>(t.secs)) + std::chrono::nanoseconds(t.nanos);
  return SteadyPoint(std::chrono::duration_cast<SteadyPoint::duration>(since_origin));
}

}  // namespace

bool StopSignal::stopped() const {
  MutexLock lock(mutex_);
  return stopped_;
}

void StopSignal::signal_stop() {
  {
    MutexLock lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
  wake_cv_.notify_all();
}

void StopSignal::wake() {
  {
    MutexLock lock(mutex_);
    // One still pending is seen by the sleep it is meant for: no second
    // notification needed.
    if (woken_) return;
    woken_ = true;
  }
  wake_cv_.notify_one();
}

void StopSignal::sleep_for(Duration span) {
  const std::optional<SteadyPoint> target =
      to_steady(monotonic_now().checked_add(span).value_or(kLatestMonotonic));
  MutexLock lock(mutex_);
  while (!stopped_ && !woken_) {
    if (!target) {
      lock.wait(wake_cv_);
    } else if (lock.wait_until(wake_cv_, *target) == std::cv_status::timeout) {
      break;
    }
  }
  woken_ = false;
}

void StopSignal::wait_until(MonotonicTime deadline) const {
  const std::optional<SteadyPoint> target = to_steady(deadline);
  MutexLock lock(mutex_);
  if (!target) {
    while (!stopped_) lock.wait(cv_);
    return;
  }
  // Waits again after every wake-up until the deadline itself has passed,
  // so a spurious or foreign wake-up never shortens the wait; the wait
  // sleeps on the absolute monotonic deadline, with no rounding to
  // milliseconds.
  while (!stopped_) {
    if (lock.wait_until(cv_, *target) == std::cv_status::timeout) return;
  }
}

void StopSignal::wait_for(Duration span) const {
  wait_until(monotonic_now().checked_add(span).value_or(kLatestMonotonic));
}

void StopSignal::before_fork() { mutex_.lock(); }

void StopSignal::after_fork_in_parent() { mutex_.unlock(); }

void StopSignal::after_fork_in_child() {
  // The old one may still count the parent's waiters, and waking it could
  // wait for them to acknowledge; it is replaced without being destroyed,
  // since destroying it could wait for them too.
  ::new (static_cast<void*>(&cv_)) std::condition_variable();
  ::new (static_cast<void*>(&wake_cv_)) std::condition_variable();
  mutex_.unlock();
}

}  // namespace tickloom
