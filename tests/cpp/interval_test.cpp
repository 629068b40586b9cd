#include "schedule/interval.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "common/error.hpp"
#include "test_support.hpp"
#include "time/unix_text.hpp"

namespace tickloom {
namespace {

using testing::utc_reading;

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

TEST(IntervalText, AlwaysInSeconds) {
  EXPECT_EQ(interval_text(parse_interval("5m").value()), "every 300s");
  EXPECT_EQ(interval_text(parse_interval("+007s").value()), "every 7s");
  EXPECT_EQ(interval_text({kMaxU64}), "every 18446744073709551615s");
}

// ---------------------------------------------------------------------------
// Due times

TEST(IntervalFirstDue, OneIntervalAhead) {
  const std::optional<DueTime> due = interval_first_due({300}, utc_reading({1000, 5}));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->next_due, (MonotonicTime{1300, 5}));
  EXPECT_EQ(testing::text_of(due->next_run_at), "1700000300");
}

TEST(IntervalFirstDue, NoneWhenBeyondMonotonicRange) {
  const std::optional<DueTime> edge = interval_first_due({10}, utc_reading({kMaxU64 - 10, 7}));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->next_due, (MonotonicTime{kMaxU64, 7}));
  EXPECT_EQ(interval_first_due({11}, utc_reading({kMaxU64 - 10, 0})), std::nullopt);
  EXPECT_EQ(interval_first_due({kMaxU64}, utc_reading({1, 0})), std::nullopt);
}

struct AdvanceCase {
  const char* name;
  std::uint64_t interval;
  MonotonicTime previous;
  MonotonicTime now;
  MonotonicTime next_due;
  // The listed Unix second, past the wall clock's 1'700'000'000.9 s.
  std::uint64_t shown_secs_after;
};

class IntervalAdvanceDue : public ::testing::TestWithParam<AdvanceCase> {};

TEST_P(IntervalAdvanceDue, NextTickAfterNow) {
  const AdvanceCase& c = GetParam();
  const WallTime wall{1'700'000'000, 900'000'000};
  const DueTime due = interval_advance_due({c.interval}, c.previous, utc_reading(c.now, wall));
  EXPECT_EQ(due.next_due, c.next_due);
  EXPECT_EQ(testing::text_of(due.next_run_at), std::to_string(1'700'000'000 + c.shown_secs_after));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntervalAdvanceDue,
    ::testing::Values(
        AdvanceCase{"OnTime", 10, {100, 0}, {100, 1'000}, {110, 0}, 10},
        // Woken late at 125.3 s: 110 and 120 are missed, 130 is next; it is
        // 4.7 s away from the wall clock's .9, so it falls in second 5.
        AdvanceCase{"SkipsMissedTicks", 10, {100, 0}, {125, 300'000'000}, {130, 0}, 5},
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
        AdvanceCase{"SaturatesAtLatestReading",
                    10,
                    {kMaxU64 - 30, 0},
                    {kMaxU64, 500'000'000},
                    kLatestMonotonic,
                    1},
        AdvanceCase{
            "FallbackSaturates", 10, {kMaxU64 - 5, 0}, {kMaxU64 - 3, 0}, kLatestMonotonic, 4},
        // (k + 1) * interval exceeds 2^64 - 1 ns and is capped there.
        AdvanceCase{"StepCappedAtU64Nanos",
                    20'000'000'000,
                    {0, 0},
                    {20'000'000'000, 0},
                    {38'446'744'073, 709'551'615},
                    18'446'744'074},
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

    const DueTime due = interval_advance_due({interval}, previous, utc_reading(now));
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

}  // namespace
}  // namespace tickloom
