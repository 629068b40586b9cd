#include "executor/dispatch.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "executor/firings.hpp"
#include "executor/loop_context.hpp"
#include "executor/worker_pool.hpp"

namespace tickloom {

namespace {

constexpr Duration kMaxSleep = Duration::from_millis(200);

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

void dispatch_loop(const SchedulerCore& core, WorkerHooks& hooks) {
  LoopRegistration registration(core.stop);
  const ScopedTimerSlack precise_wakeups;
  JobRegistry& registry = *core.registry;
  ExecutionTable& executions = *core.executions;
  const StopSignal& stop = *core.stop;
  const Clock& clock = registry.clock();
  Firings firings(registry, executions, *core.next_execution_id);

  // Declared after the registration, so the loop counts as running until its
  // last worker has been joined.
  WorkerPool pool(core, hooks, pthread_self());
  if (Result<std::size_t> started = pool.start(std::max<std::size_t>(core.max_workers, 1));
      !started.ok()) {
    internal_failure("failed to spawn scheduler worker thread: " + started.error().payload);
  }

  std::vector<std::string> due;
  while (!stop.stopped()) {
    const MonotonicTime pass_time = clock.read().mono;
    firings.sweep_timeouts(pass_time);
    due = registry.due_job_ids(pass_time);

    for (const std::string& job_id : due) {
      // Jobs not reached once the stop is set keep their due time untouched.
      if (stop.stopped()) break;
      std::optional<WorkItem> item = firings.admit(job_id, pass_time);
      if (!item) continue;
      const std::uint64_t execution_id = item->execution_id;
      if (!pool.submit(std::move(*item))) {
        // No worker is left to take it: give back the slot and the entry, or
        // the job would count a run in progress for ever.
        firings.abandon(execution_id);
        break;
      }
    }

    const std::optional<MonotonicTime> next_due = registry.earliest_due();
    const std::optional<MonotonicTime> next_deadline = executions.earliest_deadline();
    // Read the clock afresh: dispatching a long due list takes time, and the
    // cap must not end up in the past. The wait is the span from this reading
    // to the target, so it holds for a clock that is not the system's.
    const MonotonicTime now = clock.read().mono;
    const MonotonicTime cap = now.checked_add(kMaxSleep).value_or(now);
    const MonotonicTime target = earlier(earlier(cap, next_due), next_deadline);
    stop.wait_for(target.saturating_since(now));
  }
  pool.close_and_join();
}

}  // namespace tickloom
