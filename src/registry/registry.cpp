#include "registry/registry.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "schedule/controls.hpp"
#include "schedule/schedule.hpp"
#include "time/local_time.hpp"
#include "time/unix_text.hpp"

namespace tickloom {
namespace {

using i128 = __int128;

// The table's owning reference to an entry. It lives in the table's node,
// whose address stays put for as long as the job is registered.
using Owner = std::shared_ptr<JobRegistry::Entry>;

// One position in the due order: the due time and the job's owning reference
// in the table, through which a claim hands the entry on without asking the
// entry to know its own owner. Jobs due at the same instant are told apart by
// that address rather than by their id text: comparing texts would chase two
// more pointers per step of every insertion, and jobs registered within one
// tick of a coarse or fake clock share a due time. Nothing relies on the
// order of equally due jobs.
struct DueKey {
  MonotonicTime next_due;
  const Owner* owner;
};

struct DueOrder {
  bool operator()(const DueKey& a, const DueKey& b) const {
    if (a.next_due != b.next_due) return a.next_due < b.next_due;
    return std::less<const Owner*>{}(a.owner, b.owner);
  }
};

using DueIndex = std::set<DueKey, DueOrder>;

// The monotonic clock and the time slept, read together when a job with a
// misfire grace first needs them and then kept for the rest of the step:
// jobs without a grace never cause a reading. The monotonic clock is read
// afresh rather than taken from the step's earlier reading, which came
// before the registry lock: time spent waiting for the lock is lateness too.
class SleepReading {
 public:
  explicit SleepReading(const Clock& clock) : clock_(clock) {}
  MonotonicTime mono() {
    take();
    return mono_;
  }
  Duration slept() {
    take();
    return slept_;
  }

 private:
  void take() {
    if (taken_) return;
    mono_ = clock_.read_mono();
    slept_ = clock_.read_suspended();
    taken_ = true;
  }
  const Clock& clock_;
  MonotonicTime mono_{};
  Duration slept_;
  bool taken_ = false;
};

bool has_grace(const JobRecord& record) {
  return record.controls && record.controls->settings.misfire_grace;
}

// Lowers a running count, never below 0: a slot given back twice (a late
// completion racing a fork's reset) must not wrap it.
void release_one(std::atomic<std::uint32_t>& running) {
  std::uint32_t count = running.load(std::memory_order_relaxed);
  while (count > 0 && !running.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
  }
}

// The first eight bytes of `id` as a big-endian number, zero-padded: equal
// to the byte-wise text order wherever two prefixes differ.
std::uint64_t order_prefix(std::string_view id) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    prefix = (prefix << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  }
  return prefix;
}

// Sorts records by id, byte by byte. Records are a few hundred bytes, so
// rather than moving them around during the sort, small (prefix, position)
// keys are sorted and each record is then moved once into place, along the
// cycles of the permutation, so no second buffer of records is needed;
// random ids almost never share eight leading characters, so most
// comparisons never touch the texts.
void sort_by_id(std::vector<JobRecord>& records) {
  struct Key {
    std::uint64_t prefix;
    std::size_t position;
  };
  std::vector<Key> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) keys.push_back({order_prefix(records[i].id), i});
  std::sort(keys.begin(), keys.end(), [&records](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return records[a.position].id < records[b.position].id;
  });
  // keys[i].position now names the record that belongs at i. Each cycle is
  // followed from its first place, marking every place filled.
  for (std::size_t start = 0; start < keys.size(); ++start) {
    if (keys[start].position == start) continue;
    JobRecord held = std::move(records[start]);
    std::size_t at = start;
    for (;;) {
      const std::size_t from = std::exchange(keys[at].position, at);
      if (from == start) {
        records[at] = std::move(held);
        break;
      }
      records[at] = std::move(records[from]);
      at = from;
    }
  }
}

}  // namespace

// Shared with the work items of its claimed firings, so that a worker reaches
// its job without looking the id up. An entry taken out of the table is
// marked removed and lets go of its callable (after the registry lock is
// dropped); whoever still holds it then finds it removed.
//
// The due time lives only in the entry's node of the due order, one copy
// per job, except while the job is out of the order (`due_indexed` false):
// when paused (record.enabled false), `held_due` keeps its due time; a job
// with no firing left has none. Which lock guards what: the schedule fields (schedule,
// next_run_at, enabled, coalesced_count, due_position, held_due,
// requested_runs) the registry lock; the outcome fields (run_count,
// error_count, timeout_count, last_error, last_run_at) the outcome lock;
// `callback` and `removed` change under both and are read under either.
// The rest of the record never changes once stored, and its `running` is
// unused: the count lives in the atomic here.
struct JobRegistry::Entry {
  Entry(JobRecord r, CallbackPtr cb) : record(std::move(r)), callback(std::move(cb)) {}
  JobRecord record;
  CallbackPtr callback;
  DueIndex::iterator due_position;  // meaningful only while `due_indexed`
  // While paused: the nominal (unjittered) due time the job had, or none
  // when it had no firing left.
  std::optional<DueTime> held_due;
  std::atomic<std::uint32_t> running{0};
  // Firings request_run() asked for that claim_requested() has yet to take;
  // the entry is in Impl::requested exactly while this is nonzero.
  std::uint32_t requested_runs = 0;
  bool removed = false;
  // False for a job with no firing left: it stays listed but out of the due
  // order.
  bool due_indexed = false;
};

const std::string& JobRegistry::id_of(const EntryRef& job) { return job->record.id; }

const std::string& JobRegistry::name_of(const EntryRef& job) { return job->record.name; }

struct JobRegistry::Impl {
  // Keyed by a view of the entry's own record.id, which never changes while
  // the entry is stored, so each job holds its id once. Entries live behind
  // their own allocation: that keeps the table's nodes small, so a rehash
  // touches one cache line per job instead of dragging whole records
  // through the cache, and gives the index stable addresses to point at.
  using Table = std::unordered_map<std::string_view, Owner>;

  Table table;
  // The state of the jitter draws (splitmix64), seeded from the address of
  // the table and the first clock reading; statistical quality is all a
  // delay needs.
  std::uint64_t random_state = 0;
  // Every job ordered by next_due: the dispatch loop asks for what is
  // due and for the earliest due time on every pass, and with this order
  // both look only at the front instead of visiting every job.
  DueIndex due;
  // The entries with requested runs, each once.
  std::vector<Owner> requested;

  void index(const Owner& owner, MonotonicTime next_due) {
    Entry& entry = *owner;
    // New jobs usually come due after every job already waiting (same
    // interval, later registration), so the back of the order is tried first.
    entry.due_position = due.insert(due.end(), DueKey{next_due, &owner});
    entry.due_indexed = true;
  }

  void unindex(JobRegistry::Entry& entry) {
    if (!entry.due_indexed) return;
    due.erase(entry.due_position);
    entry.due_indexed = false;
  }

  std::uint64_t next_random() {
    std::uint64_t z = (random_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // The job's due time with a fresh jitter draw, noting the delay applied.
  DueTime with_jitter(ControlledJob& controls, const DueTime& nominal, const ClockReading& now) {
    controls.pending_delay = Duration{};
    if (!controls.settings.jitter) return nominal;
    const Duration delay = jitter_draw(*controls.settings.jitter, next_random());
    auto [due, applied] = jittered_due(nominal, delay, controls.settings.end, now);
    controls.pending_delay = applied;
    return due;
  }

  // The general claim step, for one-shots and jobs with controls.
  void advance_controlled(JobRegistry::Entry& entry, bool admitted, const ClockReading& now,
                          SleepReading& sleep) {
    JobRecord& record = entry.record;
    ControlledJob* controls = record.controls.get();
    static const JobControls kNone;
    // The schedule moves on from the nominal due time: the jitter never
    // shifts the grid.
    const MonotonicTime previous = nominal_of(entry.due_position->next_due, record);
    std::uint64_t admitted_count = admitted ? 1 : 0;
    if (controls) {
      if (admitted) ++controls->admitted;
      admitted_count = controls->admitted;
    }
    const NextDue next = next_due(record.schedule, controls ? controls->settings : kNone, previous,
                                  admitted_count, now);
    if (!next.due) {
      unindex(entry);
      record.next_run_at.reset();
      if (controls) controls->pending_delay = Duration{};
      return;
    }
    const DueTime due = controls ? with_jitter(*controls, *next.due, now) : *next.due;
    reindex(entry, due.next_due);
    record.next_run_at = due.next_run_at;
    if (has_grace(record)) {
      controls->suspended_at_placement = sleep.slept();
      controls->late_at_placement = Duration{};
    }
  }

  // The entry's place in the due order less the jitter drawn for it.
  static MonotonicTime nominal_of(MonotonicTime due, const JobRecord& record) {
    if (!record.controls) return due;
    const Duration delay = record.controls->pending_delay;
    const u128 at = total_nanos(due.secs, due.nanos);
    const u128 back = total_nanos(delay.secs, delay.nanos);
    const u128 nominal = at > back ? at - back : 0;
    return {static_cast<std::uint64_t>(nominal / kNanosPerSecond),
            static_cast<std::uint32_t>(nominal % kNanosPerSecond)};
  }

  // Puts the entry at `next` (a job with controls with a fresh jitter
  // draw), or out of the due order when it has no firing left.
  void place(const Owner& owner, const NextDue& next, const ClockReading& now,
             SleepReading& sleep) {
    JobRegistry::Entry& entry = *owner;
    JobRecord& record = entry.record;
    if (!next.due) {
      unindex(entry);
      record.next_run_at.reset();
      if (record.controls) record.controls->pending_delay = Duration{};
      return;
    }
    const DueTime due = record.controls ? with_jitter(*record.controls, *next.due, now) : *next.due;
    if (entry.due_indexed) {
      reindex(entry, due.next_due);
    } else {
      index(owner, due.next_due);  // the one step that can fail: first
    }
    record.next_run_at = due.next_run_at;
    if (has_grace(record)) {
      record.controls->suspended_at_placement = sleep.slept();
      record.controls->late_at_placement = Duration{};
    }
  }

  // Moves an entry to its new due time, reusing the index node. A job that
  // just fired usually comes due after every other job (they share an
  // interval), so the back of the order is tried first.
  void reindex(JobRegistry::Entry& entry, MonotonicTime next_due) {
    auto node = due.extract(entry.due_position);
    node.value().next_due = next_due;
    entry.due_position = due.insert(due.end(), std::move(node));
  }

  enum class Claim { Claimed, Coalesced, Missed };
  // Advances the job's schedule and says whether the firing is claimed (a
  // slot is free), coalesced (none is) or missed (later than the job's
  // misfire grace, slot or not), counting the last two. `missed_due`
  // receives a missed firing's due time on the clock that counts suspended
  // time.
  Claim advance_and_claim(JobRegistry::Entry& entry, const ClockReading& now, SleepReading& sleep,
                          MonotonicTime& missed_due) {
    JobRecord& record = entry.record;
    bool missed = false;
    if (has_grace(record)) {
      const ControlledJob& controls = *record.controls;
      const MonotonicTime due = entry.due_position->next_due;
      const Duration lateness = firing_lateness(due, sleep.mono(), controls.late_at_placement,
                                                controls.suspended_at_placement, sleep.slept());
      missed = misfired(controls.settings.misfire_grace, lateness);
      if (missed) {
        // Where the due time lies on the clock that counts suspended time
        // (lateness = that clock's reading less this), early by what it was
        // late when placed, as far as that clock reaches back.
        const u128 on_boot =
            total_nanos(due.secs, due.nanos) + total_nanos(controls.suspended_at_placement.secs,
                                                           controls.suspended_at_placement.nanos);
        const u128 back =
            total_nanos(controls.late_at_placement.secs, controls.late_at_placement.nanos);
        const u128 at = on_boot > back ? on_boot - back : 0;
        missed_due = {static_cast<std::uint64_t>(at / kNanosPerSecond),
                      static_cast<std::uint32_t>(at % kNanosPerSecond)};
      }
    }
    const bool admitted =
        !missed && entry.running.load(std::memory_order_relaxed) < record.max_instances;
    // The schedule moves on whether or not this firing runs, so a job that
    // is still busy does not come due again on the very next pass.
    if (record.controls || std::holds_alternative<OnceSchedule>(record.schedule)) {
      advance_controlled(entry, admitted, now, sleep);
    } else {
      DueTime next = advance_due(record.schedule, entry.due_position->next_due, now);
      reindex(entry, next.next_due);
      record.next_run_at = next.next_run_at;
    }
    if (missed) {
      record.controls->missed.fetch_add(1, std::memory_order_relaxed);
      return Claim::Missed;
    }
    if (!admitted) {
      ++record.coalesced_count;
      return Claim::Coalesced;
    }
    return Claim::Claimed;
  }
};

namespace {

// Marks an entry leaving the table and hands its callable over, to be
// released once the locks are dropped: a work item may keep the entry alive
// after them, and must not keep the callable with it. The caller holds the
// registry lock; `outcome_mutex` is the outcome lock, under which workers
// read the callable.
CallbackPtr retire(JobRegistry::Entry& entry, Mutex& outcome_mutex) {
  MutexLock lock(outcome_mutex);
  entry.removed = true;
  return std::move(entry.callback);
}

}  // namespace

JobRegistry::JobRegistry(const Clock& clock) : clock_(clock), impl_(std::make_unique<Impl>()) {}

// The table's callables are released here without the registry lock: no
// other holder of the registry remains by the time it is destroyed.
JobRegistry::~JobRegistry() = default;

std::optional<DueTime> JobRegistry::first_due(const Schedule& schedule) const {
  return tickloom::first_due(schedule, clock_.read());
}

std::optional<NextDue> JobRegistry::first_due(const Schedule& schedule,
                                              const JobControls& controls) const {
  return tickloom::first_due(schedule, controls, clock_.read());
}

std::string JobRegistry::add(JobRecord record, CallbackPtr callback, const DueTime& first) {
  return add(std::move(record), std::move(callback), NextDue{first});
}

std::string JobRegistry::add(JobRecord record, CallbackPtr callback, const NextDue& first) {
  record.next_run_at = first.due ? first.due->next_run_at : std::nullopt;
  std::string result = record.id;
  const std::optional<MonotonicTime> next_due =
      first.due ? std::optional<MonotonicTime>(first.due->next_due) : std::nullopt;
  const bool jittered = first.due && record.controls && record.controls->settings.jitter;
  const ClockReading now = jittered ? clock_.read() : ClockReading{};
  if (has_grace(record)) {
    ControlledJob& controls = *record.controls;
    controls.suspended_at_placement = clock_.read_suspended();
    // A one-shot whose instant has passed comes due at once, already late.
    if (const auto* once = std::get_if<OnceSchedule>(&record.schedule); once && first.due) {
      const WallTime wall = clock_.read().wall;
      if (once->at < wall) {
        const i128 late = (static_cast<i128>(wall.secs) - once->at.secs) * kNanosPerSecond +
                          (static_cast<i128>(wall.nanos) - once->at.nanos);
        controls.late_at_placement = Duration::from_nanos(
            late > static_cast<i128>(kMaxU64) ? kMaxU64 : static_cast<std::uint64_t>(late));
      }
    }
  }
  auto entry = std::make_shared<Entry>(std::move(record), std::move(callback));
  const std::string_view key = entry->record.id;

  // Whatever leaves the table here is destroyed only after the lock is
  // gone: dropping a callable may run a finaliser that calls back into the
  // registry.
  std::shared_ptr<Entry> replaced;
  CallbackPtr replaced_callback;
  Impl::Table::node_type unregistered;
  {
    MutexLock lock(mutex_);
    Impl& impl = *impl_;
    auto [it, inserted] = impl.table.try_emplace(key, std::move(entry));
    if (!inserted) {
      // Same id: the new entry takes over the node, whose key must then view
      // the new entry's id, since the old one goes away.
      impl.unindex(*it->second);
      auto node = impl.table.extract(it);
      replaced = std::exchange(node.mapped(), std::move(entry));
      replaced_callback = retire(*replaced, outcome_mutex_);
      node.key() = key;
      it = impl.table.insert(std::move(node)).position;
    }
    try {
      Entry& added = *it->second;
      if (jittered) {
        if (impl.random_state == 0) {
          impl.random_state = reinterpret_cast<std::uintptr_t>(&impl) ^
                              (total_nanos(now.mono.secs, now.mono.nanos) * 0x9E3779B97F4A7C15ull);
        }
        const DueTime due = impl.with_jitter(*added.record.controls, *first.due, now);
        added.record.next_run_at = due.next_run_at;
        impl.index(it->second, due.next_due);
      } else if (next_due) {
        impl.index(it->second, *next_due);
      }
    } catch (...) {
      // Keep the table and the index in step if the index node cannot be
      // allocated; the new job is simply not registered.
      unregistered = impl.table.extract(it);
      size_.store(impl.table.size(), std::memory_order_relaxed);
      throw;
    }
    size_.store(impl.table.size(), std::memory_order_relaxed);
  }
  return result;
}

bool JobRegistry::remove(std::string_view id) {
  Impl::Table::node_type removed;  // destroyed after the lock, as in add()
  CallbackPtr callback;
  {
    MutexLock lock(mutex_);
    Impl& impl = *impl_;
    auto it = impl.table.find(id);
    if (it == impl.table.end()) return false;
    impl.unindex(*it->second);
    callback = retire(*it->second, outcome_mutex_);
    removed = impl.table.extract(it);
    size_.store(impl.table.size(), std::memory_order_relaxed);
  }
  return true;
}

void JobRegistry::clear() {
  Impl::Table removed;  // destroyed after the lock, as in add()
  std::vector<Owner> requested;
  std::vector<CallbackPtr> callbacks;
  {
    MutexLock lock(mutex_);
    callbacks.reserve(impl_->table.size());
    impl_->due.clear();
    requested.swap(impl_->requested);
    for (const Owner& job : requested) job->requested_runs = 0;
    removed.swap(impl_->table);
    for (auto& [id, entry] : removed) callbacks.push_back(retire(*entry, outcome_mutex_));
    size_.store(0, std::memory_order_relaxed);
  }
}

int JobRegistry::visit_sole_callbacks(Callback::Visitor visit, void* context) const {
  MutexLock lock(mutex_);
  for (const auto& [id, entry] : impl_->table) {
    const CallbackPtr& callback = entry->callback;
    if (!callback || callback.use_count() != 1) continue;
    if (int result = callback->visit_held(visit, context)) return result;
  }
  return 0;
}

bool JobRegistry::pause(std::string_view id) {
  MutexLock lock(mutex_);
  Impl& impl = *impl_;
  auto it = impl.table.find(id);
  if (it == impl.table.end()) return false;
  Entry& entry = *it->second;
  if (!entry.record.enabled) return true;
  entry.held_due.reset();
  if (entry.due_indexed) {
    entry.held_due = DueTime{entry.due_position->next_due, entry.record.next_run_at};
  }
  impl.unindex(entry);
  entry.record.enabled = false;
  entry.record.next_run_at = std::nullopt;
  return true;
}

bool JobRegistry::resume(std::string_view id) {
  const ClockReading now = clock_.read();
  MutexLock lock(mutex_);
  Impl& impl = *impl_;
  auto it = impl.table.find(id);
  if (it == impl.table.end()) return false;
  Entry& entry = *it->second;
  if (entry.record.enabled) return true;
  JobRecord& record = entry.record;
  if (entry.held_due && entry.held_due->next_due > now.mono) {
    // Still ahead: the very due time it had, its jitter included.
    impl.index(it->second, entry.held_due->next_due);  // the one step that can fail: first
    record.next_run_at = entry.held_due->next_run_at;
  } else if (entry.held_due) {
    static const JobControls kNone;
    const ControlledJob* controls = record.controls.get();
    const DueTime held{Impl::nominal_of(entry.held_due->next_due, record),
                       entry.held_due->next_run_at};
    SleepReading sleep(clock_);
    impl.place(it->second,
               resume_next_due(record.schedule, controls ? controls->settings : kNone, held,
                               controls ? controls->admitted : 0, now),
               now, sleep);
  }
  record.enabled = true;
  entry.held_due.reset();
  return true;
}

bool JobRegistry::request_run(std::string_view id) {
  MutexLock lock(mutex_);
  Impl& impl = *impl_;
  auto it = impl.table.find(id);
  if (it == impl.table.end()) return false;
  Entry& entry = *it->second;
  if (entry.requested_runs == 0) impl.requested.push_back(it->second);
  // Beyond this many, the further requests could only be coalesced anyway.
  if (entry.requested_runs < std::numeric_limits<std::uint32_t>::max()) ++entry.requested_runs;
  requests_pending_.store(true, std::memory_order_release);
  return true;
}

std::optional<JobControls> JobRegistry::controls_of(std::string_view id) const {
  MutexLock lock(mutex_);
  auto it = impl_->table.find(id);
  if (it == impl_->table.end()) return std::nullopt;
  const ControlledJob* controls = it->second->record.controls.get();
  return controls ? controls->settings : JobControls{};
}

bool JobRegistry::reschedule(std::string_view id, Schedule schedule, const NextDue& next) {
  const ClockReading now = clock_.read();
  MutexLock lock(mutex_);
  Impl& impl = *impl_;
  auto it = impl.table.find(id);
  if (it == impl.table.end()) return false;
  Entry& entry = *it->second;
  JobRecord& record = entry.record;
  // The old schedule leaves in `schedule`, destroyed once the lock is gone.
  std::swap(record.schedule, schedule);
  NextDue first = next;
  if (ControlledJob* controls = record.controls.get()) {
    controls->pending_delay = Duration{};
    const auto& limit = controls->settings.max_runs;
    if (limit && controls->admitted >= *limit) first = {};
  }
  SleepReading sleep(clock_);
  if (record.enabled) {
    impl.place(it->second, first, now, sleep);
  } else {
    entry.held_due = first.due;
    if (has_grace(record)) {
      record.controls->suspended_at_placement = sleep.slept();
      record.controls->late_at_placement = Duration{};
    }
  }
  return true;
}

std::vector<JobRecord> JobRegistry::snapshot() const {
  std::vector<JobRecord> records;
  {
    MutexLock lock(mutex_);
    MutexLock outcomes(outcome_mutex_);
    records.reserve(impl_->table.size());
    for (const auto& [id, entry] : impl_->table) {
      records.push_back(entry->record);
      records.back().running = entry->running.load(std::memory_order_relaxed);
    }
  }
  sort_by_id(records);
  return records;
}

JobRegistry::ClaimedFiring::ClaimedFiring(EntryRef job, const std::optional<Duration>& timeout,
                                          MonotonicTime due)
    : job_(std::move(job)), timeout_(timeout), due_(due) {
  job_->running.fetch_add(1, std::memory_order_relaxed);
}

std::size_t JobRegistry::claim_due_jobs(MonotonicTime due_by, std::size_t limit,
                                        std::vector<ClaimedFiring>& claimed,
                                        CoalescedFirings* coalesced, MissedFirings* missed) {
  const ClockReading now = clock_.read();
  MutexLock lock(mutex_);
  Impl& impl = *impl_;
  SleepReading sleep(clock_);
  // Always the front of the order: advancing a job moves it past `now`,
  // which is not before `due_by`, so the next due job comes to the front.
  std::size_t gone_through = 0;
  while (gone_through < limit && !impl.due.empty()) {
    const DueKey& front = *impl.due.begin();
    if (front.next_due > due_by) break;
    const Owner& owner = *front.owner;
    const MonotonicTime due = front.next_due;
    ++gone_through;
    MonotonicTime missed_due{};
    const Impl::Claim claim = impl.advance_and_claim(*owner, now, sleep, missed_due);
    if (claim == Impl::Claim::Missed) {
      if (missed) {
        ++missed->count;
        if (missed->keep) missed->firings.emplace_back(owner, missed_due);
      }
      continue;
    }
    if (claim == Impl::Claim::Coalesced) {
      if (coalesced) {
        ++coalesced->count;
        if (coalesced->keep) coalesced->firings.emplace_back(owner, due);
      }
      continue;
    }
    // The slot is taken once the claim exists, so a claim that cannot be
    // stored takes none.
    claimed.push_back(ClaimedFiring(owner, owner->record.timeout, due));
  }
  return gone_through;
}

std::size_t JobRegistry::claim_requested(std::vector<ClaimedFiring>& claimed,
                                         CoalescedFirings* coalesced) {
  if (!requests_pending_.load(std::memory_order_acquire)) return 0;
  // A requested firing is due the moment a pass admits it.
  const MonotonicTime due = clock_.read_mono();
  std::vector<Owner> requested;  // let go of after the lock, as in add()
  std::size_t gone_through = 0;
  MutexLock lock(mutex_);
  Impl& impl = *impl_;
  // Room first, for as many claims as there can be: once the requests are
  // taken, nothing may fail and lose them.
  std::size_t room = 0;
  for (const Owner& job : impl.requested) {
    room += std::min<std::size_t>(job->requested_runs, job->record.max_instances);
  }
  claimed.reserve(claimed.size() + room);
  requested.swap(impl.requested);
  requests_pending_.store(false, std::memory_order_relaxed);
  for (const Owner& job : requested) {
    Entry& entry = *job;
    const std::uint32_t count = std::exchange(entry.requested_runs, 0);
    if (entry.removed) continue;
    gone_through += count;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (entry.running.load(std::memory_order_relaxed) >= entry.record.max_instances) {
        entry.record.coalesced_count += count - i;
        if (coalesced) {
          coalesced->count += count - i;
          // Thousands of requests for a busy job are one notice each at
          // most up to a bound; the count above holds them all.
          constexpr std::uint32_t kMostKept = 1024;
          if (coalesced->keep) {
            coalesced->firings.insert(coalesced->firings.end(), std::min(count - i, kMostKept),
                                      {job, due});
          }
        }
        break;
      }
      claimed.push_back(ClaimedFiring(job, entry.record.timeout, due));
    }
  }
  return gone_through;
}

std::optional<JobRegistry::RunParameters> JobRegistry::run_parameters(const EntryRef& job) const {
  if (!job) return std::nullopt;
  MutexLock lock(outcome_mutex_);
  if (job->removed) return std::nullopt;
  return RunParameters{job->callback, job->record.max_retries, job->record.retry_backoff};
}

namespace {

// Counts a finished run into `entry`; the caller holds the outcome lock.
// Swaps the new error text in, so the old one is freed after the lock is
// dropped.
void apply_outcome(JobRegistry::Entry& entry, bool ok, std::optional<std::string>& last_error,
                   std::optional<UnixSeconds> ran_at) {
  JobRecord& record = entry.record;
  if (ok) {
    ++record.run_count;
  } else {
    ++record.error_count;
  }
  record.last_error.swap(last_error);
  record.last_run_at = ran_at;
}

}  // namespace

void JobRegistry::record_outcome(const EntryRef& job, const Outcome& outcome,
                                 std::optional<WallTime> ended_at) {
  if (!job) return;
  const UnixSeconds ran_at = unix_seconds_at(ended_at ? *ended_at : clock_.read().wall, 0);
  // Copied before locking so the lock covers only the update.
  std::optional<std::string> last_error = outcome.failure;
  MutexLock lock(outcome_mutex_);
  if (job->removed) return;
  apply_outcome(*job, outcome.ok(), last_error, ran_at);
  // Under the outcome lock too, so a snapshot never shows the run counted
  // and still running.
  release_one(job->running);
}

void JobRegistry::record_timeouts(const std::vector<EntryRef>& jobs) {
  MutexLock lock(outcome_mutex_);
  for (const EntryRef& job : jobs) {
    if (!job || job->removed) continue;
    JobRecord& record = job->record;
    release_one(job->running);
    ++record.timeout_count;
    ++record.error_count;
    record.last_error = timeout_message(record.timeout);
  }
}

void JobRegistry::release_slot(const EntryRef& job) {
  if (job) release_one(job->running);
}

std::optional<JobRegistry::PreviewInput> JobRegistry::preview_input(std::string_view id) const {
  const ClockReading now = clock_.read();
  MutexLock lock(mutex_);
  auto it = impl_->table.find(id);
  if (it == impl_->table.end()) return std::nullopt;
  const Entry& entry = *it->second;
  const JobRecord& record = entry.record;
  PreviewInput input{record.schedule, {}, 0, std::nullopt, now.zone};
  if (const ControlledJob* controls = record.controls.get()) {
    input.controls = controls->settings;
    input.admitted = controls->admitted;
  }
  // A paused job is previewed as if it were resumed now.
  std::optional<DueTime> current;
  if (entry.due_indexed) {
    current = DueTime{Impl::nominal_of(entry.due_position->next_due, record), record.next_run_at};
  } else if (!record.enabled && entry.held_due) {
    if (entry.held_due->next_due > now.mono) {
      current =
          DueTime{Impl::nominal_of(entry.held_due->next_due, record), entry.held_due->next_run_at};
    } else {
      const DueTime held{Impl::nominal_of(entry.held_due->next_due, record),
                         entry.held_due->next_run_at};
      current = resume_next_due(record.schedule, input.controls, held, input.admitted, now).due;
    }
  }
  // A parked cron job (no next_run_at) has no time to show either.
  // The two clocks of one reading are read a moment apart, so the wall time
  // of a due instant comes out a hair off from one reading to the next:
  // rounded to the millisecond, a due time on a whole second stays on it.
  if (current && current->next_run_at) {
    WallTime next = wall_at(now.mono, now.wall, current->next_due);
    constexpr std::uint32_t kMilli = 1'000'000;
    next.nanos = (next.nanos + kMilli / 2) / kMilli * kMilli;
    if (next.nanos == kNanosPerSecond) {
      next.nanos = 0;
      ++next.secs;
    }
    input.next = next;
  }
  return input;
}

std::optional<MonotonicTime> JobRegistry::earliest_due() const {
  MutexLock lock(mutex_);
  if (impl_->due.empty()) return std::nullopt;
  return impl_->due.begin()->next_due;
}

std::size_t JobRegistry::size() const {
  MutexLock lock(mutex_);
  return impl_->table.size();
}

void JobRegistry::hold_lock_for(Duration span) const {
  MutexLock lock(mutex_);
  std::this_thread::sleep_for(std::chrono::nanoseconds(span.saturating_nanos()));
}

void JobRegistry::before_fork() {
  mutex_.lock();
  outcome_mutex_.lock();
}

void JobRegistry::after_fork_in_parent() {
  outcome_mutex_.unlock();
  mutex_.unlock();
}

void JobRegistry::after_fork_in_child() {
  // The executions behind these slots are the parent's; nothing in the child
  // will ever complete them.
  for (auto& [id, entry] : impl_->table) entry->running.store(0, std::memory_order_relaxed);
  outcome_mutex_.unlock();
  mutex_.unlock();
}

std::string timeout_message(const std::optional<Duration>& timeout) {
  return "execution exceeded its timeout of " + duration_text(timeout.value_or(Duration{})) +
         "; the scheduler stopped waiting on it (the callback may still be running)";
}

}  // namespace tickloom
