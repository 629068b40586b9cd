#include "schedule/schedule.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "common/text.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

using testing::utc_reading;

CronSpec every_minute(const char* expression) { return parse_cron(expression).value(); }

TEST(ScheduleText, NamesKind) {
  EXPECT_EQ(schedule_text(Schedule{IntervalSchedule{300}}), "every 300s");
  // The expression is shown as stored, inner spacing included.
  EXPECT_EQ(schedule_text(Schedule{CronSchedule{every_minute("* *  * * *")}}), "cron * *  * * *");
}

TEST(ScheduleDue, IntervalStaysAnchoredOnPreviousDueTime) {
  const Schedule schedule{IntervalSchedule{10}};
  const std::optional<DueTime> first = first_due(schedule, utc_reading({1000, 0}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->next_due, (MonotonicTime{1010, 0}));
  EXPECT_EQ(testing::text_of(first->next_run_at), "1700000010");

  const DueTime next = advance_due(schedule, {1010, 0}, utc_reading({1025, 300'000'000}));
  EXPECT_EQ(next.next_due, (MonotonicTime{1030, 0}));
  // 4.7 s after the wall clock's 1700000000.9.
  EXPECT_EQ(testing::text_of(next.next_run_at), "1700000005");

  EXPECT_EQ(first_due(Schedule{IntervalSchedule{kMaxU64}}, utc_reading({1, 0})), std::nullopt);
}

// Cron due times come from the local wall clock of the reading, in the
// reading's zone, whatever the previous due time was.
TEST(ScheduleDue, CronSearchesFromNowInReadingsZone) {
  const testing::FixedZone plus_one(3'600);
  // 10:15:42.5 local: the next whole minute is 10:16:00, 17.5 s ahead.
  const std::int64_t utc = testing::kUtc(2024, 5, 6, 9, 15, 42);
  const ClockReading now{{5000, 0}, {utc, 500'000'000}, &plus_one};
  const Schedule schedule{CronSchedule{every_minute("* * * * *")}};

  const std::optional<DueTime> first = first_due(schedule, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->next_due, (MonotonicTime{5017, 500'000'000}));
  EXPECT_EQ(testing::text_of(first->next_run_at), decimal_text(utc + 18));

  for (const MonotonicTime previous : {MonotonicTime{0, 0}, MonotonicTime{4999, 0}}) {
    const DueTime next = advance_due(schedule, previous, now);
    EXPECT_EQ(next.next_due, first->next_due);
    EXPECT_EQ(next.next_run_at, first->next_run_at);
    ;
  }
}

// A job's own zone wins over the reading's: "0 9 * * *" in a +05:00 zone
// fires at 04:00 UTC, whatever zone the clock reading carries.
TEST(ScheduleDue, CronInItsOwnZoneIgnoresReadingsZone) {
  const NamedZone plus_five{"Test/Plus_Five", TzifZone({}, 0, PosixTz{.std_offset = 5 * 3600})};
  const testing::FixedZone minus_seven(-7 * 3'600);
  const std::int64_t utc = testing::kUtc(2024, 5, 6, 12);
  const ClockReading now{{100, 0}, {utc, 0}, &minus_seven};
  const Schedule schedule{CronSchedule{every_minute("0 9 * * *"), &plus_five}};

  const std::optional<DueTime> first = first_due(schedule, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(testing::text_of(first->next_run_at), decimal_text(testing::kUtc(2024, 5, 7, 4)));
  EXPECT_EQ(advance_due(schedule, {0, 0}, now).next_run_at, first->next_run_at);
}

// A resumed interval job keeps its phase and never makes up what it missed
// while paused; held at 1010 s, the wall clock showing 1700000000.9 at
// each reading's monotonic time.
struct ResumeCase {
  const char* name;
  MonotonicTime now;
  MonotonicTime due;
};

class ResumeInterval : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ResumeInterval, ComesDueAtTheNextTickStrictlyAfterNow) {
  const Schedule schedule{IntervalSchedule{10}};
  const DueTime held{{1010, 0}, UnixSeconds{}};
  const DueTime next = resume_due(schedule, held, utc_reading(GetParam().now));
  EXPECT_EQ(next.next_due, GetParam().due);
}

INSTANTIATE_TEST_SUITE_P(
    ScheduleDue, ResumeInterval,
    ::testing::Values(ResumeCase{"BeforeTheHeldTickKeepsIt", {1003, 0}, {1010, 0}},
                      ResumeCase{"AtTheHeldTickTakesTheNext", {1010, 0}, {1020, 0}},
                      ResumeCase{"ManyTicksLaterTakesOnlyTheNext", {1075, 300'000'000}, {1080, 0}},
                      ResumeCase{"OnATickTakesTheOneAfter", {1080, 0}, {1090, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScheduleDue, ResumedIntervalStillAheadKeepsItsListedTime) {
  const Schedule schedule{IntervalSchedule{10}};
  const DueTime held{{1010, 0}, UnixSeconds{1'700'000'007}};
  const DueTime next = resume_due(schedule, held, utc_reading({1003, 0}));
  EXPECT_EQ(next.next_run_at, held.next_run_at);
  // Past the held tick, the listed second is the due instant's own.
  EXPECT_EQ(testing::text_of(resume_due(schedule, held, utc_reading({1025, 0})).next_run_at),
            "1700000005");
}

TEST(ScheduleDue, ResumedCronSearchesFromNow) {
  const testing::FixedZone utc_zone(0);
  const std::int64_t utc = testing::kUtc(2024, 5, 6, 9, 15, 42);
  const ClockReading now{{5000, 0}, {utc, 500'000'000}, &utc_zone};
  const Schedule schedule{CronSchedule{every_minute("* * * * *")}};
  // Held long ago: nothing is made up, the next minute after now is taken.
  const DueTime next = resume_due(schedule, DueTime{{10, 0}, std::nullopt}, now);
  EXPECT_EQ(next.next_due, (MonotonicTime{5017, 500'000'000}));
  EXPECT_EQ(testing::text_of(next.next_run_at), decimal_text(utc + 18));
}

}  // namespace
}  // namespace tickloom
