// The dispatch loop: finds due jobs, admits their firings and hands them to
// its worker pool.
#pragma once

#include "executor/scheduler_core.hpp"
#include "executor/worker_hooks.hpp"

namespace tickloom {

// Runs the loop until the stop signal is set and every worker of this run has
// ended. Starts `max_workers` workers named "tickloom-worker-0" onward first;
// if the system refuses one, calls internal_failure("failed to spawn
// scheduler worker thread: ...") after joining the workers already started.
// Every pass reads the registry's clock: due times, time-out deadlines and
// the loop's waits all count on it. Counts as running on `core` (see
// CountedLoop) until it returns. Never takes the interpreter lock.
void dispatch_loop(const SchedulerCore& core, WorkerHooks& hooks);

}  // namespace tickloom
