// The retry policy a worker applies to one execution.
#pragma once

#include <cstdint>

#include "executor/stop_signal.hpp"
#include "executor/worker_hooks.hpp"
#include "registry/callback.hpp"
#include "time/clock.hpp"
#include "time/duration.hpp"

namespace tickloom {

// The wait before retry `attempt` (>= 1): base * 2^(attempt-1), capped at
// 30 s, jittered into [d/2, d) by a mix of attempt, execution id and the wall
// clock reading `now`. Pure.
// Example: base 0.5 s gives waits in [0.25, 0.5), [0.5, 1), [1, 2), ... s.
Duration backoff_delay(Duration base, std::uint32_t attempt, std::uint64_t execution_id,
                       WallTime now);

// Up to max_retries + 1 attempts of `callback`. Before each retry it waits
// the back-off on `stop` (cut short by shutdown) and gives up, keeping the
// last failure, once the stop signal is set. The first attempt always runs.
// The back-off's jitter reads the wall time from `clock`; the wait itself is
// a span of real time. It runs on a worker's turn of `hooks`, and pauses the
// turn for each back-off wait, so no wait keeps the interpreter lock.
//
// `watcher`, when given, hears of each attempt as it starts and of each
// failed attempt that another will follow, before the back-off; both on the
// calling worker, in its turn, with no lock of ours held.
class AttemptWatcher {
 public:
  virtual ~AttemptWatcher() = default;
  // `attempt` counts from 1.
  virtual void attempt_starting(std::uint32_t attempt) = 0;
  virtual void attempt_failed_will_retry(std::uint32_t attempt, const Outcome& failure) = 0;
};
//
// `context`, when given, is passed to each attempt, which may hand the run
// over (see AttemptContext); it then learns the number of that attempt, and
// run_attempts() returns the hand-over at once.
class AttemptTracker : public AttemptContext {
 public:
  std::uint32_t attempt = 0;  // the attempt under way, from 1
};
Outcome run_attempts(Callback& callback, std::uint32_t max_retries, Duration retry_backoff,
                     std::uint64_t execution_id, const StopSignal& stop, const Clock& clock,
                     WorkerHooks& hooks, AttemptWatcher* watcher = nullptr,
                     AttemptTracker* context = nullptr);

}  // namespace tickloom
