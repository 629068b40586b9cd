#include "executor/policy.hpp"

#include <algorithm>
#include <optional>

namespace tickloom {

namespace {

constexpr Duration kMaxBackoff = Duration::from_secs(30);
constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

// Halves exactly: an odd second becomes 500 ms of the half.
Duration half_of(Duration d) {
  return {d.secs / 2, d.nanos / 2 + (d.secs % 2 == 1 ? kNanosPerSecond / 2 : 0u)};
}

}  // namespace

Duration backoff_delay(Duration base, std::uint32_t attempt, std::uint64_t execution_id,
                       WallTime now) {
  // The jitter mixes the attempt, the execution and the wall clock, so that
  // concurrent retries spread out without a shared generator or a lock.
  // Before 1970 the seed is 0.
  const std::uint64_t seed = now.secs < 0 ? 0 : static_cast<std::uint64_t>(now.secs) ^ now.nanos;
  std::uint64_t x = ((static_cast<std::uint64_t>(attempt) + execution_id) * kGoldenGamma) ^ seed;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  const double jitter = static_cast<double>(x >> 11) * 0x1p-53;  // in [0, 1)

  // Retries count from 1; a 0 is read as 1 rather than shifted by -1.
  const std::uint64_t factor = attempt <= 1    ? 1
                               : attempt <= 32 ? std::uint64_t{1} << (attempt - 1)
                                               : 0xFFFFFFFFull;
  const Duration full = std::min(base.checked_mul(factor).value_or(kMaxBackoff), kMaxBackoff);
  const Duration half = half_of(full);
  // half * jitter < half <= 15 s, so the conversion and the sum always fit.
  const Duration extra = duration_from_secs_f64(half.as_secs_f64() * jitter).value_or(Duration{});
  return half.checked_add(extra).value_or(half);
}

Outcome run_attempts(Callback& callback, std::uint32_t max_retries, Duration retry_backoff,
                     std::uint64_t execution_id, const StopSignal& stop, const Clock& clock,
                     WorkerHooks& hooks, AttemptWatcher* watcher, AttemptTracker* context) {
  Outcome last;
  for (std::uint64_t attempt = 0; attempt <= max_retries; ++attempt) {
    if (attempt > 0 && watcher && !stop.stopped()) {
      watcher->attempt_failed_will_retry(static_cast<std::uint32_t>(attempt), last);
    }
    if (attempt > 0) {
      if (!retry_backoff.is_zero()) {
        const Duration wait = backoff_delay(retry_backoff, static_cast<std::uint32_t>(attempt),
                                            execution_id, clock.read().wall);
        if (!wait.is_zero()) {
          const WorkerTurnPause paused(hooks);
          stop.wait_for(wait);
        }
      }
      // Shutdown ends the retries, never the first attempt.
      if (stop.stopped()) return last;
    }
    if (watcher) watcher->attempt_starting(static_cast<std::uint32_t>(attempt + 1));
    if (context) {
      context->attempt = static_cast<std::uint32_t>(attempt + 1);
      last = callback.attempt(*context);
    } else {
      last = callback.attempt();
    }
    if (last.ok()) return last;
  }
  return last;
}

}  // namespace tickloom
