// What the parts of one scheduler share: the state that loops, workers and
// the module surface hold, and the calls a worker makes into its embedder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "executor/executions.hpp"
#include "executor/stop_signal.hpp"
#include "registry/registry.hpp"

namespace tickloom {

// The shared state of one scheduler, as every loop and worker holds it. The
// loop reads the registry's clock.
struct SchedulerCore {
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

}  // namespace tickloom
