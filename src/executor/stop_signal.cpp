#include "executor/stop_signal.hpp"

#include <new>

namespace tickloom {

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
  // A deadline past the clock's range is never reached, and only a wake-up
  // or the stop ends the wait.
  const MonotonicTime target = monotonic_now().checked_add(span).value_or(kLatestMonotonic);
  MutexLock lock(mutex_);
  while (!stopped_ && !woken_) {
    if (lock.wait_until(wake_cv_, as_platform_reading(target)) == std::cv_status::timeout) break;
  }
  woken_ = false;
}

void StopSignal::wait_until(MonotonicTime deadline) const {
  MutexLock lock(mutex_);
  // Waits again after every wake-up until the deadline itself has passed,
  // so a spurious or foreign wake-up never shortens the wait; the wait
  // sleeps on the absolute monotonic deadline, with no rounding to
  // milliseconds. A deadline past the clock's range is never reached, and
  // only the stop ends the wait.
  while (!stopped_) {
    if (lock.wait_until(cv_, as_platform_reading(deadline)) == std::cv_status::timeout) return;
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
