/*
 * Tests the native thread wrapper as the OS sees it. Each named thread reads its own kernel name
 * from procfs and its stack size from pthread attributes, and these are compared with the given
 * name and kThreadStackBytes. Other cases check that join, try_join and moves pass ownership
 * correctly, that a throwing body still joins, and how os_error_text formats errno values.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "executor/thread.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

// Linux-only; if the file cannot be opened, getline fails and the name comes back empty.
std::string own_comm() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

struct ThreadSeen {
  std::string comm;
  std::size_t stack_bytes = 0;
};

// The join before returning is what lets the body write into the local seen by reference; a failed
// spawn returns an empty name and zero stack.
ThreadSeen run_named(std::string name) {
  ThreadSeen seen;
  auto spawned = NativeThread::spawn(std::move(name), [&seen] {
    seen.comm = own_comm();
    pthread_attr_t attr;
    // On failure stack_bytes stays 0, so the stack test fails instead of passing silently.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen.stack_bytes);
      pthread_attr_destroy(&attr);
    }
  });
  EXPECT_TRUE(spawned.ok());
  if (spawned.ok()) spawned.value().join();
  return seen;
}

struct NameCase {
  const char* given;
  const char* kernel_sees;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.given; }

class NativeThreadName : public ::testing::TestWithParam<NameCase> {};

TEST_P(NativeThreadName, KernelKeepsFifteenBytes) {
  EXPECT_EQ(run_named(GetParam().given).comm, GetParam().kernel_sees);
}

// The kernel keeps 15 bytes plus the terminator, so "tickloom-worker-0" (17 bytes) is cut to
// "tickloom-worker" while "exactly-15-byte" is kept whole.
INSTANTIATE_TEST_SUITE_P(Names, NativeThreadName,
                         ::testing::Values(NameCase{"tickloom", "tickloom"},
                                           NameCase{"tickloom-worker-0", "tickloom-worker"},
                                           NameCase{"tickloom-worker-12", "tickloom-worker"},
                                           NameCase{"exactly-15-byte", "exactly-15-byte"}));

TEST(NativeThreadSpawn, RunsOnTwoMebibyteStack) {
  EXPECT_GE(run_named("stack").stack_bytes, kThreadStackBytes);
}

TEST(NativeThreadSpawn, JoinWaitsForTheBodyAndEndsOwnership) {
  int value = 0;
  auto spawned = NativeThread::spawn("body", [&value] { value = 42; });
  ASSERT_TRUE(spawned.ok());
  // After the move, only moved owns the OS thread, and the source is no longer joinable.
  NativeThread moved = std::move(spawned.value());
  EXPECT_FALSE(spawned.value().joinable());
  ASSERT_TRUE(moved.joinable());
  EXPECT_FALSE(moved.is_current());
  moved.join();
  EXPECT_FALSE(moved.joinable());
  EXPECT_EQ(value, 42);
}

TEST(NativeThreadSpawn, TryJoinJoinsOnlyAnEndedThread) {
  std::atomic<bool> release = false;
  auto spawned = NativeThread::spawn("held", [&release] {
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(spawned.ok());
  NativeThread& thread = spawned.value();
  // The body is still spinning, so try_join must return false and leave the thread joinable.
  EXPECT_FALSE(thread.try_join());
  EXPECT_TRUE(thread.joinable());
  release = true;
  // The thread ends a moment after its body does.
  EXPECT_TRUE(testing::eventually([&] { return thread.try_join(); }));
  EXPECT_FALSE(thread.joinable());
}

TEST(NativeThreadSpawn, ExceptionInBodyEndsOnlyThatThread) {
  auto spawned = NativeThread::spawn("thrower", [] { throw 7; });
  ASSERT_TRUE(spawned.ok());
  spawned.value().join();
}

TEST(OsErrorText, SystemMessageThenCode) {
  // The exact texts match the glibc messages for Linux errno values 11 and 12.
  EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(os_error_text(ENOMEM), "Cannot allocate memory (os error 12)");
  const std::string unknown = os_error_text(100000);
  EXPECT_TRUE(unknown.ends_with(" (os error 100000)")) << unknown;
  EXPECT_GT(unknown.size(), std::string(" (os error 100000)").size());
}

}  // namespace
}  // namespace tickloom
