// The one stop request of a scheduler. Set once, never cleared.
#pragma once

#include <condition_variable>
#include <mutex>

#include "time/clock.hpp"

namespace tickloom {

class StopSignal {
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
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace tickloom
