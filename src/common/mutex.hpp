// Our mutexes: the order in which they are taken, the one mutex type of the
// core layers, and the annotations with which clang checks who holds what.
//
// Lock order, for the whole process. Every mutex of ours has a rank below;
// a thread that holds a lock takes another only of a later rank, and only
// where the rank's note allows it. Ranked first of all, and not ours: the
// interpreter lock. A thread that holds one of our locks never waits for
// the interpreter lock, and nothing calls Python (which may call back into
// us) while holding one of ours: callables are released, and exceptions
// made, only after the locks are dropped.
//
//   interpreter lock   taken before any of ours, never while one is held
//   ForkList           the list of fork participants; taken first by the
//                      fork handlers, which then take every other lock, in
//                      rank order (common/fork_safety.hpp); otherwise alone
//   Registry           a registry's table lock (registry/registry.hpp)
//   Outcome            a registry's outcome lock: alone, or inside its own
//                      registry's table lock; never any lock inside it
//   Executions         an executions table's lock (executor/executions.hpp):
//                      always alone
//   Leaf               every other lock: the stop signal's, the work
//                      channel's, the running-loop list's, the zone cache's,
//                      and the module's (the background slot's, the
//                      lifecycle's, the pending releases', the SystemExit
//                      hand-over's); always alone
//
// So the only nesting outside a fork is a registry's table lock, then its
// outcome lock.
//
// Rules of use:
// - Every mutex of ours is a `Mutex`, taken through a scoped
//   `MutexLock`, and what it guards is marked `GUARDED_BY(mutex)`; clang
//   (-Wthread-safety, on in every clang build) checks each access.
// - A condition variable is a std::condition_variable waited on through
//   MutexLock::wait() or wait_until() (whose deadline is on the monotonic
//   clock of common/platform.hpp), in a loop on the guarded predicate
//   written in the function that holds the lock: the analysis does not look
//   into a predicate lambda.
// - A lock held across a fork is taken in before_fork(), annotated
//   ACQUIRE(mutex), and released in both after_fork_*() handlers, annotated
//   RELEASE(mutex).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/platform.hpp"

// Clang's thread-safety attributes; nothing for other compilers.
#if defined(__clang__)
#define TICKLOOM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TICKLOOM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TICKLOOM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TICKLOOM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TICKLOOM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TICKLOOM_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TICKLOOM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TICKLOOM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TICKLOOM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TICKLOOM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TICKLOOM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tickloom {

// The ranks above, in order. A fork participant (common/fork_safety.hpp)
// enlists with the rank of the first lock it takes.
enum class LockRank : std::uint8_t {
  ForkList,
  Registry,
  Outcome,
  Executions,
  Leaf,
};

// A std::mutex that clang's analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for the object's life, like std::lock_guard, and lets a
// condition variable give it up for the length of a wait.
//
// Example:
//   MutexLock lock(mutex_);
//   while (!stopped_) lock.wait(cv_);
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
    held_ = std::unique_lock(mutex_.mutex_, std::adopt_lock);
  }
  ~MutexLock() RELEASE() {
    held_.release();
    mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on `cv` until notified (or woken spuriously), without the lock
  // meanwhile; the lock is held again on return.
  void wait(std::condition_variable& cv) { cv.wait(held_); }
  // The same, ending once the monotonic clock reaches `deadline`
  // (platform::wait_until()): returns std::cv_status::timeout only then.
  std::cv_status wait_until(std::condition_variable& cv, platform::MonotonicReading deadline) {
    return platform::wait_until(cv, held_, deadline);
  }

 private:
  Mutex& mutex_;
  std::unique_lock<std::mutex> held_;  // mutex_'s, for the waits
};

}  // namespace tickloom
