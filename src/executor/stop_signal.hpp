// The one stop request of a scheduler. Set once, never cleared.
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

 private:
  void before_fork() override ACQUIRE(mutex_);
  void after_fork_in_parent() override RELEASE(mutex_);
  void after_fork_in_child() override RELEASE(mutex_);

  mutable Mutex mutex_;  // LockRank::Leaf
  mutable std::condition_variable cv_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  ForkEnlistment fork_enlistment_{LockRank::Leaf, *this};  // last: see ForkEnlistment
};

}  // namespace tickloom
