/*
 * Publishes each worker's turn tally into shared atomic counters and a ring of recent timings, and
 * reads them back for a health snapshot. A worker fills a TurnTally: add_run moves its samples
 * into the ring whenever they fill up, and publish() moves the rest, along with the taken, ended
 * and failed counts, when the turn ends. snapshot() loads each counter on its own and computes the
 * lateness and duration percentiles from a copy of the ring. reserve_notice() caps how many
 * notices wait at once.
 */
#include "executor/observation.hpp"

#include <algorithm>

namespace tickloom {

namespace {

// Nearest rank: the smallest sample with at least `percent`% of the samples at or
// below it, in seconds. `samples` is not empty; it is reordered, by a
// selection rather than a sort, since a health check asks often.
double nearest_rank(std::vector<std::uint64_t>& samples, std::size_t percent) {
  // Example: 1024 samples at 99% give (101376 + 99) / 100 = 1014, the 1014th smallest; a single
  // sample gives rank 1 at both 50 and 99.
  std::size_t rank = (percent * samples.size() + 99) / 100;  // ceil(percent% of n)
  rank = std::clamp<std::size_t>(rank, 1, samples.size());
  const auto nth = samples.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  // Only the element at the rank is put in place and the rest is left partly ordered, so callers
  // pass a copy they can spare.
  std::nth_element(samples.begin(), nth, samples.end());
  return static_cast<double>(*nth) / 1e9;
}

std::size_t non_negative(const std::atomic<std::int64_t>& counter) {
  const std::int64_t value = counter.load(std::memory_order_relaxed);
  // A reading below zero is reported as 0 rather than cast to a huge size_t.
  return value < 0 ? 0 : static_cast<std::size_t>(value);
}

}  // namespace

void RecentRuns::record(TurnTally& tally) {
  if (tally.samples == 0) return;
  // One increment reserves consecutive positions for the whole tally. With 1020 already written
  // and 8 samples, slots 1020 to 1023 and then 0 to 3 are written, overwriting the oldest.
  const std::uint64_t first = written_.fetch_add(tally.samples, std::memory_order_relaxed);
  for (std::size_t i = 0; i < tally.samples; ++i) {
    const std::size_t slot = static_cast<std::size_t>((first + i) % kWindow);
    lateness_nanos_[slot].store(tally.lateness_nanos[i], std::memory_order_relaxed);
    duration_nanos_[slot].store(tally.duration_nanos[i], std::memory_order_relaxed);
  }
  // Emptied so add_run can refill from index 0; the counts are left for publish() to move.
  tally.samples = 0;
}

void Observation::publish(TurnTally& tally) {
  recent_.record(tally);
  // Items taken leave the queued count here, once per turn rather than once per item.
  if (tally.taken) queued_changed(-static_cast<std::ptrdiff_t>(tally.taken));
  if (tally.ended) runs_.fetch_add(tally.ended, std::memory_order_relaxed);
  if (tally.failed) errors_.fetch_add(tally.failed, std::memory_order_relaxed);
  tally.taken = 0;
  tally.ended = 0;
  tally.failed = 0;
}

RecentRuns::Percentiles RecentRuns::percentiles() const {
  Percentiles result;
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  // Before the ring wraps, only slots 0 to written-1 hold samples; after that, all kWindow slots
  // do.
  result.runs = static_cast<std::size_t>(std::min<std::uint64_t>(written, kWindow));
  if (result.runs == 0) return result;
  // Copied so that the selection can reorder them without touching the ring.
  std::vector<std::uint64_t> lateness(result.runs);
  std::vector<std::uint64_t> duration(result.runs);
  for (std::size_t i = 0; i < result.runs; ++i) {
    lateness[i] = lateness_nanos_[i].load(std::memory_order_relaxed);
    duration[i] = duration_nanos_[i].load(std::memory_order_relaxed);
  }
  result.lateness_p50 = nearest_rank(lateness, 50);
  result.lateness_p99 = nearest_rank(lateness, 99);
  result.duration_p50 = nearest_rank(duration, 50);
  result.duration_p99 = nearest_rank(duration, 99);
  return result;
}

bool Observation::reserve_notice() {
  std::size_t pending = pending_notices_.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads `pending`, so the cap is checked again. A true
  // return is balanced later by notice_done().
  do {
    if (pending >= kMaxPendingNotices) {
      count_dropped_event();
      return false;
    }
  } while (
      !pending_notices_.compare_exchange_weak(pending, pending + 1, std::memory_order_relaxed));
  return true;
}

Observation::Snapshot Observation::snapshot() const {
  Snapshot s;
  // last_pass stays empty until at least one pass has been counted.
  s.passes = passes_.load(std::memory_order_acquire);
  if (s.passes > 0) {
    const std::uint64_t nanos = last_pass_nanos_.load(std::memory_order_acquire);
    // Splits the stored total back into parts; for example, 3500000000 ns gives 3 s and 500000000
    // ns.
    s.last_pass =
        MonotonicTime{nanos / kNanosPerSecond, static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
  }
  s.workers = non_negative(workers_);
  s.busy = non_negative(busy_);
  s.queued = non_negative(queued_);
  s.runs = runs_.load(std::memory_order_relaxed);
  s.errors = errors_.load(std::memory_order_relaxed);
  s.timeouts = timeouts_.load(std::memory_order_relaxed);
  s.coalesced = coalesced_.load(std::memory_order_relaxed);
  s.missed = missed_.load(std::memory_order_relaxed);
  s.listener_errors = listener_errors_.load(std::memory_order_relaxed);
  s.dropped_events = dropped_events_.load(std::memory_order_relaxed);
  s.recent = recent_.percentiles();
  return s;
}

}  // namespace tickloom
