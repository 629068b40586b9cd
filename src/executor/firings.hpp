// The path of one firing through the registry and the executions table.
//
// The two tables never call each other, and no step holds the lock of one
// while it takes the lock of the other (the lock order: common/mutex.hpp);
// this is the one place that moves a firing through both.
//
//   admit     registry: advance the schedule (unless the firing was asked
//             for outside it), coalesce or claim a slot
//             executions: open the execution, when it has a deadline, once
//             the registry lock is released; a firing whose execution
//             cannot be opened gives its slot back
//   sweep     executions: mark what passed its deadline
//             registry: count a time-out for each
//   complete  executions: take the entry out, if it has one
//             registry: record the outcome, unless the sweep already
//             counted a time-out; or count the time-out, for an execution
//             that ended past its deadline once the stop was signalled
//   abandon   executions: take the entry out, if it has one
//             registry: give back the slot, or count a time-out, as
//             complete does
//
// Between the claim and the opening, the slot exists without its execution.
// Nothing can tell: no worker holds the firing yet, a sweep finds no
// execution to time out, and a snapshot shows only the job's running count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "executor/executions.hpp"
#include "executor/observation.hpp"
#include "executor/stop_signal.hpp"
#include "executor/work_channel.hpp"
#include "registry/registry.hpp"

namespace tickloom {

class Firings {
 public:
  // All must outlive this object. `observation`, when given, counts the
  // time-outs, coalesced and missed firings, and has a notice of each
  // coalesced or missed firing queued for the listeners that want it; the
  // workers count the runs that end.
  Firings(JobRegistry& registry, ExecutionTable& executions,
          std::atomic<std::uint64_t>& next_execution_id, const StopSignal& stop,
          Observation* observation = nullptr)
      : registry_(registry),
        executions_(executions),
        next_execution_id_(next_execution_id),
        stop_(stop),
        observation_(observation) {}

  // Admits the firings asked for outside the schedule (run_job(), see
  // JobRegistry::claim_requested()), then those of the first `limit` jobs
  // due at `pass_time`, in due order: under one hold of the registry lock
  // each is coalesced or claimed; then each claimed firing's execution is
  // opened and its work item appended to `batch`. The executions' deadlines
  // count from `pass_time`. Returns false once no job due at `pass_time` is
  // left.
  bool admit_due(MonotonicTime pass_time, std::size_t limit, std::vector<WorkItem>& batch);

  // Declares every execution whose deadline is at or before `now` timed out
  // and records the time-outs. Returns how many were declared.
  std::size_t sweep_timeouts(MonotonicTime now);

  // Records the outcome of a work item's execution, unless it timed out: a
  // late outcome changes nothing. Once the stop is signalled, the loop
  // sweeps no more (at most it ends the pass it is in) but waits for its
  // workers to finish what they run; an execution that ends past its
  // deadline then is declared timed out here, exactly as a sweep would have
  // declared it. Once per item: an item without a deadline has no entry
  // that could tell a second call apart.
  // Returns false when the execution timed out instead (its outcome was not
  // recorded).
  // `ended_at`: the wall time of the end, when the caller has read it.
  // `by_deadline`: the run was ended because its deadline came (a run
  // handed over elsewhere, cancelled there); it is declared timed out here
  // unless a sweep already has, and its outcome is not recorded.
  bool complete(const WorkItem& item, const Outcome& outcome,
                std::optional<WallTime> ended_at = std::nullopt, bool by_deadline = false);

  // Gives back the running slot of an execution that never reached a worker,
  // recording nothing else, unless it timed out as complete() says. Once per
  // item, instead of complete(). A notice only gives back its place.
  void abandon(const WorkItem& item);

 private:
  // Draws the execution's id and, when it has a time-out, enters it in the
  // executions table; the item then holds the firing's slot.
  WorkItem open(JobRegistry::ClaimedFiring& firing, MonotonicTime pass_time);

  // Takes the item's execution out of the table. Says whether the caller
  // accounts for its end: false once a time-out has been counted for it, by
  // a sweep or, for an end past the deadline after the stop, here.
  bool finish(const WorkItem& item, bool by_deadline = false);

  JobRegistry& registry_;
  ExecutionTable& executions_;
  std::atomic<std::uint64_t>& next_execution_id_;
  const StopSignal& stop_;
  Observation* observation_;
};

}  // namespace tickloom
