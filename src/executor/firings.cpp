#include "executor/firings.hpp"

#include <utility>
#include <vector>

namespace tickloom {

std::optional<WorkItem> Firings::admit(std::string job_id, MonotonicTime pass_time) {
  std::uint64_t execution_id = 0;
  {
    JobRegistry::Claim claim = registry_.claim_due(job_id);  // holds the registry lock
    if (claim.kind() != JobRegistry::ClaimKind::Claimed) return std::nullopt;
    // Opened while the claim holds the registry lock, so the slot and the
    // execution appear together: no sweep, completion or snapshot sees one
    // without the other.
    execution_id =
        executions_.open_execution(job_id, claim.timeout(), pass_time, next_execution_id_);
    claim.take_slot();
  }
  return WorkItem{std::move(job_id), execution_id, nullptr};
}

bool Firings::admit_due(MonotonicTime pass_time, std::size_t limit, std::vector<WorkItem>& batch) {
  // Runs inside the registry lock: the slot and the execution appear
  // together, as in admit().
  class Opener final : public JobRegistry::ClaimSink {
   public:
    Opener(Firings& firings, MonotonicTime pass_time, std::vector<WorkItem>& batch)
        : firings_(firings), pass_time_(pass_time), batch_(batch) {}
    void claimed(const std::string& id, const std::optional<Duration>& timeout,
                 JobRegistry::EntryRef job) override {
      // The item is made first and the batch has room (admit_due reserved
      // it), so that no failing allocation leaves an execution open that no
      // item carries.
      WorkItem item{id, 0, std::move(job)};
      item.execution_id =
          firings_.executions_.open_execution(id, timeout, pass_time_, firings_.next_execution_id_);
      batch_.push_back(std::move(item));
    }

   private:
    Firings& firings_;
    MonotonicTime pass_time_;
    std::vector<WorkItem>& batch_;
  };
  batch.reserve(batch.size() + limit);
  Opener opener(*this, pass_time, batch);
  return registry_.claim_due_jobs(pass_time, limit, opener) == limit;
}

std::size_t Firings::sweep_timeouts(MonotonicTime now) {
  const std::vector<std::string> timed_out = executions_.sweep_timeouts(now);
  if (!timed_out.empty()) registry_.record_timeouts(timed_out);
  return timed_out.size();
}

void Firings::complete(std::uint64_t execution_id, const Outcome& outcome) {
  std::optional<FinishedExecution> finished = executions_.finish(execution_id);
  // A timed-out execution was accounted for by the sweep, which also freed
  // its slot.
  if (finished && !finished->timed_out) registry_.record_outcome(finished->job_id, outcome);
}

void Firings::complete(const WorkItem& item, const Outcome& outcome) {
  if (!item.job) {
    complete(item.execution_id, outcome);
    return;
  }
  std::optional<FinishedExecution> finished = executions_.finish(item.execution_id);
  if (finished && !finished->timed_out) registry_.record_outcome(item.job, outcome);
}

void Firings::abandon(std::uint64_t execution_id) {
  std::optional<FinishedExecution> finished = executions_.finish(execution_id);
  if (finished && !finished->timed_out) registry_.release_slot(finished->job_id);
}

}  // namespace tickloom
