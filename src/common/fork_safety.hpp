// Keeping our locks and shared state consistent across fork().
//
// A forked child keeps only the thread that called fork(). Any lock another
// thread held at that moment stays held for ever in the child, and any state
// that thread was changing stays half-changed. So every object with a lock of
// its own enlists here, and the process's fork handlers (installed once by
// install_fork_handlers()) take every enlisted lock just before fork() and
// release it just after, on both sides. In the child, each object also drops
// what belonged to the parent's threads (running loops, runs in progress,
// thread handles), so the child starts from an idle, usable state.
//
// The locks are taken in the order of their ranks (LockRank, whose notes in
// common/mutex.hpp state the lock order), after the interpreter lock, which
// the thread that forks holds. Taking them all in that order cannot
// deadlock.
//
// The handlers run with the process in the middle of fork(): they must not
// call Python, and must not destroy an enlisted object (its enlistment would
// wait for the list's lock, which the handlers hold). What the child has to
// let go of is leaked instead: it belongs to threads that no longer exist.
#pragma once

#include <cstdint>

#include "common/mutex.hpp"

namespace tickloom {

// What an enlisted object does around a fork. All three run on the thread
// that forks: before_fork() in the parent, the others in the process named.
class ForkParticipant {
 public:
  // Takes the object's lock(s), waiting for the present holder.
  virtual void before_fork() = 0;
  // Releases them again.
  virtual void after_fork_in_parent() = 0;
  // Forgets what the parent's other threads were doing with the object, then
  // releases the lock(s) (or makes them anew, for a condition variable whose
  // waiters are gone).
  virtual void after_fork_in_child() = 0;

 protected:
  ~ForkParticipant() = default;
};

// While alive, `participant` takes part in every fork, with the rank of the
// first lock it takes. Declare it as the last member of its owner, so that
// it is enlisted only once everything it guards exists, and leaves before
// any of it goes.
class ForkEnlistment {
 public:
  ForkEnlistment(LockRank rank, ForkParticipant& participant);
  ~ForkEnlistment();
  ForkEnlistment(const ForkEnlistment&) = delete;
  ForkEnlistment& operator=(const ForkEnlistment&) = delete;

 private:
  LockRank rank_;
  std::uint64_t serial_;
};

// Registers the fork handlers with the system (pthread_atfork), once per
// process. Returns 0, or the error number the system gave.
int install_fork_handlers();

// How many forks the calling process is removed from the first process that
// asked (here or through install_fork_handlers()): 0 there, one more in each
// generation of children. A thread that reads a different value before and
// after a call knows the call forked and that it now runs in the child. The
// count needs a fork handler of its own; should registering it
// fail, the value never changes.
std::uint64_t fork_generation();

}  // namespace tickloom
