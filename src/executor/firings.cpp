#include "executor/firings.hpp"

#include <utility>
#include <vector>

namespace tickloom {

WorkItem Firings::open(JobRegistry::ClaimedFiring& firing, MonotonicTime pass_time) {
  const std::uint64_t id = next_execution_id_.fetch_add(1, std::memory_order_relaxed);
  bool watched = false;
  if (firing.timeout()) {
    watched = executions_.open_execution(id, firing.job(), *firing.timeout(), pass_time);
  }
  const MonotonicTime due = firing.due();
  return WorkItem{id, std::move(firing).take_slot(), watched, false, false, due};
}

bool Firings::admit_due(MonotonicTime pass_time, std::size_t limit, std::vector<WorkItem>& batch) {
  std::vector<JobRegistry::ClaimedFiring> claimed;
  JobRegistry::CoalescedFirings coalesced;
  coalesced.keep = observation_ && (observation_->wanted() & event_bit(EventKind::Coalesced));
  JobRegistry::CoalescedFirings* noted = observation_ ? &coalesced : nullptr;
  JobRegistry::MissedFirings missed;
  missed.keep = observation_ && (observation_->wanted() & event_bit(EventKind::Missed));
  JobRegistry::MissedFirings* missed_noted = observation_ ? &missed : nullptr;
  registry_.claim_requested(claimed, noted);
  const std::size_t gone_through =
      registry_.claim_due_jobs(pass_time, limit, claimed, noted, missed_noted);
  // Room first, so that no failing allocation leaves an execution open that
  // no item carries. Should opening fail, the firings not yet opened give
  // their slots back as `claimed` goes.
  batch.reserve(batch.size() + claimed.size() + coalesced.firings.size() + missed.firings.size());
  for (JobRegistry::ClaimedFiring& firing : claimed) batch.push_back(open(firing, pass_time));
  if (observation_) {
    observation_->count_coalesced(coalesced.count);
    for (auto& [job, due] : coalesced.firings) {
      if (!observation_->reserve_notice()) continue;
      batch.push_back(WorkItem{0, std::move(job), false, true, false, due});
    }
    observation_->count_missed(missed.count);
    for (auto& [job, due] : missed.firings) {
      if (!observation_->reserve_notice()) continue;
      batch.push_back(WorkItem{0, std::move(job), false, true, true, due});
    }
  }
  return gone_through == limit;
}

std::size_t Firings::sweep_timeouts(MonotonicTime now) {
  const std::vector<JobRegistry::EntryRef> timed_out = executions_.sweep_timeouts(now);
  if (!timed_out.empty()) registry_.record_timeouts(timed_out);
  if (observation_) observation_->count_timeouts(timed_out.size());
  return timed_out.size();
}

bool Firings::finish(const WorkItem& item, bool by_deadline) {
  if (!item.watched) return true;
  const std::optional<FinishedExecution> finished = executions_.finish(item.execution_id);
  if (!finished || finished->timed_out) return false;
  // Taken out, the execution is this call's alone: a sweep that comes now
  // no longer finds it. While the loop sweeps, an end past the deadline
  // that beat the sweep to it counts as it ended. A run handed over
  // elsewhere and cancelled there for its deadline timed out, whichever
  // clock noticed first.
  if (by_deadline || (stop_.stopped() && finished->deadline <= registry_.clock().read().mono)) {
    registry_.record_timeouts({item.job});
    if (observation_) observation_->count_timeouts(1);
    return false;
  }
  return true;
}

bool Firings::complete(const WorkItem& item, const Outcome& outcome,
                       std::optional<WallTime> ended_at, bool by_deadline) {
  if (!finish(item, by_deadline)) return false;
  registry_.record_outcome(item.job, outcome, ended_at);
  return true;
}

void Firings::abandon(const WorkItem& item) {
  if (item.notice) {
    if (observation_) observation_->notice_done();
    return;
  }
  if (finish(item)) JobRegistry::release_slot(item.job);
}

}  // namespace tickloom
