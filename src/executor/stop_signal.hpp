// The one stop request of a scheduler, set once and never cleared, and the
// nudges that end its dispatch loop's sleep early (wake()).
#pragma once

#include <condition_variable>

#include "common/fork_safety.hpp"
#include "common/mutex.hpp"
#include "time/clock.hpp"

namespace tickloom {

// A fork keeps the flag as it was; the child's condition variable is made
// anew, since the threads that waited on it exist only in the parent.
class StopSignal final : private ForkParticipant {
 public:
  bool stopped() const;
  // Sets the flag and wakes every waiter at once.
  void signal_stop();
  // Returns when the flag is set or the monotonic clock reaches `deadline`,
  // whichever comes first. Waits on the absolute deadline, so it never
  // returns early, and only signal_stop() ends it before the deadline.
  void wait_until(MonotonicTime deadline) const;
  // The same for a deadline `span` from now on the monotonic clock; a span
  // past the clock's range ends only with signal_stop().
  void wait_for(Duration span) const;

  // Ends the sleep of a loop in sleep_for() now, or else the next such
  // sleep at once: any number of calls before that sleep make one wake-up.
  // Waits in wait_until() and wait_for() (a retry's back-off) are not
  // disturbed.
  void wake();
  // As wait_for(), and also returns at a wake(), which it consumes. For the
  // dispatch loop's sleep between passes.
  void sleep_for(Duration span);

 private:
  void before_fork() override ACQUIRE(mutex_);
  void after_fork_in_parent() override RELEASE(mutex_);
  void after_fork_in_child() override RELEASE(mutex_);

  mutable Mutex mutex_;  // LockRank::Leaf
  mutable std::condition_variable cv_;
  std::condition_variable wake_cv_;  // sleep_for()'s alone, so wake() reaches only loops
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool woken_ GUARDED_BY(mutex_) = false;
  ForkEnlistment fork_enlistment_{LockRank::Leaf, *this};  // last: see ForkEnlistment
};

}  // namespace tickloom
