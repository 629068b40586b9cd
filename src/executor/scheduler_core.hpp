// What the parts of one scheduler share: the state that loops, workers and
// the module surface hold.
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

}  // namespace tickloom
