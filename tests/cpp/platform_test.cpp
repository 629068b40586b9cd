// The platform layer's promises that the layers above build on, checked on
// whichever implementation this build holds (the Linux one or the portable
// one: `make test-posix` runs these suites against the latter).
#include "common/platform.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace tickloom {
namespace {

using platform::MonotonicReading;

bool reached(MonotonicReading deadline) {
  const MonotonicReading now = platform::monotonic_clock();
  return now.secs > deadline.secs || (now.secs == deadline.secs && now.nanos >= deadline.nanos);
}

constexpr MonotonicReading kLatest{std::numeric_limits<std::uint64_t>::max(), 999'999'999};

// A wait reports the time-out only once its deadline has passed, whether the
// deadline is due, near, or further away than the portable build's longest
// single wait on the wall clock (a quarter of a second).
class PlatformWait : public ::testing::TestWithParam<int> {};

TEST_P(PlatformWait, TimesOutOnlyOnceTheDeadlinePassed) {
  std::mutex mutex;
  std::condition_variable cv;
  const MonotonicReading deadline =
      platform::monotonic_after(std::chrono::milliseconds(GetParam()));
  std::unique_lock lock(mutex);
  while (platform::wait_until(cv, lock, deadline) != std::cv_status::timeout) {
  }
  EXPECT_TRUE(reached(deadline));
  EXPECT_TRUE(lock.owns_lock());
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, PlatformWait, ::testing::Values(0, 1, 30, 600));

TEST(PlatformWaitNotify, EndsAWaitWhoseDeadlineTheSystemCannotExpress) {
  testing::expect_completes(
      [] {
        std::mutex mutex;
        std::condition_variable cv;
        bool told = false;
        std::thread teller([&] {
          std::lock_guard hold(mutex);
          told = true;
          cv.notify_one();
        });
        {
          std::unique_lock lock(mutex);
          while (!told) {
            EXPECT_EQ(platform::wait_until(cv, lock, kLatest), std::cv_status::no_timeout);
          }
        }
        teller.join();
      },
      "a wait on an unreachable deadline that a notification should end");
}

TEST(PlatformClock, MonotonicAfterSaturatesAtTheLatestReading) {
  const MonotonicReading before = platform::monotonic_clock();
  const MonotonicReading later = platform::monotonic_after(std::chrono::seconds(5));
  EXPECT_GE(later.secs, before.secs + 4);
  EXPECT_LT(later.nanos, 1'000'000'000u);
  // A negative span means now.
  const MonotonicReading past = platform::monotonic_after(std::chrono::seconds(-5));
  EXPECT_GE(past.secs, before.secs);
  // Close to the end of the clock's range nothing wraps around.
  const MonotonicReading end = platform::monotonic_after(std::chrono::nanoseconds::max());
  EXPECT_GE(end.secs, before.secs + 9'000'000'000u);
}

TEST(PlatformThreadId, SameOnOneThreadDifferentOnAnother) {
  const platform::ThreadId here = platform::current_thread();
  EXPECT_EQ(here, platform::current_thread());
  platform::ThreadId there;
  std::thread other([&] { there = platform::current_thread(); });
  other.join();
  EXPECT_FALSE(there == here);
}

// GoogleTest runs every test on the process's first thread.
TEST(PlatformThreadId, OnlyTheFirstThreadIsTheMainThread) {
  EXPECT_TRUE(platform::is_process_main_thread());
  bool elsewhere = true;
  std::thread other([&] { elsewhere = platform::is_process_main_thread(); });
  other.join();
  EXPECT_FALSE(elsewhere);
}

TEST(PlatformThreadName, KeepsAtLeastTheFirstFifteenBytes) {
  const std::string given = "tickloom-platform-name-test";
  std::string seen;
  std::thread other([&] {
    platform::name_current_thread(given);
    seen = platform::current_thread_name();
  });
  other.join();
  EXPECT_GE(seen.size(), 15u);
  EXPECT_TRUE(given.starts_with(seen)) << seen;
}

TEST(PlatformRandom, FillsEveryByteOfALongRequest) {
  // Longer than one request of the portable build's source (256 bytes).
  std::vector<unsigned char> a(1000), b(1000);
  ASSERT_TRUE(platform::fill_random(a.data(), a.size()));
  ASSERT_TRUE(platform::fill_random(b.data(), b.size()));
  EXPECT_NE(a, b);
  // Each 64-byte stretch got bytes: all zeros has odds of 2^-512.
  for (std::size_t at = 0; at < a.size(); at += 64) {
    const std::size_t end = std::min(a.size(), at + 64);
    EXPECT_TRUE(std::any_of(a.begin() + at, a.begin() + end, [](unsigned char c) { return c; }))
        << "bytes " << at << " to " << end << " stayed zero";
  }
}

// A pipe's two ends, closed with the object.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// The main-thread wake-up: a thread blocked in a system call returns from it
// early, and nothing else happens to it. The interruption is repeated until
// it lands, since one sent before the thread blocks is lost.
TEST(PlatformInterrupt, EndsTheBlockingCallOfTheThreadNamed) {
  testing::expect_completes(
      [] {
        Pipe pipe;
        std::atomic<bool> have_id = false;
        std::atomic<bool> returned = false;
        platform::ThreadId reader_id;
        int error = 0;
        std::thread reader([&] {
          reader_id = platform::current_thread();
          have_id = true;
          char byte = 0;
          const ssize_t got = ::read(pipe.fds[0], &byte, 1);
          error = got < 0 ? errno : 0;
          returned = true;
        });
        while (!have_id) std::this_thread::yield();
        while (!returned) {
          if (!platform::interrupt_blocking_call(reader_id)) {
            ADD_FAILURE() << "no means to interrupt the thread";
            EXPECT_EQ(::write(pipe.fds[1], "x", 1), 1);  // lets the reader go
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reader.join();
        EXPECT_EQ(error, EINTR);
      },
      "a read that the interruption should end");
}

}  // namespace
}  // namespace tickloom
