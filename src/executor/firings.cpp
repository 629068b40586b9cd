#include "executor/firings.hpp"

#include <utility>
#include <vector>

namespace tickloom {

WorkItem Firings::open(const JobRegistry::EntryRef& job, const std::optional<Duration>& timeout,
                       MonotonicTime pass_time) {
  WorkItem item{next_execution_id_.fetch_add(1, std::memory_order_relaxed), job, false};
  if (timeout)
    item.watched = executions_.open_execution(item.execution_id, job, *timeout, pass_time);
  return item;
}

bool Firings::admit_due(MonotonicTime pass_time, std::size_t limit, std::vector<WorkItem>& batch) {
  // Runs inside the registry lock, so that the slot and the execution appear
  // together: no sweep, completion or snapshot sees one without the other.
  class Opener final : public JobRegistry::ClaimSink {
   public:
    Opener(Firings& firings, MonotonicTime pass_time, std::vector<WorkItem>& batch)
        : firings_(firings), pass_time_(pass_time), batch_(batch) {}
    void claimed(const JobRegistry::EntryRef& job,
                 const std::optional<Duration>& timeout) override {
      // The batch has room (admit_due reserved it), so that no failing
      // allocation leaves an execution open that no item carries.
      batch_.push_back(firings_.open(job, timeout, pass_time_));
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
  const std::vector<JobRegistry::EntryRef> timed_out = executions_.sweep_timeouts(now);
  if (!timed_out.empty()) registry_.record_timeouts(timed_out);
  return timed_out.size();
}

// Whether the item's execution is still the item's to account for: false
// once a sweep declared it timed out, which freed its slot.
bool Firings::finish(const WorkItem& item) {
  if (!item.watched) return true;
  std::optional<FinishedExecution> finished = executions_.finish(item.execution_id);
  return finished && !finished->timed_out;
}

void Firings::complete(const WorkItem& item, const Outcome& outcome) {
  if (finish(item)) registry_.record_outcome(item.job, outcome);
}

void Firings::abandon(const WorkItem& item) {
  if (finish(item)) JobRegistry::release_slot(item.job);
}

}  // namespace tickloom
