#include "executor/dispatch.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/platform.hpp"
#include "executor/firings.hpp"
#include "executor/loop_context.hpp"
#include "executor/worker_pool.hpp"

namespace tickloom {

namespace {

constexpr Duration kMaxSleep = Duration::from_millis(200);

// How many due jobs the loop claims (under one hold of the registry lock)
// before it hands their firings over to the workers: a long pass starts with
// a small slice, so the workers begin on the first firings while the loop
// claims the rest, and doubles it with each hand-over, so a pass of n jobs
// costs about log2(n) of them. One hand-over costs one
// lock and at most one wake-up, whatever its size.
constexpr std::size_t kFirstSlice = 16;
constexpr std::size_t kLargestSlice = 1024;

MonotonicTime earlier(MonotonicTime a, std::optional<MonotonicTime> b) {
  return b ? std::min(a, *b) : a;
}

}  // namespace

void dispatch_loop(const SchedulerCore& core, WorkerHooks& hooks) {
  const CountedLoop counted(core);
  LoopRegistration registration(core.stop);
  // Linux lets a sleeping thread wake up to its "timer slack" (50 µs by
  // default) after the requested time, to batch wake-ups. Every firing would
  // inherit that lateness, so the loop asks for the minimum while it runs and
  // gives the calling thread (the user's thread under run()) its own setting
  // back afterwards.
  const platform::PreciseWakeups precise_wakeups;
  JobRegistry& registry = *core.registry;
  ExecutionTable& executions = *core.executions;
  StopSignal& stop = *core.stop;
  const Clock& clock = registry.clock();
  Observation& observation = *core.observation;
  Firings firings(registry, executions, *core.next_execution_id, stop, &observation);

  // Declared after the registration, so the loop counts as running until its
  // last worker has been joined.
  WorkerPool pool(core, hooks, platform::current_thread());
  if (Result<std::size_t> started = pool.start(std::max<std::size_t>(core.max_workers, 1));
      !started.ok()) {
    internal_failure("failed to spawn scheduler worker thread: " + started.error().payload);
  }

  // Hands the admitted items over in one go; false when no worker is left to
  // take them, in which case their slots and entries are given back, or each
  // job would count a run in progress for ever.
  std::vector<WorkItem> batch;
  const auto hand_over = [&] {
    if (pool.submit_batch(batch)) return true;
    for (const WorkItem& item : batch) firings.abandon(item);
    batch.clear();
    return false;
  };

  while (!stop.stopped()) {
    const MonotonicTime pass_time = clock.read().mono;
    firings.sweep_timeouts(pass_time);

    // Jobs not reached once the stop is set keep their due time untouched;
    // the stop is read between slices, never under the registry lock.
    std::size_t slice = kFirstSlice;
    while (!stop.stopped()) {
      const bool more = firings.admit_due(pass_time, slice, batch);
      if (!hand_over() || !more) break;
      slice = std::min(slice * 2, kLargestSlice);
    }

    const std::optional<MonotonicTime> next_due = registry.earliest_due();
    const std::optional<MonotonicTime> next_deadline = executions.earliest_deadline();
    // Read the clock afresh: dispatching a long due list takes time, and the
    // cap must not end up in the past. The wait is the span from this reading
    // to the target, so it holds for a clock that is not the system's.
    const MonotonicTime now = clock.read().mono;
    observation.pass_completed(now);
    const MonotonicTime cap = now.checked_add(kMaxSleep).value_or(now);
    const MonotonicTime target = earlier(earlier(cap, next_due), next_deadline);
    // Ended early by a wake (run_job(), resume_job(), reschedule_job()), so
    // that a firing asked for starts at once and a new due time counts.
    stop.sleep_for(target.saturating_since(now));
  }
  pool.close_and_join();
}

}  // namespace tickloom
