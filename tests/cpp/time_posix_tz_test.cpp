/*
 * Tests POSIX TZ rule strings from parsing to offsets: parse_posix_tz must turn each valid string
 * into exactly the expected PosixTz and refuse each invalid one, posix_changes_in_year must give
 * the UTC instants of a year's daylight start and end, and posix_offset_at must switch offset at
 * exactly those instants. Year cases use real zones' rules, including southern and inverted ones,
 * and Julian-day forms in leap and common years. The offset tests cover a summer that spans the
 * new year, daylight time all year, and the 400-year repeat out to the int64 extremes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "test_support.hpp"
#include "time/posix_tz.hpp"

namespace tickloom {
namespace {

using testing::Offset;
using Form = PosixRuleDate::Form;

constexpr std::int32_t kHour = 3600;

// A rule date of the Mm.w.d form; the second field holds the weekday here and the day number in
// the Julian forms. The default time of 2 hours is what a date takes when its string gives none.
PosixRuleDate month_week_day(int month, int week, int weekday, std::int32_t time = 2 * kHour) {
  return {Form::MonthWeekDay, weekday, month, week, time};
}

// Offsets are seconds east of UTC, the sign opposite to the string's: EST5 becomes -18000. The
// field order is standard offset, daylight flag, daylight offset, start, end.
PosixTz with_dst(std::int32_t std_offset, std::int32_t dst_offset, PosixRuleDate start,
                 PosixRuleDate end) {
  return {std_offset, true, dst_offset, start, end};
}

// ---------------------------------------------------------------------------
// Parsing

struct ParseCase {
  const char* text;
  // Compared as a whole, so defaulted fields must match too: a case given only an offset expects
  // no daylight time and default dates.
  PosixTz expected;
};

class PosixTzParse : public ::testing::TestWithParam<ParseCase> {};

// ASSERT stops the case before an empty result is dereferenced.
TEST_P(PosixTzParse, ReadsEveryField) {
  const std::optional<PosixTz> parsed = parse_posix_tz(GetParam().text);
  ASSERT_TRUE(parsed) << GetParam().text;
  EXPECT_EQ(*parsed, GetParam().expected) << GetParam().text;
}

// Offsets of up to 24:59:59 either way are accepted, one second under 25 hours. Rule times run
// from -167 to +167 hours; J counts days 1 to 365 never counting 29 February, while a bare number
// counts from 0 and does.
INSTANTIATE_TEST_SUITE_P(
    Valid, PosixTzParse,
    ::testing::Values(
        // Offsets count hours west: "5" is five hours behind UTC.
        ParseCase{
            "EST5EDT,M3.2.0,M11.1.0",
            with_dst(-5 * kHour, -4 * kHour, month_week_day(3, 2, 0), month_week_day(11, 1, 0))},
        ParseCase{"UTC0", {}}, ParseCase{"<-03>3", {-3 * kHour}},
        ParseCase{"<+0545>-5:45", {5 * kHour + 45 * 60}},
        ParseCase{"XXX-24:59:59", {25 * kHour - 1}}, ParseCase{"XXX+24:59:59", {-(25 * kHour - 1)}},
        // Southern hemisphere: daylight time starts late in the year.
        ParseCase{"ACST-9:30ACDT,M10.1.0,M4.1.0/3",
                  with_dst(9 * kHour + 1800, 10 * kHour + 1800, month_week_day(10, 1, 0),
                           month_week_day(4, 1, 0, 3 * kHour))},
        // Lord Howe: half an hour of daylight time, given explicitly.
        ParseCase{"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                  with_dst(10 * kHour + 1800, 11 * kHour, month_week_day(10, 1, 0),
                           month_week_day(4, 1, 0))},
        // Dublin: "daylight" time is the winter's, an hour behind standard.
        ParseCase{"IST-1GMT0,M10.5.0,M3.5.0/1",
                  with_dst(kHour, 0, month_week_day(10, 5, 0), month_week_day(3, 5, 0, kHour))},
        // Version 3 rule times: negative, and beyond 24 hours.
        ParseCase{"<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
                  with_dst(-2 * kHour, -kHour, month_week_day(3, 5, 0, -kHour),
                           month_week_day(10, 5, 0, 0))},
        ParseCase{"EET-2EEST,M3.4.4/50,M10.4.4/50",
                  with_dst(2 * kHour, 3 * kHour, month_week_day(3, 4, 4, 50 * kHour),
                           month_week_day(10, 4, 4, 50 * kHour))},
        ParseCase{"AAA3BBB,J60/2:30:15,300/-167",
                  with_dst(-3 * kHour, -2 * kHour, {Form::JulianNoLeap, 60, 0, 0, 9015},
                           {Form::JulianZero, 300, 0, 0, -167 * kHour})},
        ParseCase{"CST6CDT5:30,M3.2.0/+167,J365/0:00",
                  with_dst(-6 * kHour, -5 * kHour - 1800, month_week_day(3, 2, 0, 167 * kHour),
                           {Form::JulianNoLeap, 365, 0, 0, 0})},
        // Daylight time all year, as zic writes it.
        ParseCase{"EST5EDT,0/0,J365/25",
                  with_dst(-5 * kHour, -4 * kHour, {Form::JulianZero, 0, 0, 0, 0},
                           {Form::JulianNoLeap, 365, 0, 0, 25 * kHour})}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

class PosixTzParseInvalid : public ::testing::TestWithParam<const char*> {};

TEST_P(PosixTzParseInvalid, IsRefused) { EXPECT_FALSE(parse_posix_tz(GetParam())) << GetParam(); }

// Refused: names under three letters or badly quoted, a missing name or offset, hours over 24,
// one-digit or over-59 minutes and seconds, a lone sign, daylight time without both dates, dates
// without a daylight name, trailing text or spaces, month 0 or 13, week 0 or 6, weekday 7, day out
// of range, ±168-hour rule times and an unknown date form.
INSTANTIATE_TEST_SUITE_P(
    Invalid, PosixTzParseInvalid,
    ::testing::Values("", "EST", "ES5", "E5T5", "<AB>5", "<+05", "<+0 5>5", "5", "EST25", "EST-25",
                      "EST+", "EST5:6", "EST5:60", "EST5:00:60", "EST123",
                      // Daylight time needs both of its dates.
                      "EST5EDT", "EST5EDT4", "EST5EDT,M3.2.0", "EST5EDT,M3.2.0,",
                      "EST5EDT,M3.2.0,M11.1.0,", "EST5EDT,M3.2.0,M11.1.0x", "EST5,M3.2.0,M11.1.0",
                      "EST5EDT,M0.2.0,M11.1.0", "EST5EDT,M13.2.0,M11.1.0", "EST5EDT,M3.0.0,M11.1.0",
                      "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0", "EST5EDT,M3.2,M11.1.0",
                      "EST5EDT,J0,M11.1.0", "EST5EDT,J366,M11.1.0", "EST5EDT,366,M11.1.0",
                      "EST5EDT,M3.2.0/168,M11.1.0", "EST5EDT,M3.2.0/-168,M11.1.0",
                      "EST5EDT,M3.2.0/1:2,M11.1.0", "EST5EDT,M3.2.0/,M11.1.0", "EST5 EDT",
                      "EST5EDT,X3.2.0,M11.1.0"));

// ---------------------------------------------------------------------------
// The changes of a year, in real zones' rules

struct YearCase {
  const char* name;
  const char* rule;
  std::int64_t year;
  // The UTC instant at which daylight time begins in that year; in southern zones it falls after
  // dst_end.
  std::int64_t dst_start;
  std::int64_t dst_end;
};

class PosixTzChanges : public ::testing::TestWithParam<YearCase> {};

TEST_P(PosixTzChanges, FallOnTheRulesDates) {
  const YearCase& c = GetParam();
  // value() throws for a rule that does not parse, failing that case.
  const PosixTz tz = parse_posix_tz(c.rule).value();
  const PosixChanges changes = posix_changes_in_year(tz, c.year);
  EXPECT_EQ(changes.dst_start, c.dst_start) << c.name;
  EXPECT_EQ(changes.dst_end, c.dst_end) << c.name;
  // Each change takes effect at its instant, not a second earlier.
  EXPECT_EQ(posix_offset_at(tz, c.dst_start - 1), tz.std_offset) << c.name;
  EXPECT_EQ(posix_offset_at(tz, c.dst_start), tz.dst_offset) << c.name;
  EXPECT_EQ(posix_offset_at(tz, c.dst_end - 1), tz.dst_offset) << c.name;
  EXPECT_EQ(posix_offset_at(tz, c.dst_end), tz.std_offset) << c.name;
}

// A change's local time is read in the offset in force just before it: standard for the start,
// daylight for the end. Example: kEst(2021, 3, 14, 2) is 07:00 UTC.
constexpr Offset kEst{-5 * kHour};
constexpr Offset kEdt{-4 * kHour};

// In Unix seconds, 14 March 2021 02:00 EST is 1615680000 plus seven hours, 1615705200; 7 November
// 02:00 EDT is 1636243200 plus six hours, 1636264800. In 2024 zero-based day 59 is 29 February
// while J60 stays 1 March; in 2023 and 2100 both are 1 March. The end's -167 hours puts it almost
// a week before the start.
INSTANTIATE_TEST_SUITE_P(
    Years, PosixTzChanges,
    ::testing::Values(
        YearCase{"New York 2021: second Sunday of March, first of November",
                 "EST5EDT,M3.2.0,M11.1.0", 2021, kEst(2021, 3, 14, 2), kEdt(2021, 11, 7, 2)},
        // The expected values of the doc comment's example.
        YearCase{"New York 2021 in Unix seconds", "EST5EDT,M3.2.0,M11.1.0", 2021, 1615705200,
                 1636264800},
        YearCase{"Sydney 2021: daylight time ends in April, starts in October",
                 "AEST-10AEDT,M10.1.0,M4.1.0/3", 2021, Offset{10 * kHour}(2021, 10, 3, 2),
                 Offset{11 * kHour}(2021, 4, 4, 3)},
        YearCase{"Lord Howe 2021: half-hour changes", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2021,
                 Offset{10 * kHour + 1800}(2021, 10, 3, 2), Offset{11 * kHour}(2021, 4, 4, 2)},
        // October 2021 has five Sundays, March 2021 four: "5" is the last.
        YearCase{"Dublin 2021: winter time is the rule's daylight time",
                 "IST-1GMT0,M10.5.0,M3.5.0/1", 2021, Offset{kHour}(2021, 10, 31, 2),
                 Offset{0}(2021, 3, 28, 1)},
        YearCase{"Nuuk 2024: -01:00 on 31 March is 23:00 on the 30th",
                 "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 2024, Offset{-2 * kHour}(2024, 3, 30, 23),
                 Offset{-kHour}(2024, 10, 27)},
        YearCase{"Gaza 2030: fourth Thursday plus 50 hours is Saturday 02:00",
                 "EET-2EEST,M3.4.4/50,M10.4.4/50", 2030, Offset{2 * kHour}(2030, 3, 30, 2),
                 Offset{3 * kHour}(2030, 10, 26, 2)},
        // Jn never counts 29 February; n does.
        YearCase{"Julian days in a leap year", "AAA3BBB,J60/2:30:15,59/-167", 2024,
                 Offset{-3 * kHour}(2024, 3, 1, 2, 30, 15),
                 Offset{-2 * kHour}(2024, 2, 29) - 167 * kHour},
        YearCase{"Julian days in a common year", "AAA3BBB,J60/2:30:15,59/-167", 2023,
                 Offset{-3 * kHour}(2023, 3, 1, 2, 30, 15),
                 Offset{-2 * kHour}(2023, 3, 1) - 167 * kHour},
        YearCase{"2100 is no leap year", "AAA3BBB,J60/2:30:15,59/-167", 2100,
                 Offset{-3 * kHour}(2100, 3, 1, 2, 30, 15),
                 Offset{-2 * kHour}(2100, 3, 1) - 167 * kHour}),
    [](const auto& info) { return testing::test_name(info.param.name); });

// ---------------------------------------------------------------------------
// Offsets at any instant

TEST(PosixTzOffset, SouthernSummerSpansTheNewYear) {
  // Daylight time runs from October to April, across the UTC new year; by July it is back to
  // standard +10.
  const PosixTz sydney = parse_posix_tz("AEST-10AEDT,M10.1.0,M4.1.0/3").value();
  EXPECT_EQ(posix_offset_at(sydney, testing::kUtc(2021, 12, 31, 23)), 11 * kHour);
  EXPECT_EQ(posix_offset_at(sydney, testing::kUtc(2022, 1, 1, 1)), 11 * kHour);
  EXPECT_EQ(posix_offset_at(sydney, testing::kUtc(2022, 7, 1)), 10 * kHour);
}

TEST(PosixTzOffset, FixedOffsetWithoutDaylightTime) {
  const PosixTz kathmandu = parse_posix_tz("<+0545>-5:45").value();
  // With no daylight time the offset holds even at the int64 extremes.
  for (const std::int64_t t : {std::numeric_limits<std::int64_t>::min(), std::int64_t{0},
                               std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(posix_offset_at(kathmandu, t), 5 * kHour + 45 * 60);
  }
}

// The end of daylight time meets the next year's start at one instant; the
// later year's start wins, east and west of UTC alike.
TEST(PosixTzOffset, DaylightTimeAllYearNeverLapses) {
  // Daylight starts at 00:00 standard on 1 January and ends at 25:00 daylight on 31 December,
  // which is the same instant as the next year's start when daylight is one hour ahead.
  for (const char* text : {"EST5EDT,0/0,J365/25", "<+03>-3<+04>,0/0,J365/25"}) {
    const PosixTz tz = parse_posix_tz(text).value();
    for (std::int64_t year = 2019; year <= 2026; ++year) {
      const std::int64_t new_year = testing::kUtc(year, 1, 1);
      // Half-hour steps through the two days either side of each new year, where a lapse into
      // standard time would show.
      for (std::int64_t t = new_year - 2 * 86'400; t <= new_year + 2 * 86'400; t += 1800) {
        ASSERT_EQ(posix_offset_at(tz, t), tz.dst_offset) << text << " at " << t;
      }
      ASSERT_EQ(posix_offset_at(tz, testing::kUtc(year, 7, 1)), tz.dst_offset) << text;
    }
  }
}

// The rule repeats every 400 years, which also answers instants too far
// out for calendar arithmetic.
TEST(PosixTzOffset, RepeatsEveryFourHundredYearsToTheEndsOfTime) {
  const PosixTz new_york = parse_posix_tz("EST5EDT,M3.2.0,M11.1.0").value();
  // 146097 days make 400 Gregorian years, so shifting by whole cycles keeps each date, weekday and
  // change instant.
  constexpr std::int64_t kCycle = std::int64_t{146'097} * 86'400;
  const PosixChanges changes = posix_changes_in_year(new_york, 2021);
  // A million cycles is about 1.26e16 seconds, far past calendar years yet inside int64.
  for (const std::int64_t cycles : {-1'000'000, -1, 1, 2, 1'000'000}) {
    for (const std::int64_t t :
         {changes.dst_start - 1, changes.dst_start, changes.dst_end - 1, changes.dst_end}) {
      EXPECT_EQ(posix_offset_at(new_york, t + cycles * kCycle), posix_offset_at(new_york, t))
          << cycles << " cycles from " << t;
    }
  }
  for (const std::int64_t t :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    // At the extremes only a valid offset of the rule is required, not which of the two.
    const std::int32_t offset = posix_offset_at(new_york, t);
    EXPECT_TRUE(offset == -5 * kHour || offset == -4 * kHour) << t;
  }
}

}  // namespace
}  // namespace tickloom
