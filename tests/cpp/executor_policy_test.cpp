#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>

#include "executor/policy.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// backoff_delay

struct RangeCase {
  Duration base;
  std::uint32_t attempt;
  Duration low;   // inclusive
  Duration high;  // exclusive
};

constexpr RangeCase kRangeCases[] = {
    {Duration::from_millis(500), 1, Duration::from_millis(250), Duration::from_millis(500)},
    {Duration::from_millis(500), 2, Duration::from_millis(500), Duration::from_secs(1)},
    {Duration::from_millis(500), 3, Duration::from_secs(1), Duration::from_secs(2)},
    {Duration::from_millis(500), 4, Duration::from_secs(2), Duration::from_secs(4)},
    {Duration::from_millis(500), 6, Duration::from_secs(8), Duration::from_secs(16)},
    {Duration::from_millis(500), 7, Duration::from_secs(15), Duration::from_secs(30)},
    {Duration::from_millis(500), 33, Duration::from_secs(15), Duration::from_secs(30)},
    {Duration::from_millis(500), 4'000'000'000u, Duration::from_secs(15), Duration::from_secs(30)},
    {Duration::from_secs(100), 1, Duration::from_secs(15), Duration::from_secs(30)},
    {Duration::from_secs(100), 20, Duration::from_secs(15), Duration::from_secs(30)},
    // A product beyond 2^64 - 1 seconds falls back to the 30 s cap.
    {Duration::from_secs(1ull << 62), 40, Duration::from_secs(15), Duration::from_secs(30)},
};

void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << "base " << c.base.as_secs_f64() << " s, retry " << c.attempt;
}

class BackoffDelayRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(BackoffDelayRange, StaysInHalfOpenRangeForAnyJitter) {
  const RangeCase& c = GetParam();
  Duration lowest = c.high;
  Duration highest = c.low;
  for (std::uint64_t id = 0; id < 2000; ++id) {
    const WallTime now{1'700'000'000 + static_cast<std::int64_t>(id * 7919),
                       static_cast<std::uint32_t>(id * 104'729 % kNanosPerSecond)};
    const Duration d = backoff_delay(c.base, c.attempt, id, now);
    ASSERT_GE(d, c.low) << "id " << id;
    ASSERT_LT(d, c.high) << "id " << id;
    lowest = std::min(lowest, d);
    highest = std::max(highest, d);
  }
  // The jitter really spreads the waits over the range.
  const double span = (c.high.as_secs_f64() - c.low.as_secs_f64());
  EXPECT_LT(lowest.as_secs_f64(), c.low.as_secs_f64() + span * 0.05);
  EXPECT_GT(highest.as_secs_f64(), c.high.as_secs_f64() - span * 0.05);
}

INSTANTIATE_TEST_SUITE_P(Ranges, BackoffDelayRange, ::testing::ValuesIn(kRangeCases));

TEST(BackoffDelay, ZeroBaseGivesZero) {
  EXPECT_TRUE(backoff_delay({}, 1, 5, {1'700'000'000, 1}).is_zero());
  EXPECT_TRUE(backoff_delay({}, 60, 5, {1'700'000'000, 1}).is_zero());
}

// ---------------------------------------------------------------------------
// run_attempts

// A worker's turn as run_attempts() sees it: it starts inside one, and every
// back-off wait must pause it (in the module, give up the interpreter lock).
class TurnHooks final : public WorkerHooks {
 public:
  TurnHooks() { begin_turn(); }
  void begin_turn() override { EXPECT_FALSE(in_turn_.exchange(true)) << "turn begun twice"; }
  void end_turn() override {
    EXPECT_TRUE(in_turn_.exchange(false)) << "turn ended outside one";
    ++pauses_;
  }
  bool in_turn() const { return in_turn_; }
  std::uint32_t pauses() const { return pauses_; }

 private:
  std::atomic<bool> in_turn_ = false;
  std::atomic<std::uint32_t> pauses_ = 0;
};

// Fails its first `failures` attempts with "RuntimeError: attempt <n>", then
// succeeds. With `turn`, every attempt must come inside the worker's turn.
class ScriptedCallback final : public Callback {
 public:
  explicit ScriptedCallback(std::uint32_t failures, const TurnHooks* turn = nullptr)
      : failures_(failures), turn_(turn) {}
  Outcome attempt() override {
    if (turn_) {
      EXPECT_TRUE(turn_->in_turn()) << "attempt outside the worker's turn";
    }
    const std::uint32_t n = attempts_++;
    if (n < failures_) return Outcome::failed("RuntimeError: attempt " + std::to_string(n));
    return Outcome::success();
  }
  std::uint32_t attempts() const { return attempts_; }

 private:
  const std::uint32_t failures_;
  const TurnHooks* turn_;
  std::atomic<std::uint32_t> attempts_ = 0;
};

constexpr std::uint32_t kAlways = ~0u;

// The back-off's jitter reads the wall time from this clock; the waits
// themselves are real.
const testing::FakeClock kStillClock;

struct AttemptCase {
  const char* what;
  std::uint32_t max_retries;
  std::uint32_t failures;
  std::uint32_t expected_attempts;
  std::optional<const char*> expected_failure;
};

constexpr AttemptCase kAttemptCases[] = {
    {"success at once", 3, 0, 1, std::nullopt},
    {"no retries allowed", 0, kAlways, 1, "RuntimeError: attempt 0"},
    {"every attempt fails, last text kept", 2, kAlways, 3, "RuntimeError: attempt 2"},
    {"success after two failures", 3, 2, 3, std::nullopt},
    {"success on the very last attempt", 2, 2, 3, std::nullopt},
};

void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.what; }

class RunAttempts : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(RunAttempts, RetriesUntilSuccessOrAttemptsRunOut) {
  const AttemptCase& c = GetParam();
  // A zero back-off retries at once; 1 ms goes through the real waits (at
  // most 0.5 + 1 ms here).
  for (Duration backoff : {Duration{}, Duration::from_millis(1)}) {
    SCOPED_TRACE(::testing::Message() << "back-off " << backoff.nanos << " ns");
    StopSignal stop;
    TurnHooks turn;
    ScriptedCallback callback(c.failures, &turn);
    const Outcome outcome =
        run_attempts(callback, c.max_retries, backoff, 9, stop, kStillClock, turn);
    EXPECT_EQ(callback.attempts(), c.expected_attempts);
    // Each real wait, and only a wait, pauses the turn; it is resumed after.
    EXPECT_EQ(turn.pauses(), backoff.is_zero() ? 0u : c.expected_attempts - 1);
    EXPECT_TRUE(turn.in_turn());
    if (c.expected_failure) {
      EXPECT_EQ(outcome.failure, std::optional<std::string>(*c.expected_failure));
    } else {
      EXPECT_TRUE(outcome.ok()) << outcome.failure.value_or("");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunAttempts, ::testing::ValuesIn(kAttemptCases));

TEST(RunAttemptsStop, FirstAttemptRunsEvenWhenStoppedButNoRetry) {
  StopSignal stop;
  stop.signal_stop();
  WorkerHooks hooks;
  for (Duration backoff : {Duration{}, Duration::from_secs(100)}) {
    ScriptedCallback failing(kAlways);
    const Outcome outcome = run_attempts(failing, 5, backoff, 0, stop, kStillClock, hooks);
    EXPECT_EQ(failing.attempts(), 1u);
    EXPECT_EQ(outcome.failure, "RuntimeError: attempt 0");

    ScriptedCallback succeeding(0);
    EXPECT_TRUE(run_attempts(succeeding, 5, backoff, 0, stop, kStillClock, hooks).ok());
    EXPECT_EQ(succeeding.attempts(), 1u);
  }
}

TEST(RunAttemptsStop, StopDuringBackoffEndsTheWaitAndKeepsTheLastFailure) {
  StopSignal stop;
  WorkerHooks hooks;
  ScriptedCallback failing(kAlways);
  // The first back-off of a 100 s base lies in [15 s, 30 s): only the stop can
  // end it within the test's deadline.
  auto running = std::async(std::launch::async, [&] {
    return run_attempts(failing, 3, Duration::from_secs(100), 1, stop, kStillClock, hooks);
  });
  ASSERT_TRUE(testing::eventually([&] { return failing.attempts() == 1; }));
  stop.signal_stop();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get().failure, "RuntimeError: attempt 0");
  EXPECT_EQ(failing.attempts(), 1u);
}

}  // namespace
}  // namespace tickloom
