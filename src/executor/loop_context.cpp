#include "executor/loop_context.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/no_destructor.hpp"

namespace tickloom {

namespace {

thread_local const ServedLoopFrame* innermost_frame = nullptr;

// Every dispatch loop running in the process, so that interpreter exit can
// stop them all. Process-wide and never destroyed: a loop may still be ending
// while static destructors run. Its lock is never held together with another.
struct RunningLoops {
  struct Entry {
    std::uint64_t serial;
    pthread_t thread;
    std::shared_ptr<StopSignal> stop;
  };
  std::mutex mutex;
  std::condition_variable loop_ended;
  std::vector<Entry> entries;     // guarded by mutex
  std::uint64_t next_serial = 0;  // guarded by mutex
  bool closed = false;            // guarded by mutex; set by stop_all_running_loops
};

RunningLoops& running_loops() {
  static NoDestructor<RunningLoops> loops;
  return *loops;
}

}  // namespace

ServedLoopFrame::ServedLoopFrame(pthread_t loop_thread)
    : loop_thread_(loop_thread), outer_(innermost_frame) {
  innermost_frame = this;
}

ServedLoopFrame::~ServedLoopFrame() { innermost_frame = outer_; }

bool ServedLoopFrame::serves(pthread_t loop_thread) {
  for (const ServedLoopFrame* frame = innermost_frame; frame; frame = frame->outer_) {
    if (pthread_equal(frame->loop_thread_, loop_thread)) return true;
  }
  return false;
}

LoopRegistration::LoopRegistration(std::shared_ptr<StopSignal> stop) : frame_(pthread_self()) {
  RunningLoops& loops = running_loops();
  bool closed = false;
  {
    std::lock_guard lock(loops.mutex);
    serial_ = loops.next_serial++;
    closed = loops.closed;
    loops.entries.push_back({serial_, pthread_self(), stop});
  }
  // A loop whose thread only got going after the process began to exit
  // must not run on: stop it before its first pass.
  if (closed) stop->signal_stop();
}

LoopRegistration::~LoopRegistration() {
  RunningLoops& loops = running_loops();
  {
    std::lock_guard lock(loops.mutex);
    std::erase_if(loops.entries, [this](const auto& e) { return e.serial == serial_; });
  }
  loops.loop_ended.notify_all();
}

std::optional<pthread_t> current_loop_thread() {
  if (!innermost_frame) return std::nullopt;
  return innermost_frame->loop_thread_;
}

void signal_all_running_loops() {
  RunningLoops& loops = running_loops();
  std::vector<std::shared_ptr<StopSignal>> signals;
  {
    std::lock_guard lock(loops.mutex);
    for (const auto& entry : loops.entries) signals.push_back(entry.stop);
  }
  for (const auto& signal : signals) signal->signal_stop();
}

AwaitedLoops close_and_signal_running_loops() {
  RunningLoops& loops = running_loops();
  std::vector<std::shared_ptr<StopSignal>> signals;
  AwaitedLoops awaited;
  {
    std::lock_guard lock(loops.mutex);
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

bool all_ended(const RunningLoops& loops, const AwaitedLoops& awaited) {
  return std::none_of(loops.entries.begin(), loops.entries.end(), [&](const auto& entry) {
    return std::find(awaited.begin(), awaited.end(), entry.serial) != awaited.end();
  });
}

}  // namespace

bool wait_for_loops_to_end(const AwaitedLoops& awaited, std::chrono::milliseconds slice) {
  RunningLoops& loops = running_loops();
  std::unique_lock lock(loops.mutex);
  return loops.loop_ended.wait_for(lock, slice, [&] { return all_ended(loops, awaited); });
}

void stop_all_running_loops() {
  const AwaitedLoops awaited = close_and_signal_running_loops();
  RunningLoops& loops = running_loops();
  std::unique_lock lock(loops.mutex);
  loops.loop_ended.wait(lock, [&] { return all_ended(loops, awaited); });
}

}  // namespace tickloom
