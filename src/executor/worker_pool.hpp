// The workers of one run of the dispatch loop.
//
// Each run of the loop starts its own pool and closes and joins it at its
// end; a pool is never reused. Worker i runs on a thread named
// "tickloom-worker-<i>" (the kernel keeps "tickloom-worker") and, for its
// whole life, works in turns (see work_channel.hpp): once called, it begins a
// turn of its hooks (the module takes the interpreter lock), then takes items
// one at a time in order, runs each with the retry policy and completes its
// execution, until the queue is empty or about half a millisecond has passed,
// and ends the turn.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "common/platform.hpp"
#include "executor/scheduler_core.hpp"
#include "executor/thread.hpp"
#include "executor/work_channel.hpp"
#include "executor/worker_hooks.hpp"

namespace tickloom {

class WorkerPool {
 public:
  // `hooks` must outlive the pool. `loop_thread` is the thread of the loop the
  // workers serve, as current_loop_thread() reports it on a worker.
  WorkerPool(const SchedulerCore& core, WorkerHooks& hooks, platform::ThreadId loop_thread);
  // Closes the channel and joins every worker still owned.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts workers 0 to n-1, one after the other. Returns the number of
  // workers running, or the ThreadStart error of the first thread the system
  // refused, in which case the workers already started have been closed down
  // and joined.
  Result<std::size_t> start(std::size_t n);

  // Queues every item in order under one lock, waking at most one worker.
  // Leaves `items` empty; false, and `items` untouched, when no worker is
  // left to take them.
  bool submit_batch(std::vector<WorkItem>& items);

  // Closes the channel, lets the workers finish what is queued and running,
  // and joins them in index order. Idempotent.
  void close_and_join();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<NativeThread> workers_;
};

}  // namespace tickloom
