// The dispatch loop and its worker pool.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "executor/executions.hpp"
#include "executor/stop_signal.hpp"
#include "registry/registry.hpp"

namespace tickloom {

// The shared state of one scheduler, as every loop and worker holds it.
struct SchedulerShares {
  std::shared_ptr<JobRegistry> registry;
  std::shared_ptr<ExecutionTable> executions;
  std::shared_ptr<std::atomic<std::uint64_t>> next_execution_id;
  std::shared_ptr<StopSignal> stop;
  std::size_t max_workers = 1;
};

// Calls made on every worker thread: once when it starts, before it takes
// any item, and once when it is about to end. The module surface uses them to
// keep one interpreter thread state for the worker's whole life.
class WorkerHooks {
 public:
  virtual ~WorkerHooks() = default;
  virtual void on_worker_start() {}
  virtual void on_worker_end() {}
};

// Runs the loop until the stop signal is set and every worker of this run has
// ended. Starts `max_workers` workers named "tickloom-worker-0" onward first;
// if the system refuses one, calls internal_failure("failed to spawn
// scheduler worker thread: ...") after joining the workers already started.
// Never takes the interpreter lock.
void dispatch_loop(const SchedulerShares& shares, WorkerHooks& hooks);

// The thread running the dispatch loop that the calling thread serves: the
// loop's own thread, or the loop thread of the pool the calling worker
// belongs to. None on any other thread.
std::optional<pthread_t> current_loop_thread();

// Signals every running loop of the process to stop, without waiting.
void signal_all_running_loops();

// For interpreter exit: signals every running loop of the process to stop
// and waits until each has returned, except the loop that the calling thread
// serves, which is only signalled (waiting for it would wait for ourselves).
// Loops that start afterwards stop before their first pass.
void stop_all_running_loops();

}  // namespace tickloom
