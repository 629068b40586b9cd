// The scheduling controls: local times back to instants, the window and
// anchor grid of first and next due times, run limits, the jitter draw, a
// cron expression's shortest gap and the preview of coming due times. All
// pure: clock readings, zones and random bits are inputs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "cron/cron.hpp"
#include "resolve_local.hpp"
#include "schedule/controls.hpp"
#include "test_support.hpp"
#include "time/local_time.hpp"

namespace tickloom {
namespace {

using testing::civil_secs;
using testing::kUtc;
using testing::text_of;

// Fixed offsets in seconds from UTC; the cases call them with civil fields to give the expected
// instant of that wall time read at that offset.
constexpr testing::Offset kEdt{-4 * 3600};
constexpr testing::Offset kEst{-5 * 3600};

// A reading in UTC whose monotonic clock reads 1000 s at the wall time `wall`.
ClockReading reading_at(WallTime wall) { return testing::utc_reading({1000, 0}, wall); }

// Calls value() unchecked on the parse result, so every expression passed here must be one that
// parses.
Schedule cron(const char* expression) {
  return Schedule{CronSchedule{parse_cron(expression).value()}};
}

// Maps each time through text() so the results compare, and print on failure, as strings.
std::vector<std::string> texts(const std::vector<UnixSeconds>& times) {
  std::vector<std::string> out;
  for (const UnixSeconds& t : times) out.push_back(t.text());
  return out;
}

// Builds the expected side through the same UnixSeconds text() as texts(), so both sides share one
// formatting.
std::vector<std::string> secs_texts(std::initializer_list<std::int64_t> secs) {
  std::vector<std::string> out;
  for (std::int64_t s : secs) out.push_back(UnixSeconds(s).text());
  return out;
}

// Repeated local times resolve to their first occurrence, skipped ones to
// nothing, as the cron search reads them; the test helper's resolution,
// written another way, agrees on each.
TEST(LocalTime, EarliestInstantFollowsTheCronRule) {
  // The zone set here is the one system_zone() returns below for the rest of this test.
  testing::ScopedTimeZone tz("America/New_York");
  struct Case {
    const char* what;
    std::int64_t local;
    std::optional<std::int64_t> expected;
  };
  // In New York 2021-11-07 01:00–01:59 occurs twice, first under EDT (UTC−4), then an hour later
  // under EST, so the earliest is the EDT reading. On 2021-03-14 clocks jump from 02:00 to 03:00,
  // so 02:00 and 02:30 never occur and 03:00 is the first wall time read under EDT.
  const Case cases[] = {
      {"winter", civil_secs(2021, 1, 15, 9, 0), kEst(2021, 1, 15, 9, 0)},
      {"summer", civil_secs(2021, 7, 15, 9, 0), kEdt(2021, 7, 15, 9, 0)},
      {"repeated 01:30 is the EDT one", civil_secs(2021, 11, 7, 1, 30), kEdt(2021, 11, 7, 1, 30)},
      {"skipped 02:30", civil_secs(2021, 3, 14, 2, 30), std::nullopt},
      {"02:00 itself is skipped", civil_secs(2021, 3, 14, 2, 0), std::nullopt},
      {"03:00 is the first after the gap", civil_secs(2021, 3, 14, 3, 0), kEdt(2021, 3, 14, 3, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(earliest_instant_of_local(system_zone(), c.local), c.expected);
    const auto other = testing::resolve_local(system_zone(), c.local);
    // A count of 0 from the helper means a skipped time and maps to nullopt; otherwise instants[0]
    // is the earlier occurrence.
    EXPECT_EQ(other.count > 0 ? std::optional(other.instants[0]) : std::nullopt, c.expected);
  }
}

TEST(LocalTime, WallAndMonotonicConvertBothWays) {
  // Arguments are the reading's monotonic time, the reading's wall time, then the target.
  // Monotonic 90 is 10 s before the reading's 100, so wall 1000.5 becomes 990.5. At monotonic
  // 100.7 the nanoseconds carry: 1000.5 + 0.7 = 1001.2.
  EXPECT_EQ(wall_at({100, 0}, {1000, 500'000'000}, {90, 0}), (WallTime{990, 500'000'000}));
  EXPECT_EQ(wall_at({100, 0}, {1000, 500'000'000}, {100, 700'000'000}),
            (WallTime{1001, 200'000'000}));
  // Wall 1010.000000005 is 10 s and 5 ns after the reading's wall 1000, so monotonic 100 becomes
  // 110 s 5 ns.
  EXPECT_EQ(monotonic_at_or_after({100, 0}, {1000, 0}, {1010, 5}), (MonotonicTime{110, 5}));
  // A wall time already past is due at the reading itself.
  EXPECT_EQ(monotonic_at_or_after({100, 0}, {1000, 0}, {900, 0}), (MonotonicTime{100, 0}));
}

// First due times under start and end, from a reading at wall 1'000'000 s
// (monotonic 1000 s). An interval anchored on `start` keeps its grid.
TEST(ControlsFirstDue, WindowAndAnchorGrid) {
  constexpr std::int64_t kNow = 1'000'000;
  struct Case {
    const char* what;
    Schedule schedule;
    JobControls controls;
    // A nullopt here means first_due still returns a NextDue, but with no due time in it.
    std::optional<std::int64_t> expected_wall;  // None: no firing at all
  };
  // Without a start the first firing is one interval after now, not now. With a start, firings sit
  // on the grid start + k·interval. For example, start kNow−95 gives grid points kNow−95+100 =
  // kNow+5. Start kNow−100 lands exactly on kNow, so it is due at once. In the weekly case, start
  // is three weeks and an hour ago, and the fourth grid point is kNow + 1 week − 1 h. An end equal
  // to the firing still admits it.
  const Case cases[] = {
      {"interval, no controls: one interval ahead", IntervalSchedule{10}, {}, kNow + 10},
      {"interval, start ahead: at start",
       IntervalSchedule{10},
       {.start = WallTime{kNow + 95, 0}},
       kNow + 95},
      {"interval, start 95 s ago: the next grid point",
       IntervalSchedule{10},
       {.start = WallTime{kNow - 95, 0}},
       kNow + 5},
      {"interval, start a whole number of intervals ago: now",
       IntervalSchedule{10},
       {.start = WallTime{kNow - 100, 0}},
       kNow},
      {"interval, start weeks ago on a weekly grid",
       IntervalSchedule{7 * 86'400},
       {.start = WallTime{kNow - 3 * 7 * 86'400 - 3600, 0}},
       kNow + 7 * 86'400 - 3600},
      {"interval, end before the first firing",
       IntervalSchedule{10},
       {.end = WallTime{kNow + 9, 0}},
       std::nullopt},
      {"interval, end on the first firing: inclusive",
       IntervalSchedule{10},
       {.end = WallTime{kNow + 10, 0}},
       kNow + 10},
      {"cron, start ahead on a fire time: that fire",
       cron("0 * * * *"),
       {.start = WallTime{kUtc(2024, 1, 1, 6, 0), 0}},
       kUtc(2024, 1, 1, 6, 0)},
      {"cron, start ahead between fires: the next",
       cron("0 * * * *"),
       {.start = WallTime{kUtc(2024, 1, 1, 6, 0), 1}},
       kUtc(2024, 1, 1, 7, 0)},
      {"cron, end before its first fire",
       cron("0 0 * * *"),
       {.end = WallTime{kNow + 60, 0}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ClockReading now = reading_at({kNow, 0});
    const std::optional<NextDue> first = first_due(c.schedule, c.controls, now);
    // Every case expects some NextDue. The no-firing outcome is signalled by an empty due inside
    // it, which the next branch checks.
    ASSERT_TRUE(first);
    if (!c.expected_wall) {
      EXPECT_FALSE(first->due);
      continue;
    }
    ASSERT_TRUE(first->due);
    EXPECT_EQ(text_of(first->due->next_run_at), decimal_text(*c.expected_wall));
    // next_due is monotonic; mapping it back through the reading must land exactly on the expected
    // wall second.
    EXPECT_EQ(wall_at(now.mono, now.wall, first->due->next_due), (WallTime{*c.expected_wall, 0}));
  }
}

TEST(ControlsFirstDue, OneShotInThePastIsDueAtOnce) {
  // Wall 1'000'000 s 250 ns at monotonic 1000 s, so the one-shot at 999'000 is already past.
  const ClockReading now = reading_at({1'000'000, 250});
  const Schedule once{OnceSchedule{{999'000, 0}}};
  const std::optional<NextDue> first = first_due(once, JobControls{}, now);
  ASSERT_TRUE(first && first->due);
  // A past one-shot is due at the reading's own monotonic time, while next_run_at keeps the
  // scheduled instant.
  EXPECT_EQ(first->due->next_due, now.mono);
  EXPECT_EQ(text_of(first->due->next_run_at), "999000");
  EXPECT_EQ(schedule_text(once), "once at 999000");
}

// After a firing: the run limit, the end and the one-shot each end the job.
TEST(ControlsNextDue, EndsAtLimitEndOrOneShot) {
  const ClockReading now = reading_at({1'000'000, 0});
  // The previous firing is taken at the reading itself, so an interval of 10 puts the next firing
  // at wall 1'000'010.
  const MonotonicTime previous = now.mono;
  struct Case {
    const char* what;
    Schedule schedule;
    JobControls controls;
    std::uint64_t admitted;
    bool has_next;
  };
  // admitted counts runs already let through. With max_runs 3, two admitted leaves room but three
  // ends the job. An end at 1'000'010 admits the firing at 1'000'010, and one at 1'000'009
  // excludes it.
  const Case cases[] = {
      {"no controls", IntervalSchedule{10}, {}, 5, true},
      {"below the limit", IntervalSchedule{10}, {.max_runs = 3}, 2, true},
      {"at the limit", IntervalSchedule{10}, {.max_runs = 3}, 3, false},
      {"next firing on the end", IntervalSchedule{10}, {.end = WallTime{1'000'010, 0}}, 1, true},
      {"next firing past the end", IntervalSchedule{10}, {.end = WallTime{1'000'009, 0}}, 1, false},
      {"one-shot", OnceSchedule{{1'000'000, 0}}, {}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(next_due(c.schedule, c.controls, previous, c.admitted, now).due.has_value(),
              c.has_next);
  }
}

// Lateness counts the monotonic clock's lateness, how late the due time
// already was when placed, and the time slept since it was placed; a firing
// is missed only when strictly later than its grace.
TEST(Misfire, LatenessCountsSleepAndOnlyBeyondTheGraceMisses) {
  const MonotonicTime due{1000, 0};
  const Duration minute = Duration::from_secs(60);
  struct Case {
    const char* what;
    MonotonicTime now;
    Duration late_at_placement, slept_then, slept_now;
    std::optional<Duration> grace;
    Duration lateness;
    bool missed;
  };
  // Worked sum, "all three add": now 1001 minus due 1000 gives 1 s, plus 2 s late at placement,
  // plus sleep growth 9 − 5 = 4 s, for 7 s, which exceeds the 6 s grace. Being early contributes
  // nothing, and a sleep reading that shrinks counts as zero, not negative. With no grace, a
  // firing is never missed.
  const Case cases[] = {
      {"on time", due, {}, {}, {}, minute, {}, false},
      {"early (a claim at a stale pass time)", {999, 0}, {}, {}, {}, Duration{}, {}, false},
      {"late within the grace", {1030, 0}, {}, {}, {}, minute, Duration::from_secs(30), false},
      {"exactly the grace", {1060, 0}, {}, {}, {}, minute, minute, false},
      {"a nanosecond past the grace", {1060, 1}, {}, {}, {}, minute, {60, 1}, true},
      {"zero grace, a nanosecond late", {1000, 1}, {}, {}, {}, Duration{}, {0, 1}, true},
      {"no grace, however late", {1'000'000, 0}, {}, {}, {}, std::nullopt, {999'000, 0}, false},
      // Slept six hours: the monotonic clock shows it on time.
      {"slept across the due time",
       due,
       {},
       {},
       Duration::from_secs(6 * 3600),
       minute,
       Duration::from_secs(6 * 3600),
       true},
      {"slept before placement only",
       due,
       {},
       Duration::from_secs(3600),
       Duration::from_secs(3600),
       minute,
       {},
       false},
      {"slept readings a hair apart the wrong way", due, {}, {100, 5}, {100, 0}, minute, {}, false},
      {"one-shot registered after its instant",
       due,
       Duration::from_secs(120),
       {},
       {},
       minute,
       Duration::from_secs(120),
       true},
      {"all three add",
       {1001, 0},
       Duration::from_secs(2),
       Duration::from_secs(5),
       Duration::from_secs(9),
       Duration::from_secs(6),
       Duration::from_secs(7),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Duration lateness =
        firing_lateness(due, c.now, c.late_at_placement, c.slept_then, c.slept_now);
    EXPECT_EQ(lateness, c.lateness);
    // misfired compares strictly: lateness equal to the grace is not missed, one nanosecond over
    // is.
    EXPECT_EQ(misfired(c.grace, lateness), c.missed);
  }
}

TEST(Jitter, DrawSpansZeroToJitter) {
  struct Case {
    Duration jitter;
    std::uint64_t bits;
    Duration expected;
  };
  // The random bits scale the draw linearly from zero to the full jitter. Zero bits give zero, the
  // top bit alone gives half (5 s of 10), and kMaxU64 reaches the whole jitter. A zero jitter
  // draws zero whatever the bits.
  const Case cases[] = {
      {Duration::from_secs(10), 0, {}},
      {Duration::from_secs(10), std::uint64_t{1} << 63, Duration::from_secs(5)},
      {Duration::from_secs(10), kMaxU64, Duration::from_secs(10)},  // both ends included
      {Duration::from_millis(1), kMaxU64 / 4, {0, 250'000}},
      {Duration{}, kMaxU64, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(jitter_draw(c.jitter, c.bits), c.expected);
}

TEST(Jitter, DelayNeverPassesTheEnd) {
  const ClockReading now = reading_at({1'000'000, 0});
  const DueTime nominal{{1010, 0}, UnixSeconds(1'000'010)};
  // Returns the shifted due time together with the delay actually applied. Without an end, the
  // full 3 s moves both the monotonic and the wall times.
  auto [free, applied] = jittered_due(nominal, Duration::from_secs(3), std::nullopt, now);
  EXPECT_EQ(free.next_due, (MonotonicTime{1013, 0}));
  EXPECT_EQ(text_of(free.next_run_at), "1000013");
  EXPECT_EQ(applied, Duration::from_secs(3));
  auto [capped, capped_by] =
      jittered_due(nominal, Duration::from_secs(3), WallTime{1'000'011, 0}, now);
  EXPECT_EQ(capped.next_due, (MonotonicTime{1011, 0}));
  EXPECT_EQ(capped_by, Duration::from_secs(1));
}

TEST(Jitter, LimitIsTheIntervalOrTheCronShortestGap) {
  struct Case {
    const char* expression;
    std::optional<std::int64_t> gap_secs;
  };
  // The result is the smallest gap between consecutive firings over the calendar. For day 1 that
  // is February to March in a common year, 28 days. For day 31 only 31-day month pairs are
  // consecutive. For 29 February it is 4·365 + 1 days. A date that never occurs gives nullopt.
  const Case cases[] = {
      {"* * * * *", 60},
      {"*/5 * * * *", 300},
      {"0,45 9 * * *", 45 * 60},    // 09:00 to 09:45
      {"0 9,17 * * 1", 8 * 3600},   // 09:00 to 17:00 on Mondays
      {"59 23 * * *", 86'400},      // every day, across midnight
      {"0 0 * * 0", 7 * 86'400},    // weekly
      {"0 0 1 * *", 28 * 86'400},   // February's first to March's
      {"0 0 31 * *", 31 * 86'400},  // 31 July to 31 August, 31 December to 31 January
      {"30 23 * * 5,6", 86'400},    // Friday to Saturday
      {"0 12 29 2 *", 4 * 365 * 86'400 + 86'400},  // leap days, four years apart
      {"0 0 31 2 *", std::nullopt},                // never
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(cron_shortest_gap_secs(parse_cron(c.expression).value()), c.gap_secs);
  }
  // An interval's jitter limit is its period; a one-shot has none.
  EXPECT_EQ(jitter_limit(IntervalSchedule{90}), Duration::from_secs(90));
  EXPECT_EQ(jitter_limit(OnceSchedule{}), std::nullopt);
}

// The preview honours the end and the run limit, and a cron job's zone.
TEST(Upcoming, HonoursEndAndRunLimit) {
  // The zone passed to upcoming_due_times for the cron cases, so their fire times are read in UTC.
  const testing::FixedZone utc(0);
  struct Case {
    const char* what;
    Schedule schedule;
    JobControls controls;
    WallTime next;
    std::uint64_t admitted;
    std::size_t count;
    std::vector<std::string> expected;
  };
  const std::int64_t t = kUtc(2024, 1, 1, 6, 0);
  // The run limit counts the two already admitted, so five allows three more. A fractional next
  // still previews the whole seconds t and t+10. A cron next a hair before t yields t itself. An
  // end at t+7h stops after t+6h. A one-shot yields one time whatever the count.
  const Case cases[] = {
      {"interval", IntervalSchedule{10}, {}, {t, 0}, 0, 3, secs_texts({t, t + 10, t + 20})},
      {"interval, fraction of a second",
       IntervalSchedule{10},
       {},
       {t, 600'000'000},
       0,
       2,
       secs_texts({t, t + 10})},
      {"interval, end inclusive",
       IntervalSchedule{10},
       {.end = WallTime{t + 20, 0}},
       {t, 0},
       0,
       9,
       secs_texts({t, t + 10, t + 20})},
      {"interval, run limit with two admitted",
       IntervalSchedule{10},
       {.max_runs = 5},
       {t, 0},
       2,
       9,
       secs_texts({t, t + 10, t + 20})},
      {"count 0", IntervalSchedule{10}, {}, {t, 0}, 0, 0, {}},
      {"cron", cron("0 */6 * * *"), {}, {t, 0}, 0, 3, secs_texts({t, t + 6 * 3600, t + 12 * 3600})},
      {"cron, a hair before the second",
       cron("0 */6 * * *"),
       {},
       {t - 1, 999'000'000},
       0,
       1,
       secs_texts({t})},
      {"cron, end",
       cron("0 */6 * * *"),
       {.end = WallTime{t + 7 * 3600, 0}},
       {t, 0},
       0,
       9,
       secs_texts({t, t + 6 * 3600})},
      {"one-shot", OnceSchedule{{t, 0}}, {}, {t, 0}, 0, 5, secs_texts({t})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(texts(upcoming_due_times(c.schedule, c.controls, c.next, c.admitted, c.count, utc)),
              c.expected);
  }
}

}  // namespace
}  // namespace tickloom
