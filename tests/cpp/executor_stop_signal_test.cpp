#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "executor/stop_signal.hpp"

namespace tickloom {
namespace {

using namespace std::chrono_literals;

MonotonicTime after(Duration d) { return *monotonic_now().checked_add(d); }

// Runs `wait` on a thread and reports whether it finished within `limit`; a
// wait that never returns fails the test instead of hanging it.
template <class F>
bool finishes_within(std::chrono::milliseconds limit, F wait) {
  auto done = std::async(std::launch::async, wait);
  return done.wait_for(limit) == std::future_status::ready;
}

TEST(StopSignalWait, PassedDeadlineReturnsAtOnce) {
  StopSignal stop;
  EXPECT_TRUE(finishes_within(5s, [&] { stop.wait_until(MonotonicTime{0, 0}); }));
  EXPECT_TRUE(finishes_within(5s, [&] { stop.wait_until(monotonic_now()); }));
  EXPECT_FALSE(stop.stopped());
}

TEST(StopSignalWait, SetSignalReturnsAtOnceWhateverTheDeadline) {
  StopSignal stop;
  stop.signal_stop();
  stop.signal_stop();  // a second stop changes nothing
  EXPECT_TRUE(stop.stopped());
  EXPECT_TRUE(finishes_within(5s, [&] { stop.wait_until(after(Duration::from_secs(60))); }));
  // A deadline beyond the steady clock's range must not wrap into the past or
  // hang a stopped signal either.
  EXPECT_TRUE(finishes_within(5s, [&] { stop.wait_until({~0ull, 999'999'999}); }));
}

TEST(StopSignalWait, NeverReturnsBeforeTheDeadline) {
  StopSignal stop;
  for (std::uint64_t micros : {1, 250, 2'000, 20'000}) {
    const MonotonicTime deadline = after(Duration::from_nanos(micros * 1000));
    stop.wait_until(deadline);
    EXPECT_GE(monotonic_now(), deadline) << micros << " µs";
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

}  // namespace
}  // namespace tickloom
