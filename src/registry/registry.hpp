// The table of registered jobs of one scheduler.
//
// Two locks (ranked in common/mutex.hpp, which states the lock order). The
// registry lock guards the table, the due order and the schedule; the
// outcome lock guards what a finished run changes (counters, last error,
// last run) and the hand-out of callables, so a worker recording a run never
// waits behind the dispatch loop's claims. `running` is an atomic count that
// claims raise under the registry lock and finishing runs lower under
// neither. Nothing here calls out while holding a lock: callables are
// released only after the locks are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fork_safety.hpp"
#include "common/mutex.hpp"
#include "registry/callback.hpp"
#include "registry/job_record.hpp"
#include "schedule/schedule.hpp"
#include "time/clock.hpp"
#include "time/due.hpp"

namespace tickloom {

// Across a fork (common/fork_safety.hpp) the registry lock and the outcome
// lock are taken before and released after; the child keeps every job and
// counter but counts no run in progress, since those runs belong to the
// parent's workers.
class JobRegistry final : private ForkParticipant {
 public:
  // A job as the registry stores it; opaque outside. A work item holds it so
  // that its worker reaches the job without looking the id up. It outlives
  // a removal of the job, which the calls that take it then notice (the
  // callable is let go of at the removal, as usual).
  struct Entry;
  using EntryRef = std::shared_ptr<Entry>;
  // The id of the job `job` names; it never changes.
  static const std::string& id_of(const EntryRef& job);
  // The name of the job `job` names; it never changes either.
  static const std::string& name_of(const EntryRef& job);

  // `clock` must outlive the registry; every operation that needs the
  // current time reads it when it runs.
  explicit JobRegistry(const Clock& clock = system_clock());
  ~JobRegistry();
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // When a job added now first comes due, read from the registry's clock:
  // the one reading a registration makes. None when that time cannot be
  // represented (an interval too long for the monotonic clock); such a job
  // can never be added.
  std::optional<DueTime> first_due(const Schedule& schedule) const;
  // The same under a job's controls, without jitter; a due time absent when
  // the job would have no firing at all (its window already over).
  std::optional<NextDue> first_due(const Schedule& schedule, const JobControls& controls) const;

  // Inserts the job, replacing an entry with the same id. It first comes due
  // at `first`, what first_due() gave for its schedule, which also fills its
  // next_run_at. Returns the id.
  std::string add(JobRecord record, CallbackPtr callback, const DueTime& first);
  // The same for a due time from first_due() under controls: the registry
  // adds the job's jitter to it, and a job with no firing is stored without
  // a due time, listed with next_run_at None.
  std::string add(JobRecord record, CallbackPtr callback, const NextDue& first);

  // Takes the entry out; its callable is released after the lock is dropped.
  bool remove(std::string_view id);

  // Takes every entry out; the callables are released after the lock is
  // dropped.
  void clear();

  // Passes `visit` to visit_held() of each callable that the table alone
  // holds (none that a run in progress shares), under the registry lock,
  // stopping at the first nonzero result, which it returns. `visit` must not
  // call into the registry.
  int visit_sole_callbacks(Callback::Visitor visit, void* context) const;

  // Copies of all records, sorted by id.
  std::vector<JobRecord> snapshot() const;

  // The controls of one job by id; each returns false, changing nothing,
  // when no job has that id; any clock reading comes before the lock.
  //
  // pause(): no firing of the job is claimed from now on, until resume();
  // it leaves the due order, its record shows enabled false and no
  // next_run_at, and its due time is held. Runs in progress go on, and
  // firings that request_run() asks for are still admitted.
  // resume(): the job rejoins the due order at its held due time while that
  // is still ahead, else at the next due time strictly after now under its
  // controls (resume_next_due(), schedule/controls.hpp): none is made up. A
  // job that had no firing left stays out of the order.
  // Both do nothing to a job already in the state asked for.
  bool pause(std::string_view id);
  bool resume(std::string_view id);

  // Asks for one firing of the job beyond its schedule, which the next
  // claim_requested() admits like a due one (claimed or coalesced); the
  // schedule is left alone. Callers wake the dispatch loop afterwards.
  bool request_run(std::string_view id);

  // The job's controls (start, end, run limit, jitter; all unset for a job
  // without), for a new schedule to be checked and placed against them.
  std::optional<JobControls> controls_of(std::string_view id) const;

  // Gives the job `schedule`, first due at `next` (first_due() for it under
  // the job's controls; none once its run limit is reached), with a fresh
  // jitter draw, keeping everything else of the job: id, callable, options,
  // controls, counters, paused state (a paused job holds `next` until it is
  // resumed). Runs in progress are unaffected. The old schedule is
  // destroyed after the lock.
  bool reschedule(std::string_view id, Schedule schedule, const NextDue& next);

  // A firing that claim_due_jobs() claimed, its job's running slot taken.
  // The claim holds that slot until take_slot() hands it on; a claim
  // destroyed before then gives the slot back (without a lock), so a firing
  // whose bookkeeping fails to open never leaves a slot taken that nothing
  // will give back.
  class ClaimedFiring {
   public:
    ClaimedFiring(ClaimedFiring&& other) noexcept = default;
    ClaimedFiring& operator=(ClaimedFiring&&) = delete;
    ClaimedFiring(const ClaimedFiring&) = delete;
    ClaimedFiring& operator=(const ClaimedFiring&) = delete;
    ~ClaimedFiring() { release_slot(job_); }

    const EntryRef& job() const { return job_; }
    const std::optional<Duration>& timeout() const { return timeout_; }
    // The due time the firing was claimed for.
    MonotonicTime due() const { return due_; }
    // The job, whose slot its new holder now gives back (record_outcome,
    // record_timeouts or release_slot).
    EntryRef take_slot() && { return std::move(job_); }

   private:
    friend class JobRegistry;
    ClaimedFiring(EntryRef job, const std::optional<Duration>& timeout, MonotonicTime due);

    EntryRef job_;  // null once moved from or taken over
    std::optional<Duration> timeout_;
    MonotonicTime due_;
  };
  // What claim_due_jobs() coalesced: how many firings and, when `keep` is
  // set, each one's job and due time.
  struct CoalescedFirings {
    bool keep = false;
    std::size_t count = 0;
    std::vector<std::pair<EntryRef, MonotonicTime>> firings;
  };
  // What claim_due_jobs() found missed: how many firings and, when `keep`
  // is set, each one's job and due time on the clock that counts suspended
  // time (its monotonic due time plus the time slept before the job was
  // placed there), so that a listener is told how late it really was.
  struct MissedFirings {
    bool keep = false;
    std::size_t count = 0;
    std::vector<std::pair<EntryRef, MonotonicTime>> firings;
  };
  // Claims the firings of the first `limit` jobs in due order whose next_due
  // is at or before `due_by`, under one hold of the lock: each job's schedule
  // moves on, then the firing is missed (counted, for a job with a misfire
  // grace whose firing comes later than that, see firing_lateness() in
  // schedule/controls.hpp), coalesced (counted, when the job already runs
  // max_instances times) or claimed and appended to `claimed`. Nothing
  // else is called under the lock: the caller opens what it needs for the
  // claimed firings after it is released. Returns how many jobs it went
  // through; fewer than `limit` means that no job due by `due_by` is left,
  // since every job gone through now comes due after the clock's current
  // reading. Coalesced firings are counted into `coalesced`, missed ones
  // into `missed`, when given. Only a due job with a grace costs a reading
  // of the time slept (and of the monotonic clock, fresh under the lock).
  std::size_t claim_due_jobs(MonotonicTime due_by, std::size_t limit,
                             std::vector<ClaimedFiring>& claimed,
                             CoalescedFirings* coalesced = nullptr,
                             MissedFirings* missed = nullptr);

  // Admits every firing that request_run() asked for since the last call,
  // under one hold of the lock: claimed and appended to `claimed` while the
  // job has a free slot, coalesced (counted) beyond that, skipped for a job
  // removed since. No schedule moves. Returns how many firings it went
  // through; takes no lock at all when none was asked for. `coalesced`, as
  // for claim_due_jobs(), each firing due when it was admitted.
  std::size_t claim_requested(std::vector<ClaimedFiring>& claimed,
                              CoalescedFirings* coalesced = nullptr);

  struct RunParameters {
    CallbackPtr callback;
    std::uint32_t max_retries = 0;
    Duration retry_backoff;
  };
  // What a worker needs to run the job `job` names, looked up when it is
  // about to run: None once the job has been removed. The callable is
  // shared, so a run in progress keeps it alive past a removal. Takes only
  // the outcome lock.
  std::optional<RunParameters> run_parameters(const EntryRef& job) const;

  // Gives back the running slot of `job` and counts the run as a success or
  // an error, setting last_error and last_run_at; ignored once the job has
  // been removed (or replaced by a job with the same id). Takes only the
  // outcome lock, so it never waits behind the dispatch loop's claims.
  // `ended_at`, when given, is the wall time of the end, which the caller
  // has read already; otherwise the clock is read here.
  void record_outcome(const EntryRef& job, const Outcome& outcome,
                      std::optional<WallTime> ended_at = std::nullopt);
  // Applies one time-out to each listed job (a job listed twice gets two),
  // under one hold of the outcome lock; removed jobs are skipped.
  void record_timeouts(const std::vector<EntryRef>& jobs);

  // Gives back the running slot of a firing of `job` that never reached a
  // worker, changing no counter besides `running` (never below 0). Takes no
  // lock.
  static void release_slot(const EntryRef& job);

  // What a preview of a job's coming due times needs, copied out under the
  // registry lock so that the search runs without it.
  struct PreviewInput {
    Schedule schedule;
    JobControls controls;
    std::uint64_t admitted = 0;
    std::optional<WallTime> next;  // the nominal next due time; None: no firing left
    const ZoneRules* local = nullptr;
  };
  // None for an unknown id.
  std::optional<PreviewInput> preview_input(std::string_view id) const;

  // The earliest next_due of all jobs; None when there are none.
  std::optional<MonotonicTime> earliest_due() const;
  // The number of registered jobs.
  std::size_t size() const;
  // The same without the registry lock, for a health check that must answer
  // while a long pass holds it; a count that a registration in progress has
  // not reached yet.
  std::size_t size_without_lock() const { return size_.load(std::memory_order_relaxed); }

  // For tests: holds the registry lock for `span`, as a pass over a huge
  // table would, so that a test can watch a loop that makes no progress.
  void hold_lock_for(Duration span) const;

  // The clock every operation reads; the dispatch loop reads it too, so that
  // due times, deadlines and passes all count on one clock.
  const Clock& clock() const { return clock_; }

 private:
  void before_fork() override ACQUIRE(mutex_, outcome_mutex_);
  void after_fork_in_parent() override RELEASE(mutex_, outcome_mutex_);
  void after_fork_in_child() override RELEASE(mutex_, outcome_mutex_);

  struct Impl;
  const Clock& clock_;
  mutable Mutex mutex_;          // the registry lock: LockRank::Registry
  mutable Mutex outcome_mutex_;  // the outcome lock: LockRank::Outcome
  // The entries' fields are guarded as Entry (registry.cpp) describes.
  std::unique_ptr<Impl> impl_ GUARDED_BY(mutex_);
  // Set under the registry lock when request_run() leaves a request, cleared
  // by the claim_requested() that takes them; read without the lock first,
  // so that a pass with nothing requested costs one load.
  std::atomic<bool> requests_pending_{false};
  // The table's size, written under the registry lock, read without it.
  std::atomic<std::size_t> size_{0};
  ForkEnlistment fork_enlistment_{LockRank::Registry, *this};  // last: see ForkEnlistment
};

// "execution exceeded its timeout of 1.5s; the scheduler stopped waiting on
// it (the callback may still be running)"; a missing timeout reads "0ns".
std::string timeout_message(const std::optional<Duration>& timeout);

}  // namespace tickloom
