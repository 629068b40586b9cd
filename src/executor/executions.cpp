#include "executor/executions.hpp"

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tickloom {

namespace {

struct Execution {
  JobRegistry::EntryRef job;
  MonotonicTime deadline;
  bool timed_out = false;
};

}  // namespace

// The entries by id, plus an index of the (deadline, id) pairs of entries
// not yet timed out. The index makes the sweep cost
// proportional to what actually times out, and earliest_deadline() constant,
// however many executions are pending.
struct ExecutionTable::Impl {
  std::unordered_map<std::uint64_t, Execution> entries;
  std::set<std::pair<MonotonicTime, std::uint64_t>> watched;

  // Takes the entry out of the table and the index; None when unknown.
  std::optional<Execution> take(std::uint64_t id) {
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    Execution execution = std::move(it->second);
    entries.erase(it);
    if (!execution.timed_out) watched.erase({execution.deadline, id});
    return execution;
  }
};

ExecutionTable::ExecutionTable() : impl_(std::make_unique<Impl>()) {}
ExecutionTable::~ExecutionTable() = default;

bool ExecutionTable::open_execution(std::uint64_t id, JobRegistry::EntryRef job, Duration timeout,
                                    MonotonicTime iteration_time) {
  const std::optional<MonotonicTime> deadline = iteration_time.checked_add(timeout);
  if (!deadline) return false;
  MutexLock lock(mutex_);
  // Only reachable if the 64-bit counter wrapped onto a pending entry; the
  // newer execution replaces it.
  impl_->take(id);
  impl_->entries.emplace(id, Execution{std::move(job), *deadline, false});
  impl_->watched.emplace(*deadline, id);
  return true;
}

std::vector<JobRegistry::EntryRef> ExecutionTable::sweep_timeouts(MonotonicTime now) {
  std::vector<JobRegistry::EntryRef> timed_out_jobs;
  MutexLock lock(mutex_);
  auto& watched = impl_->watched;
  while (!watched.empty() && watched.begin()->first <= now) {
    const std::uint64_t id = watched.begin()->second;
    watched.erase(watched.begin());
    auto entry = impl_->entries.find(id);
    if (entry == impl_->entries.end()) {
      internal_failure("watched execution " + std::to_string(id) + " has no entry");
    }
    entry->second.timed_out = true;
    timed_out_jobs.push_back(entry->second.job);
  }
  return timed_out_jobs;
}

std::optional<MonotonicTime> ExecutionTable::earliest_deadline() const {
  MutexLock lock(mutex_);
  if (impl_->watched.empty()) return std::nullopt;
  return impl_->watched.begin()->first;
}

std::optional<MonotonicTime> ExecutionTable::deadline_of(std::uint64_t execution_id) const {
  MutexLock lock(mutex_);
  const auto found = impl_->entries.find(execution_id);
  if (found == impl_->entries.end()) return std::nullopt;
  return found->second.deadline;
}

std::optional<FinishedExecution> ExecutionTable::finish(std::uint64_t execution_id) {
  MutexLock lock(mutex_);
  std::optional<Execution> execution = impl_->take(execution_id);
  if (!execution) return std::nullopt;
  return FinishedExecution{std::move(execution->job), execution->deadline, execution->timed_out};
}

std::size_t ExecutionTable::size() const {
  MutexLock lock(mutex_);
  return impl_->entries.size();
}

void ExecutionTable::before_fork() { mutex_.lock(); }

void ExecutionTable::after_fork_in_parent() { mutex_.unlock(); }

void ExecutionTable::after_fork_in_child() {
  impl_->entries.clear();
  impl_->watched.clear();
  mutex_.unlock();
}

}  // namespace tickloom
