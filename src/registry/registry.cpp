#include "registry/registry.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "schedule/schedule.hpp"

namespace tickloom {

namespace {

// One position in the due order. `id` points at the key of the job's table
// node, which stays put for as long as the node lives (node-based map), so
// the index never copies an id. Ties on the due time break on the id so the
// order does not depend on addresses.
struct DueKey {
  MonotonicTime next_due;
  const std::string* id;
};

struct DueOrder {
  bool operator()(const DueKey& a, const DueKey& b) const {
    if (a.next_due != b.next_due) return a.next_due < b.next_due;
    return *a.id < *b.id;
  }
};

using DueIndex = std::set<DueKey, DueOrder>;

// Lets the table be searched with a string_view, so looking a job up never
// builds a temporary std::string.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

void release_one(std::uint32_t& running) {
  if (running > 0) --running;
}

}  // namespace

// The table owns the job id as its key; the stored record's `id` is left
// empty and filled back in whenever a copy of the record leaves the
// registry, so each job carries its 36-character id once rather than twice.
struct JobEntry {
  JobRecord record;  // record.id is empty while stored; the table key holds it
  MonotonicTime next_due;
  CallbackPtr callback;
  DueIndex::iterator due_position;  // index end() while the job is disabled
};

struct JobRegistry::Impl {
  using Table = std::unordered_map<std::string, JobEntry, IdHash, std::equal_to<>>;

  Table table;
  // The enabled jobs ordered by (next_due, id): the dispatch loop asks for
  // what is due and for the earliest due time on every pass, and with this
  // order both look only at the front instead of visiting every job.
  DueIndex due;

  JobEntry* find(std::string_view id) {
    auto it = table.find(id);
    return it == table.end() ? nullptr : &it->second;
  }

  const JobEntry* find(std::string_view id) const {
    auto it = table.find(id);
    return it == table.end() ? nullptr : &it->second;
  }

  void index(const std::string& id, JobEntry& entry) {
    entry.due_position =
        entry.record.enabled ? due.insert(DueKey{entry.next_due, &id}).first : due.end();
  }

  void unindex(JobEntry& entry) {
    if (entry.due_position != due.end()) due.erase(entry.due_position);
    entry.due_position = due.end();
  }

  // Moves an indexed entry to its new due time, reusing the index node.
  void reindex(JobEntry& entry, MonotonicTime next_due) {
    entry.next_due = next_due;
    if (entry.due_position == due.end()) return;
    auto node = due.extract(entry.due_position);
    node.value().next_due = next_due;
    entry.due_position = due.insert(std::move(node)).position;
  }

  static JobRecord copy_out(const std::string& id, const JobEntry& entry) {
    JobRecord copy = entry.record;
    copy.id = id;
    return copy;
  }
};

JobRegistry::JobRegistry(const Clock& clock) : clock_(clock), impl_(std::make_unique<Impl>()) {}

// The table's callables are released here without the registry lock: no
// other holder of the registry remains by the time it is destroyed.
JobRegistry::~JobRegistry() = default;

std::optional<std::string> JobRegistry::add(JobRecord record, CallbackPtr callback) {
  const ClockReading now = clock_.read();
  std::optional<DueTime> first = first_due(record.schedule, now);
  if (!first) return std::nullopt;
  record.next_run_at = std::move(first->next_run_at);

  std::string id = std::move(record.id);
  std::string result = id;
  JobEntry entry{std::move(record), first->next_due, std::move(callback), {}};

  // A replaced entry is parked here and destroyed after the lock is gone:
  // dropping its callable may run a finaliser that calls back into us.
  Impl::Table::node_type replaced;
  Impl::Table::node_type unregistered;
  {
    std::lock_guard lock(mutex_);
    Impl& impl = *impl_;
    if (auto old = impl.table.find(id); old != impl.table.end()) {
      impl.unindex(old->second);
      replaced = impl.table.extract(old);
    }
    auto [it, inserted] = impl.table.emplace(std::move(id), std::move(entry));
    try {
      impl.index(it->first, it->second);
    } catch (...) {
      // Keep the table and the index in step if the index node cannot be
      // allocated; the new job is simply not registered.
      unregistered = impl.table.extract(it);
      throw;
    }
  }
  return result;
}

bool JobRegistry::remove(std::string_view id) {
  Impl::Table::node_type removed;  // destroyed after the lock, see add()
  {
    std::lock_guard lock(mutex_);
    Impl& impl = *impl_;
    auto it = impl.table.find(id);
    if (it == impl.table.end()) return false;
    impl.unindex(it->second);
    removed = impl.table.extract(it);
  }
  return true;
}

std::vector<JobRecord> JobRegistry::snapshot() const {
  std::vector<JobRecord> records;
  {
    std::lock_guard lock(mutex_);
    records.reserve(impl_->table.size());
    for (const auto& [id, entry] : impl_->table) records.push_back(Impl::copy_out(id, entry));
  }
  std::sort(records.begin(), records.end(),
            [](const JobRecord& a, const JobRecord& b) { return a.id < b.id; });
  return records;
}

std::vector<std::string> JobRegistry::due_job_ids(MonotonicTime now) const {
  std::vector<std::string> ids;
  std::lock_guard lock(mutex_);
  for (const DueKey& key : impl_->due) {
    if (key.next_due > now) break;
    ids.push_back(*key.id);
  }
  return ids;
}

JobRegistry::Claim JobRegistry::claim_due(std::string_view id,
                                          const OpenExecution& open_execution) {
  const ClockReading now = clock_.read();
  std::lock_guard lock(mutex_);
  Impl& impl = *impl_;
  JobEntry* entry = impl.find(id);
  if (entry == nullptr || !entry->record.enabled) return {};

  // The schedule moves on whether or not this firing runs, so a job that is
  // still busy does not come due again on the very next pass.
  DueTime next = advance_due(entry->record.schedule, entry->next_due, now);
  impl.reindex(*entry, next.next_due);
  entry->record.next_run_at = std::move(next.next_run_at);

  JobRecord& record = entry->record;
  if (record.running >= record.max_instances) {
    ++record.coalesced_count;
    return {ClaimKind::Coalesced, 0};
  }
  // The slot is counted only once the execution exists, so a failure to
  // open it cannot leave a slot taken that nothing will ever give back.
  const std::uint64_t execution_id = open_execution(record.timeout);
  ++record.running;
  return {ClaimKind::Claimed, execution_id};
}

std::optional<JobRegistry::RunParameters> JobRegistry::run_parameters(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const JobEntry* entry = std::as_const(*impl_).find(id);
  if (entry == nullptr) return std::nullopt;
  return RunParameters{entry->callback, entry->record.max_retries, entry->record.retry_backoff};
}

void JobRegistry::record_outcome(std::string_view id, const Outcome& outcome) {
  // Texts are built before locking so the lock covers only the update.
  std::optional<std::string> last_run_at = unix_seconds_text_at(clock_.read().wall, 0);
  std::optional<std::string> last_error = outcome.failure;
  std::lock_guard lock(mutex_);
  JobEntry* entry = impl_->find(id);
  if (entry == nullptr) return;
  JobRecord& record = entry->record;
  release_one(record.running);
  if (outcome.ok()) {
    ++record.run_count;
  } else {
    ++record.error_count;
  }
  record.last_error.swap(last_error);
  record.last_run_at.swap(last_run_at);
}

void JobRegistry::record_timeouts(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  for (const std::string& id : ids) {
    JobEntry* entry = impl_->find(id);
    if (entry == nullptr) continue;
    JobRecord& record = entry->record;
    release_one(record.running);
    ++record.timeout_count;
    ++record.error_count;
    record.last_error = timeout_message(record.timeout);
  }
}

void JobRegistry::release_slot(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (JobEntry* entry = impl_->find(id)) release_one(entry->record.running);
}

std::optional<MonotonicTime> JobRegistry::earliest_due() const {
  std::lock_guard lock(mutex_);
  if (impl_->due.empty()) return std::nullopt;
  return impl_->due.begin()->next_due;
}

std::size_t JobRegistry::size() const {
  std::lock_guard lock(mutex_);
  return impl_->table.size();
}

std::string timeout_message(const std::optional<Duration>& timeout) {
  return "execution exceeded its timeout of " + duration_text(timeout.value_or(Duration{})) +
         "; the scheduler stopped waiting on it (the callback may still be running)";
}

}  // namespace tickloom
