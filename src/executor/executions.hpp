// The table of pending executions and the time-out watch.
//
// It knows nothing of the registry: it says what happened to an execution
// and the caller (see firings.hpp) records that in the registry. Its lock is
// the innermost of the system; nothing is called while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fork_safety.hpp"
#include "time/duration.hpp"

namespace tickloom {

// An execution taken out of the table.
struct FinishedExecution {
  std::string job_id;
  // Declared timed out by a sweep, which has already accounted for it.
  bool timed_out = false;
};

// Across a fork the executions lock is taken before and released after; the
// child's table is empty, since every pending execution is a run of the
// parent's workers.
class ExecutionTable : private ForkParticipant {
 public:
  ExecutionTable();
  ~ExecutionTable();
  ExecutionTable(const ExecutionTable&) = delete;
  ExecutionTable& operator=(const ExecutionTable&) = delete;

  // Draws an id from `counter` and enters the execution, with a deadline of
  // iteration_time + timeout when there is a timeout.
  std::uint64_t open_execution(std::string job_id, const std::optional<Duration>& timeout,
                               MonotonicTime iteration_time, std::atomic<std::uint64_t>& counter);

  // Marks every execution whose deadline is at or before `now` as timed out.
  // Returns the job id of each one marked (a job with two such executions is
  // listed twice). Marked entries stay until finish() takes them.
  std::vector<std::string> sweep_timeouts(MonotonicTime now);

  // The earliest deadline among executions not yet timed out.
  std::optional<MonotonicTime> earliest_deadline() const;

  // Takes the execution out of the table; None when it is unknown (or was
  // already taken).
  std::optional<FinishedExecution> finish(std::uint64_t execution_id);

  std::size_t size() const;

 private:
  void before_fork() override;
  void after_fork_in_parent() override;
  void after_fork_in_child() override;

  struct Impl;
  mutable std::mutex mutex_;                                     // the executions lock
  std::unique_ptr<Impl> impl_;                                   // guarded by mutex_
  std::unique_lock<std::mutex> fork_hold_;                       // mutex_, held across a fork
  ForkEnlistment fork_enlistment_{ForkRank::Executions, *this};  // last: see ForkEnlistment
};

}  // namespace tickloom
