// The table of pending executions that have a deadline, and the time-out
// watch.
//
// An execution without a time-out is never entered: nothing would ever look
// it up, and its work item carries all that finishing it needs. The table
// says what happened to an execution and the caller (see firings.hpp)
// records that in the registry. Nothing is called while its lock is held
// (LockRank::Executions, common/mutex.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/fork_safety.hpp"
#include "common/mutex.hpp"
#include "registry/registry.hpp"
#include "time/duration.hpp"

namespace tickloom {

// An execution taken out of the table.
struct FinishedExecution {
  JobRegistry::EntryRef job;
  MonotonicTime deadline;
  // Declared timed out by a sweep, which has already accounted for it.
  bool timed_out = false;
};

// Across a fork the executions lock is taken before and released after; the
// child's table is empty, since every pending execution is a run of the
// parent's workers.
class ExecutionTable final : private ForkParticipant {
 public:
  ExecutionTable();
  ~ExecutionTable();
  ExecutionTable(const ExecutionTable&) = delete;
  ExecutionTable& operator=(const ExecutionTable&) = delete;

  // Enters execution `id` of `job` with a deadline of iteration_time +
  // timeout. False, and nothing entered, when that deadline lies beyond the
  // clock's range: it could never be reached.
  bool open_execution(std::uint64_t id, JobRegistry::EntryRef job, Duration timeout,
                      MonotonicTime iteration_time);

  // Marks every execution whose deadline is at or before `now` as timed out.
  // Returns the job of each one marked (a job with two such executions is
  // listed twice). Marked entries stay until finish() takes them.
  std::vector<JobRegistry::EntryRef> sweep_timeouts(MonotonicTime now);

  // The earliest deadline among executions not yet timed out.
  std::optional<MonotonicTime> earliest_deadline() const;

  // The deadline of an execution still in the table (timed out or not).
  std::optional<MonotonicTime> deadline_of(std::uint64_t execution_id) const;

  // Takes the execution out of the table; None when it is unknown (or was
  // already taken).
  std::optional<FinishedExecution> finish(std::uint64_t execution_id);

  std::size_t size() const;

 private:
  void before_fork() override ACQUIRE(mutex_);
  void after_fork_in_parent() override RELEASE(mutex_);
  void after_fork_in_child() override RELEASE(mutex_);

  struct Impl;
  mutable Mutex mutex_;  // the executions lock: LockRank::Executions
  std::unique_ptr<Impl> impl_ GUARDED_BY(mutex_);
  ForkEnlistment fork_enlistment_{LockRank::Executions, *this};  // last: see ForkEnlistment
};

}  // namespace tickloom
