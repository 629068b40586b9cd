// What the parts of one scheduler share: the state that loops, workers and
// the module surface hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "executor/executions.hpp"
#include "executor/observation.hpp"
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
  // How many loops run on this core, shared by every copy of it; see
  // CountedLoop.
  std::shared_ptr<std::atomic<std::size_t>> running_loops =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Counters, recent timings and the event sink, shared by every copy.
  std::shared_ptr<Observation> observation = std::make_shared<Observation>();
  // The embedder's host for runs handed over from the workers (see
  // AttemptContext), opaque here; null when it has none, and then the
  // workers pass their attempts no context at all.
  std::shared_ptr<void> deferral_host;

  // Whether a loop counts as running on this core. A loop's workers have
  // all been joined by the time its count is dropped.
  bool loop_running() const { return running_loops->load(std::memory_order_acquire) > 0; }
};

// Counts one loop as running on a core for the guard's life. dispatch_loop()
// holds one for as long as it runs. A caller that must be sure a loop counts
// from a given moment on (before its thread exists, say) takes one itself
// and hands it over with the loop's body: a copy counts again, so the count
// never drops in between.
class CountedLoop {
 public:
  explicit CountedLoop(const SchedulerCore& core) : count_(core.running_loops) { raise(); }
  CountedLoop(const CountedLoop& other) : count_(other.count_) { raise(); }
  CountedLoop& operator=(const CountedLoop&) = delete;
  ~CountedLoop() { count_->fetch_sub(1, std::memory_order_acq_rel); }

 private:
  void raise() { count_->fetch_add(1, std::memory_order_acq_rel); }

  std::shared_ptr<std::atomic<std::size_t>> count_;
};

}  // namespace tickloom
