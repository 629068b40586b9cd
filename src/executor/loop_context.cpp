#include "executor/loop_context.hpp"

#include <algorithm>
#include <condition_variable>
#include <new>
#include <utility>
#include <vector>

#include "common/fork_safety.hpp"
#include "common/mutex.hpp"
#include "common/no_destructor.hpp"
#include "common/platform.hpp"

namespace tickloom {

namespace {

thread_local const ServedLoopFrame* innermost_frame = nullptr;

// Every dispatch loop running in the process, so that interpreter exit can
// stop them all. Process-wide and never destroyed: a loop may still be ending
// while static destructors run. No stop signal is let go of while its lock
// (LockRank::Leaf) is held: the last reference would destroy the signal,
// whose fork enlistment takes a lock of its own.
struct RunningLoops final : ForkParticipant {
  struct Entry {
    std::uint64_t serial;
    platform::ThreadId thread;
    std::shared_ptr<StopSignal> stop;
  };
  Mutex mutex;
  std::condition_variable loop_ended;
  std::vector<Entry> entries GUARDED_BY(mutex);
  std::uint64_t next_serial GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;  // set by stop_all_running_loops
  // In a forked child: the entries of the parent's loops, kept aside rather
  // than let go of inside the fork handlers. Never used again.
  std::vector<std::vector<Entry>> left_by_parent GUARDED_BY(mutex);
  ForkEnlistment fork_enlistment{LockRank::Leaf, *this};

  void before_fork() override ACQUIRE(mutex) { mutex.lock(); }
  void after_fork_in_parent() override RELEASE(mutex) { mutex.unlock(); }
  void after_fork_in_child() override RELEASE(mutex) {
    // None of the listed loops runs in the child, and the forking thread
    // serves none: if it is a worker, its loop is in the parent.
    left_by_parent.push_back(std::move(entries));
    entries.clear();
    ::new (static_cast<void*>(&loop_ended)) std::condition_variable();
    innermost_frame = nullptr;
    mutex.unlock();
  }
};

RunningLoops& running_loops() {
  static NoDestructor<RunningLoops> loops;
  return *loops;
}

}  // namespace

ServedLoopFrame::ServedLoopFrame(platform::ThreadId loop_thread)
    : loop_thread_(loop_thread), outer_(innermost_frame) {
  innermost_frame = this;
}

ServedLoopFrame::~ServedLoopFrame() { innermost_frame = outer_; }

bool ServedLoopFrame::serves(platform::ThreadId loop_thread) {
  for (const ServedLoopFrame* frame = innermost_frame; frame; frame = frame->outer_) {
    if (frame->loop_thread_ == loop_thread) return true;
  }
  return false;
}

LoopRegistration::LoopRegistration(std::shared_ptr<StopSignal> stop)
    : frame_(platform::current_thread()) {
  RunningLoops& loops = running_loops();
  bool closed = false;
  {
    MutexLock lock(loops.mutex);
    serial_ = loops.next_serial++;
    closed = loops.closed;
    loops.entries.push_back({serial_, platform::current_thread(), stop});
  }
  // A loop whose thread only got going after the process began to exit
  // must not run on: stop it before its first pass.
  if (closed) stop->signal_stop();
}

LoopRegistration::~LoopRegistration() {
  RunningLoops& loops = running_loops();
  std::shared_ptr<StopSignal> stop;  // let go of after the lock
  {
    MutexLock lock(loops.mutex);
    auto it = std::find_if(loops.entries.begin(), loops.entries.end(),
                           [this](const auto& e) { return e.serial == serial_; });
    if (it != loops.entries.end()) {
      stop = std::move(it->stop);
      loops.entries.erase(it);
    }
  }
  loops.loop_ended.notify_all();
}

std::optional<platform::ThreadId> current_loop_thread() {
  if (!innermost_frame) return std::nullopt;
  return innermost_frame->loop_thread_;
}

std::vector<platform::ThreadId> served_loop_threads() {
  std::vector<platform::ThreadId> threads;
  for (const ServedLoopFrame* frame = innermost_frame; frame; frame = frame->outer_) {
    threads.push_back(frame->loop_thread_);
  }
  return threads;
}

void signal_all_running_loops() {
  RunningLoops& loops = running_loops();
  std::vector<std::shared_ptr<StopSignal>> signals;
  {
    MutexLock lock(loops.mutex);
    for (const auto& entry : loops.entries) signals.push_back(entry.stop);
  }
  for (const auto& signal : signals) signal->signal_stop();
}

AwaitedLoops close_and_signal_running_loops() {
  RunningLoops& loops = running_loops();
  std::vector<std::shared_ptr<StopSignal>> signals;
  AwaitedLoops awaited;
  {
    MutexLock lock(loops.mutex);
    loops.closed = true;
    for (const auto& entry : loops.entries) {
      signals.push_back(entry.stop);
      if (!ServedLoopFrame::serves(entry.thread)) awaited.push_back(entry.serial);
    }
  }
  // The stop signals' locks are never taken inside the list's lock.
  for (const auto& signal : signals) signal->signal_stop();
  return awaited;
}

namespace {

bool all_ended(const RunningLoops& loops, const AwaitedLoops& awaited) REQUIRES(loops.mutex) {
  return std::none_of(loops.entries.begin(), loops.entries.end(), [&](const auto& entry) {
    return std::find(awaited.begin(), awaited.end(), entry.serial) != awaited.end();
  });
}

}  // namespace

bool wait_for_loops_to_end(const AwaitedLoops& awaited, std::chrono::milliseconds slice) {
  const auto deadline = platform::monotonic_after(slice);
  RunningLoops& loops = running_loops();
  MutexLock lock(loops.mutex);
  while (!all_ended(loops, awaited)) {
    if (lock.wait_until(loops.loop_ended, deadline) == std::cv_status::timeout) {
      return all_ended(loops, awaited);
    }
  }
  return true;
}

void stop_all_running_loops() {
  const AwaitedLoops awaited = close_and_signal_running_loops();
  RunningLoops& loops = running_loops();
  MutexLock lock(loops.mutex);
  while (!all_ended(loops, awaited)) lock.wait(loops.loop_ended);
}

}  // namespace tickloom
