// The table of pending executions and the time-out watch.
//
// Lock order: registry lock, then executions lock. open_execution() is the
// only place that nests them (it runs inside JobRegistry::claim_due);
// sweep_timeouts() and complete_execution() release the executions lock
// before they take the registry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "registry/callback.hpp"
#include "registry/registry.hpp"
#include "time/duration.hpp"

namespace tickloom {

class ExecutionTable {
 public:
  ExecutionTable();
  ~ExecutionTable();
  ExecutionTable(const ExecutionTable&) = delete;
  ExecutionTable& operator=(const ExecutionTable&) = delete;

  // Draws an id from `counter` and enters the execution, with a deadline of
  // iteration_time + timeout when there is a timeout.
  std::uint64_t open_execution(std::string job_id, const std::optional<Duration>& timeout,
                               MonotonicTime iteration_time, std::atomic<std::uint64_t>& counter);

  // Marks every execution whose deadline is at or before `now` as timed out
  // and records the time-outs in `registry`. Returns how many were marked.
  std::size_t sweep_timeouts(MonotonicTime now, JobRegistry& registry);

  // The earliest deadline among executions not yet timed out.
  std::optional<MonotonicTime> earliest_deadline() const;

  // Removes the execution; records `outcome` in `registry` unless the
  // execution was declared timed out (or is unknown), in which case the
  // outcome is dropped.
  void complete_execution(std::uint64_t execution_id, const Outcome& outcome,
                          JobRegistry& registry);

  // Removes the execution and gives back the running slot it held, recording
  // nothing else. For an execution that never reached a worker.
  void abandon_execution(std::uint64_t execution_id, JobRegistry& registry);

  std::size_t size() const;

 private:
  struct Impl;
  mutable std::mutex mutex_;    // the executions lock
  std::unique_ptr<Impl> impl_;  // guarded by mutex_
};

}  // namespace tickloom
