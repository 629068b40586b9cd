/*
 * Covers the error helpers: message formats each SchedulerError kind around its payload,
 * internal_failure writes a diagnostic to stderr and then throws InternalError, and
 * current_thread_name reports the calling thread's name. The internal-failure test checks only the
 * head and tail of the diagnostic, so the path printed before the file name may vary.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace tickloom {
namespace {

struct MessageCase {
  SchedulerError error;
  std::string text;
};

class ErrorMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ErrorMessage, InsertsPayloadUnchanged) {
  EXPECT_EQ(message(GetParam().error), GetParam().text);
}

// Payloads go in unchanged, quotes and all; for UnknownTimeZone only the last NUL splits name from
// reason, so an earlier NUL stays inside the quoted name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorMessage,
    ::testing::Values(
        MessageCase{{ErrorKind::InvalidInterval, " 1x "},
                    "invalid interval ' 1x ': expected formats like '10s', '5m' or '1h'"},
        MessageCase{{ErrorKind::InvalidCron, "0 9 * *"},
                    "invalid cron expression '0 9 * *': expected 5 fields like '0 * * * *' "
                    "(minute hour day-of-month month day-of-week)"},
        MessageCase{{ErrorKind::AlreadyRunning, ""},
                    "scheduler is already running in the background"},
        MessageCase{{ErrorKind::ThreadStart, "Resource temporarily unavailable (os error 11)"},
                    "failed to start background thread: Resource temporarily unavailable (os "
                    "error 11)"},
        MessageCase{{ErrorKind::JobNotFound, "a'b"}, "no job registered with id 'a'b'"},
        // The zone's name and the reason travel apart, split at the last NUL.
        MessageCase{{ErrorKind::UnknownTimeZone,
                     std::string("Mars/Base") + '\0' + "no such zone in /usr/share/zoneinfo"},
                    "unknown time zone 'Mars/Base': no such zone in /usr/share/zoneinfo"},
        MessageCase{
            {ErrorKind::UnknownTimeZone, std::string("a") + '\0' + "b" + '\0' + "not a zone name"},
            std::string("unknown time zone 'a") + '\0' + "b': not a zone name"}));

TEST(InternalFailure, WritesDiagnosticAndThrows) {
  ::testing::internal::CaptureStderr();
  // Two lines down is the internal_failure call, whose line number the diagnostic must end with;
  // moving that call breaks the expected tail.
  const int line = __LINE__ + 2;
  try {
    internal_failure("slot count went negative");
    FAIL() << "internal_failure returned";
  } catch (const InternalError& error) {
    EXPECT_STREQ(error.what(), "slot count went negative");
  }
  const std::string diagnostic = ::testing::internal::GetCapturedStderr();
  const std::string expected_tail =
      "error_test.cpp:" + std::to_string(line) + ": slot count went negative\n";
  const std::string expected_head =
      "tickloom: internal failure on thread '" + current_thread_name() + "' at ";
  EXPECT_TRUE(diagnostic.starts_with(expected_head)) << diagnostic;
  EXPECT_TRUE(diagnostic.ends_with(expected_tail)) << diagnostic;
}

TEST(CurrentThreadName, ReadsKernelName) {
  std::string seen;
  // Sets the name from inside the new thread; the fourteen-character name fits the kernel's
  // sixteen-byte limit including the terminator, and join orders the write to seen before the
  // check.
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "tickloom-wkr-3");
    seen = current_thread_name();
  });
  worker.join();
  EXPECT_EQ(seen, "tickloom-wkr-3");
}

}  // namespace
}  // namespace tickloom
