// What a scheduler's loop and workers tell the outside about its runs:
// counters and recent timings for a health snapshot, and the events that an
// embedder's listeners receive.
//
// Everything here is atomics: the loop and the workers record without a lock
// of ours, and a snapshot reads without one, so it answers even while the
// loop is stuck behind the registry lock. With no listener, a run costs a few
// atomic operations and two clock readings, and allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "registry/callback.hpp"
#include "registry/registry.hpp"
#include "time/duration.hpp"

namespace tickloom {

// The kinds of event, in the order of their bits in a listener's mask.
enum class EventKind : std::uint8_t {
  Started,
  Succeeded,
  Failed,
  Retrying,
  TimedOut,
  Coalesced,
  Missed
};
inline constexpr std::size_t kEventKinds = 7;
constexpr std::uint32_t event_bit(EventKind kind) {
  return std::uint32_t{1} << static_cast<unsigned>(kind);
}

// One event, as the core describes it; the sink turns it into whatever its
// listeners receive. Times are seconds: scheduled_at and started_at on the
// wall clock (Unix seconds), lateness and duration spans.
struct RunEvent {
  EventKind kind = EventKind::Started;
  JobRegistry::EntryRef job;
  // 1 for the first attempt of a run; 0 for a coalesced or missed firing,
  // which has none.
  std::uint32_t attempt = 0;
  double scheduled_at = 0;
  std::optional<double> started_at;
  std::optional<double> lateness;
  std::optional<double> duration;
  // The failure of the attempt, for Failed and Retrying.
  const Outcome* failure = nullptr;
};

// Where a scheduler's events go. deliver() is called on a worker, during its
// turn (under the module, with the interpreter lock held), never on the
// dispatch loop and with no lock of ours held.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(const RunEvent& event) = 0;
};

// What one worker's turn adds up, published in one go when the turn ends
// (or its samples fill up), so that a run costs the workers no write to
// memory they share.
struct TurnTally {
  static constexpr std::size_t kSamples = 32;
  std::size_t taken = 0;  // items taken from the queue
  std::uint64_t ended = 0;
  std::uint64_t failed = 0;
  std::size_t samples = 0;
  // Only the first `samples` of each are meaningful; left unset otherwise,
  // so that a turn does not begin by clearing half a kilobyte.
  std::array<std::uint64_t, kSamples> lateness_nanos;
  std::array<std::uint64_t, kSamples> duration_nanos;

  TurnTally() {}  // user-provided, so that `TurnTally{}` leaves the samples unset
};

// The recent runs' lateness and duration, in a ring of the last kWindow
// runs. Writers claim a slot with one atomic increment; a reader copies the
// ring without stopping them, so a copy may mix a slot's old and new values,
// which only moves a percentile by one sample.
class RecentRuns {
 public:
  static constexpr std::size_t kWindow = 1024;

  // Moves the tally's samples into the ring.
  void record(TurnTally& tally);

  struct Percentiles {
    std::size_t runs = 0;  // samples in the window
    double lateness_p50 = 0, lateness_p99 = 0, duration_p50 = 0, duration_p99 = 0;
  };
  Percentiles percentiles() const;

 private:
  alignas(64) std::atomic<std::uint64_t> written_{0};
  std::array<std::atomic<std::uint64_t>, kWindow> lateness_nanos_{};
  std::array<std::atomic<std::uint64_t>, kWindow> duration_nanos_{};
};

// Shared by every copy of a scheduler's core, so that the loops and workers of
// every run of it count into one place.
class Observation {
 public:
  Observation() = default;
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;

  // The sink, set once by the embedder before any loop runs; may stay null.
  void set_sink(std::shared_ptr<EventSink> sink) { sink_ = std::move(sink); }
  EventSink* sink() const { return sink_.get(); }
  // The kinds some listener wants, as event_bit()s; kept by the sink.
  void set_wanted(std::uint32_t mask) { wanted_.store(mask, std::memory_order_release); }
  std::uint32_t wanted() const {
    return sink_ ? wanted_.load(std::memory_order_acquire) : std::uint32_t{0};
  }

  // A pass of the loop has completed, at `now` on the loop's clock.
  void pass_completed(MonotonicTime now) {
    last_pass_nanos_.store(total_nanos(now), std::memory_order_release);
    passes_.fetch_add(1, std::memory_order_relaxed);
  }

  // One run into `tally`, published when it fills up.
  void add_run(TurnTally& tally, bool failed, Duration lateness, Duration duration) {
    ++tally.ended;
    if (failed) ++tally.failed;
    tally.lateness_nanos[tally.samples] = lateness.saturating_nanos();
    tally.duration_nanos[tally.samples] = duration.saturating_nanos();
    if (++tally.samples == TurnTally::kSamples) recent_.record(tally);
  }
  // Publishes and resets the tally of a turn that ends.
  void publish(TurnTally& tally);

  void count_timeouts(std::size_t n) {
    if (n == 0) return;
    runs_.fetch_add(n, std::memory_order_relaxed);
    errors_.fetch_add(n, std::memory_order_relaxed);
    timeouts_.fetch_add(n, std::memory_order_relaxed);
  }
  void count_coalesced(std::size_t n) { coalesced_.fetch_add(n, std::memory_order_relaxed); }
  void count_missed(std::size_t n) {
    if (n != 0) missed_.fetch_add(n, std::memory_order_relaxed);
  }
  void count_listener_error() { listener_errors_.fetch_add(1, std::memory_order_relaxed); }
  void count_dropped_event() { dropped_events_.fetch_add(1, std::memory_order_relaxed); }

  // Coalesced and missed firings travel to the workers as notices; at most
  // kMaxPendingNotices wait at once, so that a job that hangs while its
  // firings keep coalescing cannot grow the queue without bound.
  static constexpr std::size_t kMaxPendingNotices = 1024;
  bool reserve_notice();
  void notice_done() { pending_notices_.fetch_sub(1, std::memory_order_relaxed); }

  void workers_changed(std::ptrdiff_t delta) { add(workers_, delta); }
  void busy_changed(std::ptrdiff_t delta) { add(busy_, delta); }
  void queued_changed(std::ptrdiff_t delta) { add(queued_, delta); }

  // In a forked child: the parent's workers, their items and the notices
  // queued for them stayed in the parent.
  void after_fork_in_child() {
    workers_.store(0, std::memory_order_relaxed);
    busy_.store(0, std::memory_order_relaxed);
    queued_.store(0, std::memory_order_relaxed);
    pending_notices_.store(0, std::memory_order_relaxed);
  }

  struct Snapshot {
    std::optional<MonotonicTime> last_pass;
    std::uint64_t passes = 0;
    std::size_t workers = 0, busy = 0, queued = 0;
    std::uint64_t runs = 0, errors = 0, timeouts = 0, coalesced = 0;
    std::uint64_t listener_errors = 0, dropped_events = 0;
    RecentRuns::Percentiles recent;
    std::uint64_t missed = 0;
  };
  Snapshot snapshot() const;

 private:
  static std::uint64_t total_nanos(MonotonicTime t) {
    return t.secs * kNanosPerSecond + t.nanos;  // 584 years of uptime before it wraps
  }
  static void add(std::atomic<std::int64_t>& counter, std::ptrdiff_t delta) {
    counter.fetch_add(delta, std::memory_order_relaxed);
  }

  // Grouped by writer, each group on a cache line of its own: the loop's,
  // the workers' turns', and the rarely written.
  std::shared_ptr<EventSink> sink_;
  std::atomic<std::uint32_t> wanted_{0};
  alignas(64) std::atomic<std::uint64_t> last_pass_nanos_{0};
  std::atomic<std::uint64_t> passes_{0};  // last_pass_nanos_ is meaningful once this is not 0
  std::atomic<std::uint64_t> timeouts_{0}, coalesced_{0}, missed_{0};
  alignas(64) std::atomic<std::uint64_t> runs_{0}, errors_{0};
  std::atomic<std::int64_t> busy_{0}, queued_{0};
  alignas(64) std::atomic<std::uint64_t> listener_errors_{0}, dropped_events_{0};
  std::atomic<std::size_t> pending_notices_{0};
  std::atomic<std::int64_t> workers_{0};
  RecentRuns recent_;
};

}  // namespace tickloom
