#include "executor/dispatch.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/no_destructor.hpp"
#include "executor/thread.hpp"
#include "executor/worker_pool.hpp"

namespace tickloom {

namespace {

constexpr Duration kMaxSleep = Duration::from_millis(200);

// Every dispatch loop running in the process, so that interpreter exit can
// stop them all. Process-wide and never destroyed: a loop may still be ending
// while static destructors run.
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

// Lists the calling loop among the running loops for its lifetime, and marks
// its thread as serving it.
class LoopRegistration {
 public:
  explicit LoopRegistration(std::shared_ptr<StopSignal> stop) : frame_(pthread_self()) {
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
  ~LoopRegistration() {
    RunningLoops& loops = running_loops();
    {
      std::lock_guard lock(loops.mutex);
      std::erase_if(loops.entries, [this](const auto& e) { return e.serial == serial_; });
    }
    loops.loop_ended.notify_all();
  }
  LoopRegistration(const LoopRegistration&) = delete;
  LoopRegistration& operator=(const LoopRegistration&) = delete;

 private:
  ServedLoopFrame frame_;
  std::uint64_t serial_ = 0;
};

// Linux lets a sleeping thread wake up to its "timer slack" (50 µs by
// default) after the requested time, to batch wake-ups. Every firing would
// inherit that lateness, so the loop asks for the minimum while it runs and
// gives the calling thread (the user's thread under run()) its own setting
// back afterwards.
class ScopedTimerSlack {
 public:
  ScopedTimerSlack() : previous_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    if (previous_ > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  }
  ~ScopedTimerSlack() {
    if (previous_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
  }
  ScopedTimerSlack(const ScopedTimerSlack&) = delete;
  ScopedTimerSlack& operator=(const ScopedTimerSlack&) = delete;

 private:
  const int previous_;
};

MonotonicTime earlier(MonotonicTime a, std::optional<MonotonicTime> b) {
  return b ? std::min(a, *b) : a;
}

}  // namespace

void dispatch_loop(const SchedulerShares& shares, WorkerHooks& hooks) {
  LoopRegistration registration(shares.stop);
  const ScopedTimerSlack precise_wakeups;
  JobRegistry& registry = *shares.registry;
  ExecutionTable& executions = *shares.executions;
  const StopSignal& stop = *shares.stop;

  // Declared after the registration, so the loop counts as running until its
  // last worker has been joined.
  WorkerPool pool(shares, hooks, pthread_self());
  if (const int error = pool.start(std::max<std::size_t>(shares.max_workers, 1)); error != 0) {
    internal_failure("failed to spawn scheduler worker thread: " + os_error_text(error));
  }

  std::vector<std::string> due;
  while (!stop.stopped()) {
    const MonotonicTime iteration_time = monotonic_now();
    executions.sweep_timeouts(iteration_time, registry);
    due = registry.due_job_ids(iteration_time);

    for (const std::string& job_id : due) {
      // Jobs not reached once the stop is set keep their due time untouched.
      if (stop.stopped()) break;
      const JobRegistry::Claim claim =
          registry.claim_due(job_id, [&](const std::optional<Duration>& timeout) {
            return executions.open_execution(job_id, timeout, iteration_time,
                                             *shares.next_execution_id);
          });
      if (claim.kind != JobRegistry::ClaimKind::Claimed) continue;
      if (!pool.submit({job_id, claim.execution_id})) {
        // No worker is left to take it: give back the slot and the entry, or
        // the job would count a run in progress for ever.
        executions.abandon_execution(claim.execution_id, registry);
        break;
      }
    }

    // Read the clock afresh: dispatching a long due list takes time, and the
    // cap must not end up in the past.
    const MonotonicTime cap = monotonic_now().checked_add(kMaxSleep).value_or(iteration_time);
    const MonotonicTime target =
        earlier(earlier(cap, registry.earliest_due()), executions.earliest_deadline());
    stop.wait_until(target);
  }
  pool.close_and_join();
}

std::optional<pthread_t> current_loop_thread() {
  const ServedLoopFrame* frame = ServedLoopFrame::innermost();
  if (!frame) return std::nullopt;
  return frame->loop_thread();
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

void stop_all_running_loops() {
  RunningLoops& loops = running_loops();
  std::vector<std::shared_ptr<StopSignal>> signals;
  std::vector<std::uint64_t> awaited;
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

  std::unique_lock lock(loops.mutex);
  loops.loop_ended.wait(lock, [&] {
    return std::none_of(loops.entries.begin(), loops.entries.end(), [&](const auto& entry) {
      return std::find(awaited.begin(), awaited.end(), entry.serial) != awaited.end();
    });
  });
}

}  // namespace tickloom
