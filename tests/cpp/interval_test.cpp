#include "schedule/interval.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "schedule/schedule.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr MonotonicTime kLatest{kMaxU64, kNanosPerSecond - 1};

std::string utf8(char32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

struct AcceptedCase {
  const char* text;
  std::uint64_t secs;
};

class ParseIntervalAccepts : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(ParseIntervalAccepts, ToSeconds) {
  Result<IntervalSchedule> parsed = parse_interval(GetParam().text);
  ASSERT_TRUE(parsed.ok()) << message(parsed.error());
  EXPECT_EQ(parsed.value().interval_secs, GetParam().secs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIntervalAccepts,
    ::testing::Values(AcceptedCase{"10s", 10}, AcceptedCase{"5m", 300}, AcceptedCase{"1h", 3600},
                      AcceptedCase{" 10s ", 10}, AcceptedCase{"10s\n", 10},
                      AcceptedCase{"\t\v\f\r 2s \n", 2}, AcceptedCase{"\u00a05m\u3000", 300},
                      AcceptedCase{"\u2028 1h\u205f", 3600}, AcceptedCase{"3s\u0085", 3},
                      AcceptedCase{"+5m", 300}, AcceptedCase{"+007s", 7}, AcceptedCase{"0001s", 1},
                      AcceptedCase{"18446744073709551615s", kMaxU64},
                      AcceptedCase{"00000000000000000000018446744073709551615s", kMaxU64},
                      AcceptedCase{"307445734561825860m", 18'446'744'073'709'551'600u},
                      AcceptedCase{"5124095576030431h", 18'446'744'073'709'551'600u}));

class ParseIntervalRejects : public ::testing::TestWithParam<const char*> {};

TEST_P(ParseIntervalRejects, WithTextAsPassed) {
  Result<IntervalSchedule> parsed = parse_interval(GetParam());
  ASSERT_FALSE(parsed.ok()) << "parsed as " << parsed.value().interval_secs;
  EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidInterval);
  EXPECT_EQ(parsed.error().payload, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseIntervalRejects,
                         ::testing::Values(
                             // Shape
                             "", "   ", "s", "m", "h", "10", "10 s", "1 0s", "5\u00a0s", "10S",
                             "10sec", "10ms", "1d", "1.5m", "1e3s", " 5x ", "5\u00e9", "5\u00b5",
                             "s5",
                             // Sign and digits
                             "-5m", "+m", "-m", "++5s", "+-5s", "0x10s", "\uff15s",
                             // Zero
                             "0s", "00h", "+0m",
                             // Past 64 bits, as a count or once scaled to seconds
                             "18446744073709551616s", "99999999999999999999s",
                             "307445734561825861m", "5124095576030432h",
                             // Characters that look blank but are not White_Space
                             "5s\u200b", "\u180e5s", "\ufeff5s", "5s\u00ad"));

// Each White_Space character is trimmed on either side; neighbours of the
// set in the same UTF-8 lead-byte ranges are not.
TEST(TrimUnicodeWhitespace, ExactWhiteSpaceSet) {
  std::vector<char32_t> white = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0x2000; c <= 0x200A; ++c) white.push_back(c);
  for (const char32_t c : white) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    const std::string space = utf8(c);
    EXPECT_EQ(unicode_whitespace_length(space + "x"), space.size());
    EXPECT_EQ(trim_unicode_whitespace(space + space + "a b" + space), "a b");
  }
  const char32_t not_white[] = {0x08,   0x0E,   0x1F,   0x84,   0x86,   0x9F,   0xA1,
                                0x167F, 0x1681, 0x180E, 0x200B, 0x2027, 0x202A, 0x202E,
                                0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (const char32_t c : not_white) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    const std::string text = utf8(c) + "a" + utf8(c);
    EXPECT_EQ(unicode_whitespace_length(text), 0u);
    EXPECT_EQ(trim_unicode_whitespace(text), text);
  }
  // Truncated sequences are not whitespace and are not read past their end.
  EXPECT_EQ(unicode_whitespace_length("\xC2"), 0u);
  EXPECT_EQ(unicode_whitespace_length("\xE2\x80"), 0u);
  EXPECT_EQ(trim_unicode_whitespace(" \t "), "");
}

TEST(ParseUnsignedDecimal, SignDigitsAndRange) {
  EXPECT_EQ(parse_unsigned_decimal("0"), 0u);
  EXPECT_EQ(parse_unsigned_decimal("+42"), 42u);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), kMaxU64);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("184467440737095516150"), std::nullopt);
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "1_000", "++1"}) {
    EXPECT_EQ(parse_unsigned_decimal(bad), std::nullopt) << bad;
  }
}

TEST(IntervalText, AlwaysInSeconds) {
  EXPECT_EQ(interval_text(parse_interval("5m").value()), "every 300s");
  EXPECT_EQ(interval_text(parse_interval("+007s").value()), "every 7s");
  EXPECT_EQ(interval_text({kMaxU64}), "every 18446744073709551615s");
}

// ---------------------------------------------------------------------------
// Due times

ClockReading reading(MonotonicTime mono, WallTime wall = {1'700'000'000, 900'000'000}) {
  static const testing::FixedZone utc(0);
  return {mono, wall, &utc};
}

TEST(IntervalFirstDue, OneIntervalAhead) {
  const std::optional<IntervalDue> due = interval_first_due({300}, reading({1000, 5}));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->next_due, (MonotonicTime{1300, 5}));
  EXPECT_EQ(due->next_run_at, "1700000300");
}

TEST(IntervalFirstDue, NoneWhenBeyondMonotonicRange) {
  const std::optional<IntervalDue> edge = interval_first_due({10}, reading({kMaxU64 - 10, 7}));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->next_due, (MonotonicTime{kMaxU64, 7}));
  EXPECT_EQ(interval_first_due({11}, reading({kMaxU64 - 10, 0})), std::nullopt);
  EXPECT_EQ(interval_first_due({kMaxU64}, reading({1, 0})), std::nullopt);
}

struct AdvanceCase {
  const char* name;
  std::uint64_t interval;
  MonotonicTime previous;
  MonotonicTime now;
  MonotonicTime next_due;
  std::uint64_t whole_secs_ahead;
};

class IntervalAdvanceDue : public ::testing::TestWithParam<AdvanceCase> {};

TEST_P(IntervalAdvanceDue, NextTickAfterNow) {
  const AdvanceCase& c = GetParam();
  const WallTime wall{1'700'000'000, 900'000'000};
  const IntervalDue due = interval_advance_due({c.interval}, c.previous, reading(c.now, wall));
  EXPECT_EQ(due.next_due, c.next_due);
  EXPECT_EQ(due.next_run_at, unix_seconds_text_at(wall, c.whole_secs_ahead));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntervalAdvanceDue,
    ::testing::Values(
        AdvanceCase{"OnTime", 10, {100, 0}, {100, 1'000}, {110, 0}, 9},
        // Woken late at 125.3 s: 110 and 120 are missed, 130 is next.
        AdvanceCase{"SkipsMissedTicks", 10, {100, 0}, {125, 300'000'000}, {130, 0}, 4},
        AdvanceCase{"CandidateEqualToNowMovesOn", 10, {100, 0}, {110, 0}, {120, 0}, 10},
        AdvanceCase{"NowOnLaterTickMovesPastIt", 10, {100, 0}, {130, 0}, {140, 0}, 10},
        AdvanceCase{"KeepsSubSecondAnchor",
                    1,
                    {100, 250'000'000},
                    {100, 250'000'000},
                    {101, 250'000'000},
                    1},
        AdvanceCase{"ManyTicksBehind", 7, {0, 1}, {1'000'000, 0}, {1'000'006, 1}, 6},
        // previous + interval leaves the clock's range: restart from now.
        AdvanceCase{"CandidateOverflowRestartsFromNow", 10, {kMaxU64 - 5, 0}, {50, 0}, {60, 0}, 10},
        AdvanceCase{
            "ReachesLatestSecondExactly", 10, {kMaxU64 - 30, 0}, {kMaxU64 - 1, 0}, {kMaxU64, 0}, 1},
        // The next tick lies beyond the clock's range, and so does now +
        // interval: the due time saturates at the latest reading.
        AdvanceCase{
            "SaturatesAtLatestReading", 10, {kMaxU64 - 30, 0}, {kMaxU64, 500'000'000}, kLatest, 0},
        AdvanceCase{"FallbackSaturates", 10, {kMaxU64 - 5, 0}, {kMaxU64 - 3, 0}, kLatest, 3},
        // (k + 1) * interval exceeds 2^64 - 1 ns and is capped there.
        AdvanceCase{"StepCappedAtU64Nanos",
                    20'000'000'000,
                    {0, 0},
                    {20'000'000'000, 0},
                    {38'446'744'073, 709'551'615},
                    18'446'744'073},
        // The capped step would leave the due time in the past (a clock
        // reading of more than 584 years): restart from now instead of
        // returning a time that is already due.
        AdvanceCase{"CappedStepShortOfNowRestartsFromNow",
                    20'000'000'000,
                    {0, 0},
                    {100'000'000'000, 0},
                    {120'000'000'000, 0},
                    20'000'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

// Against the definition: the first previous + n * interval (n >= 1) that is
// strictly later than now, over random anchors and delays.
TEST(IntervalAdvanceDueProperty, FirstTickStrictlyAfterNow) {
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20'000; ++i) {
    const std::uint64_t interval = 1 + random() % 100;
    const MonotonicTime previous{random() % 1'000'000,
                                 static_cast<std::uint32_t>(random() % kNanosPerSecond)};
    const Duration delay = Duration::from_nanos(random() % (interval * 5'000'000'000));
    const MonotonicTime now = *previous.checked_add(delay);

    const IntervalDue due = interval_advance_due({interval}, previous, reading(now));
    ASSERT_GT(due.next_due, now);
    const Duration step = due.next_due.saturating_since(previous);
    ASSERT_EQ(step.nanos, 0u);
    ASSERT_EQ(step.secs % interval, 0u);
    ASSERT_GE(step.secs, interval);
    // One interval earlier is not after now, unless that is previous itself.
    const MonotonicTime one_before = {due.next_due.secs - interval, due.next_due.nanos};
    ASSERT_TRUE(one_before <= now || step.secs == interval);
  }
}

// ---------------------------------------------------------------------------
// The Schedule variant

CronSpec every_minute(std::string expression) {
  CronSpec cron;
  cron.expression = std::move(expression);
  cron.minutes = (std::uint64_t{1} << 60) - 1;
  cron.hours = (std::uint32_t{1} << 24) - 1;
  cron.days_of_month = 0xFFFF'FFFEu;  // 1..31
  cron.months = 0x1FFE;               // 1..12
  cron.days_of_week = 0x7F;
  return cron;
}

TEST(ScheduleText, NamesKind) {
  EXPECT_EQ(schedule_text(Schedule{IntervalSchedule{300}}), "every 300s");
  // The expression is shown as stored, inner spacing included.
  EXPECT_EQ(schedule_text(Schedule{every_minute("* *  * * *")}), "cron * *  * * *");
}

TEST(ScheduleDue, IntervalStaysAnchoredOnPreviousDueTime) {
  const Schedule schedule{IntervalSchedule{10}};
  const std::optional<DueTime> first = first_due(schedule, reading({1000, 0}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->next_due, (MonotonicTime{1010, 0}));
  EXPECT_EQ(first->next_run_at, "1700000010");

  const DueTime next = advance_due(schedule, {1010, 0}, reading({1025, 300'000'000}));
  EXPECT_EQ(next.next_due, (MonotonicTime{1030, 0}));
  EXPECT_EQ(next.next_run_at, "1700000004");

  EXPECT_EQ(first_due(Schedule{IntervalSchedule{kMaxU64}}, reading({1, 0})), std::nullopt);
}

// Cron due times come from the local wall clock of the reading, in the
// reading's zone, whatever the previous due time was.
TEST(ScheduleDue, CronSearchesFromNowInReadingsZone) {
  const testing::FixedZone plus_one(3'600);
  // 10:15:42.5 local: the next whole minute is 10:16:00, 17.5 s ahead.
  const std::int64_t utc = days_from_civil({2024, 5, 6}) * 86'400 + 9 * 3600 + 15 * 60 + 42;
  const ClockReading now{{5000, 0}, {utc, 500'000'000}, &plus_one};
  const Schedule schedule{every_minute("* * * * *")};

  const std::optional<DueTime> first = first_due(schedule, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->next_due, (MonotonicTime{5017, 500'000'000}));
  EXPECT_EQ(first->next_run_at, decimal_text(utc + 18));

  for (const MonotonicTime previous : {MonotonicTime{0, 0}, MonotonicTime{4999, 0}}) {
    const DueTime next = advance_due(schedule, previous, now);
    EXPECT_EQ(next.next_due, first->next_due);
    EXPECT_EQ(next.next_run_at, first->next_run_at);
  }
}

// ---------------------------------------------------------------------------
// Error values

struct MessageCase {
  SchedulerError error;
  const char* text;
};

class ErrorMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ErrorMessage, InsertsPayloadUnchanged) {
  EXPECT_EQ(message(GetParam().error), GetParam().text);
}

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
        MessageCase{{ErrorKind::JobNotFound, "a'b"}, "no job registered with id 'a'b'"}));

TEST(InternalFailure, WritesDiagnosticAndThrows) {
  ::testing::internal::CaptureStderr();
  const int line = __LINE__ + 2;
  try {
    internal_failure("slot count went negative");
    FAIL() << "internal_failure returned";
  } catch (const InternalError& error) {
    EXPECT_STREQ(error.what(), "slot count went negative");
  }
  const std::string diagnostic = ::testing::internal::GetCapturedStderr();
  const std::string expected_tail =
      "interval_test.cpp:" + std::to_string(line) + ": slot count went negative\n";
  const std::string expected_head =
      "tickloom: internal failure on thread '" + current_thread_name() + "' at ";
  EXPECT_TRUE(diagnostic.starts_with(expected_head)) << diagnostic;
  EXPECT_TRUE(diagnostic.ends_with(expected_tail)) << diagnostic;
}

TEST(CurrentThreadName, ReadsKernelName) {
  std::string seen;
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "tickloom-wkr-3");
    seen = current_thread_name();
  });
  worker.join();
  EXPECT_EQ(seen, "tickloom-wkr-3");
}

}  // namespace
}  // namespace tickloom
