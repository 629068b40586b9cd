#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "executor/stop_signal.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

using namespace std::chrono_literals;

MonotonicTime after(Duration d) { return *monotonic_now().checked_add(d); }

// A wait that should return at once; one that hangs ends the run with a
// diagnostic instead of hanging it.
void expect_returns(const std::function<void()>& wait) {
  testing::expect_completes(wait, "a stop-signal wait that should return at once",
                            std::chrono::seconds(5));
}

TEST(StopSignalWait, PassedDeadlineReturnsAtOnce) {
  StopSignal stop;
  expect_returns([&] { stop.wait_until(MonotonicTime{0, 0}); });
  expect_returns([&] { stop.wait_until(monotonic_now()); });
  expect_returns([&] { stop.wait_for(Duration{}); });
  EXPECT_FALSE(stop.stopped());
}

TEST(StopSignalWait, SetSignalReturnsAtOnceWhateverTheDeadline) {
  StopSignal stop;
  stop.signal_stop();
  stop.signal_stop();  // a second stop changes nothing
  EXPECT_TRUE(stop.stopped());
  expect_returns([&] { stop.wait_until(after(Duration::from_secs(60))); });
  expect_returns([&] { stop.wait_for(Duration::from_secs(60)); });
  // A deadline beyond the steady clock's range must not wrap into the past or
  // hang a stopped signal either.
  expect_returns([&] { stop.wait_until({~0ull, 999'999'999}); });
  expect_returns([&] { stop.wait_for({~0ull, 999'999'999}); });
}

TEST(StopSignalWait, NeverReturnsBeforeTheDeadline) {
  StopSignal stop;
  for (std::uint64_t micros : {1, 250, 2'000, 20'000}) {
    const MonotonicTime deadline = after(Duration::from_nanos(micros * 1000));
    stop.wait_until(deadline);
    EXPECT_GE(monotonic_now(), deadline) << micros << " µs";
    const Duration span = Duration::from_nanos(micros * 1000);
    const MonotonicTime start = monotonic_now();
    stop.wait_for(span);
    EXPECT_GE(monotonic_now().saturating_since(start), span) << micros << " µs, relative";
  }
}

TEST(StopSignalWait, SignalWakesEveryWaiter) {
  StopSignal stop;
  std::atomic<int> returned = 0;
  const MonotonicTime minute_away = after(Duration::from_secs(60));
  auto waiter = [&] {
    stop.wait_until(minute_away);
    ++returned;
  };
  auto first = std::async(std::launch::async, waiter);
  auto second = std::async(std::launch::async, waiter);
  // Neither can return before the stop: their deadline is a minute away.
  EXPECT_EQ(returned.load(), 0);
  stop.signal_stop();
  EXPECT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(returned.load(), 2);
}

TEST(StopSignalWait, DeadlineFarBeyondTheClockEndsOnlyWithTheStop) {
  StopSignal stop;
  auto waiting = std::async(std::launch::async, [&] { stop.wait_until({~0ull, 0}); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  stop.signal_stop();
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
}

// The loop's sleep between passes: a wake ends it, once, and leaves the
// other waits (a retry's back-off) alone.
TEST(StopSignalWake, EndsTheSleepInProgressOnly) {
  StopSignal stop;
  std::atomic<bool> backoff_returned = false;
  auto backoff = std::async(std::launch::async, [&] {
    stop.wait_for(Duration::from_secs(60));
    backoff_returned = true;
  });
  auto sleeping = std::async(std::launch::async, [&] { stop.sleep_for(Duration::from_secs(60)); });
  EXPECT_EQ(sleeping.wait_for(20ms), std::future_status::timeout);
  stop.wake();
  EXPECT_EQ(sleeping.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(backoff_returned.load());
  stop.signal_stop();
  EXPECT_EQ(backoff.wait_for(10s), std::future_status::ready);
}

TEST(StopSignalWake, WakesBeforeTheSleepEndItAtOnceOnlyOnce) {
  StopSignal stop;
  stop.wake();
  stop.wake();  // still one pending wake-up
  expect_returns([&] { stop.sleep_for(Duration::from_secs(60)); });
  // Consumed: the next sleep lasts its span.
  const Duration span = Duration::from_millis(20);
  const MonotonicTime start = monotonic_now();
  stop.sleep_for(span);
  EXPECT_GE(monotonic_now().saturating_since(start), span);
  EXPECT_FALSE(stop.stopped());
}

TEST(StopSignalWake, TheStopEndsASleepToo) {
  StopSignal stop;
  auto sleeping = std::async(std::launch::async, [&] { stop.sleep_for({~0ull, 999'999'999}); });
  EXPECT_EQ(sleeping.wait_for(20ms), std::future_status::timeout);
  stop.signal_stop();
  EXPECT_EQ(sleeping.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tickloom
