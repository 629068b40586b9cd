// The path of one firing through the registry and the executions table.
//
// The two tables never call each other; this is the one place that moves a
// firing through both, in the documented lock order: the registry lock is
// taken first, and the executions lock only ever inside it (in admit()) or
// on its own.
//
//   admit     registry: advance the schedule, coalesce or claim a slot
//             executions: open the execution (inside the registry lock)
//   sweep     executions: mark what passed its deadline
//             registry: count a time-out for each
//   complete  executions: take the entry out
//             registry: record the outcome, unless the sweep already did
//   abandon   executions: take the entry out
//             registry: give back the slot, unless the sweep already did
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "executor/executions.hpp"
#include "executor/work_channel.hpp"
#include "registry/registry.hpp"

namespace tickloom {

class Firings {
 public:
  // All three must outlive this object.
  Firings(JobRegistry& registry, ExecutionTable& executions,
          std::atomic<std::uint64_t>& next_execution_id)
      : registry_(registry), executions_(executions), next_execution_id_(next_execution_id) {}

  // Claims a firing of a due job for the pass that began at `pass_time`.
  // Returns the work item for a worker, or None when the job is gone or the
  // firing was coalesced. The execution's deadline counts from `pass_time`.
  // Takes the id by value: the loop's due list is thrown away after the
  // pass, so it moves each id on into the work item.
  std::optional<WorkItem> admit(std::string job_id, MonotonicTime pass_time);

  // admit() for the first `limit` jobs due at `pass_time`, in due order and
  // under one hold of the registry lock, appending the work items to `batch`.
  // Returns false once no job due at `pass_time` is left.
  bool admit_due(MonotonicTime pass_time, std::size_t limit, std::vector<WorkItem>& batch);

  // Declares every execution whose deadline is at or before `now` timed out
  // and records the time-outs. Returns how many were declared.
  std::size_t sweep_timeouts(MonotonicTime now);

  // Records the outcome of an execution, unless it was declared timed out
  // (its late outcome changes nothing) or is unknown.
  void complete(std::uint64_t execution_id, const Outcome& outcome);
  // The same for a work item's execution, reaching its job through the item.
  void complete(const WorkItem& item, const Outcome& outcome);

  // Gives back the running slot of an execution that never reached a worker,
  // recording nothing else.
  void abandon(std::uint64_t execution_id);

 private:
  JobRegistry& registry_;
  ExecutionTable& executions_;
  std::atomic<std::uint64_t>& next_execution_id_;
};

}  // namespace tickloom
