// The table of registered jobs of one scheduler.
//
// Lock order, for the whole system: the interpreter lock, then the registry
// lock, then the executions lock. The stop signal's lock, the work channel's
// receiver lock and the background slot's lock are never held together with
// another lock. A thread that holds the registry lock never waits for the
// interpreter lock, and nothing here calls Python while holding the lock:
// callables are released only after the lock is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/callback.hpp"
#include "registry/job_record.hpp"
#include "time/clock.hpp"

namespace tickloom {

class JobRegistry {
 public:
  // `clock` must outlive the registry; every operation that needs the
  // current time reads it when it runs.
  explicit JobRegistry(const Clock& clock = system_clock());
  ~JobRegistry();
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Computes the first due time (before locking), fills next_run_at and
  // inserts the job, replacing an entry with the same id. Returns the id, or
  // None (and inserts nothing) when the first due time cannot be represented.
  std::optional<std::string> add(JobRecord record, CallbackPtr callback);

  // Takes the entry out; its callable is released after the lock is dropped.
  bool remove(std::string_view id);

  // Copies of all records, sorted by id.
  std::vector<JobRecord> snapshot() const;

  // Ids of the enabled jobs whose next_due is at or before `now`.
  std::vector<std::string> due_job_ids(MonotonicTime now) const;

  enum class ClaimKind { Absent, Coalesced, Claimed };
  struct Claim {
    ClaimKind kind = ClaimKind::Absent;
    std::uint64_t execution_id = 0;  // set when Claimed
  };
  // Advances the job's schedule, then coalesces the firing or takes a
  // running slot. When a slot is taken, `open_execution` is called with the
  // job's timeout while the registry lock is still held, and its result is
  // the execution id.
  using OpenExecution = std::function<std::uint64_t(const std::optional<Duration>& timeout)>;
  Claim claim_due(std::string_view id, const OpenExecution& open_execution);

  struct RunParameters {
    CallbackPtr callback;
    std::uint32_t max_retries = 0;
    Duration retry_backoff;
  };
  std::optional<RunParameters> run_parameters(std::string_view id) const;

  void record_outcome(std::string_view id, const Outcome& outcome);
  // Applies one time-out to each listed job (a job listed twice gets two),
  // under one hold of the lock.
  void record_timeouts(const std::vector<std::string>& ids);
  void record_timeout(std::string_view id) { record_timeouts({std::string(id)}); }

  // Gives back the running slot of a firing that never reached a worker,
  // changing no counter besides `running` (never below 0).
  void release_slot(std::string_view id);

  std::optional<MonotonicTime> earliest_due() const;
  std::size_t size() const;

 private:
  struct Impl;
  const Clock& clock_;
  mutable std::mutex mutex_;    // the registry lock
  std::unique_ptr<Impl> impl_;  // guarded by mutex_
};

// "execution exceeded its timeout of 1.5s; the scheduler stopped waiting on
// it (the callback may still be running)"; a missing timeout reads "0ns".
std::string timeout_message(const std::optional<Duration>& timeout);

}  // namespace tickloom
