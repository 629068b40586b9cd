/*
 * Tests for the time library: converting double seconds to Duration, printing durations, checked
 * and saturating arithmetic on Duration and MonotonicTime, Unix-seconds text built from wall time
 * plus waits or offsets wider than 64 bits, the civil calendar, and UTC offsets from the system
 * zone. Most suites are parameterised, one struct row per case, with the row name becoming the
 * test name where a name field exists. Zone tests build a ScopedTimeZone before calling
 * system_zone(), so each reading is taken under that case's TZ. The resolve_local oracle is
 * checked against fixed expected offsets and by round-tripping instants every five minutes around
 * real transitions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "resolve_local.hpp"
#include "test_support.hpp"
#include "time/civil.hpp"
#include "time/clock.hpp"
#include "time/duration.hpp"
#include "time/unix_text.hpp"
#include "time/zone.hpp"

namespace tickloom {
namespace {

using testing::civil_secs;
using testing::FixedZone;
using testing::LocalResolution;
using testing::resolve_local;
using testing::ScopedTimeZone;

// ---------------------------------------------------------------------------
// Durations

struct SecsF64Case {
  const char* name;
  double seconds;
  // nullopt means the conversion must refuse the input; the rows below refuse negatives, NaN, both
  // infinities and 2^64 seconds or more, but turn -0.0 into zero.
  std::optional<Duration> expected;
};

class DurationFromSecsF64 : public ::testing::TestWithParam<SecsF64Case> {};

// EXPECT_EQ compares two optionals, so a refusal where a value is expected, or the reverse, fails
// just as a wrong value does.
TEST_P(DurationFromSecsF64, RoundsToNearestNanosecondTiesToEven) {
  EXPECT_EQ(duration_from_secs_f64(GetParam().seconds), GetParam().expected);
}

// 0x1.fffffffffffffp63 is 2^64 - 2^11 = 18446744073709549568 s, the largest double below 2^64, and
// must still convert, while 0x1p64 must not. 5e-324, the smallest subnormal, is far under half a
// nanosecond and gives zero. 41.9999999999 is 41 s plus 999999999.9 ns, which rounds up to a whole
// second and carries, giving 42 s. The lambda names each instantiated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurationFromSecsF64,
    ::testing::Values(
        SecsF64Case{"Zero", 0.0, Duration{0, 0}}, SecsF64Case{"NegativeZero", -0.0, Duration{0, 0}},
        SecsF64Case{"One", 1.0, Duration{1, 0}},
        SecsF64Case{"OneTenth", 0.1, Duration{0, 100'000'000}},
        SecsF64Case{"OneNanosecond", 1e-9, Duration{0, 1}},
        // 123456.789 is stored as 123456.789000000004307...: the excess is far
        // below half a nanosecond.
        SecsF64Case{"Fraction", 123456.789, Duration{123456, 789'000'000}},
        SecsF64Case{"BelowHalfNanosecond", 1e-10, Duration{0, 0}},
        SecsF64Case{"Subnormal", 5e-324, Duration{0, 0}},
        // 2^-10 s is exactly 976562.5 ns and 3 * 2^-10 s exactly 2929687.5 ns:
        // ties go to the even neighbour, once down and once up.
        SecsF64Case{"TieRoundsDownToEven", 0x1p-10, Duration{0, 976'562}},
        SecsF64Case{"TieRoundsUpToEven", 0x3p-10, Duration{0, 2'929'688}},
        SecsF64Case{"TieWithWholeSeconds", 1.0 + 0x1p-10, Duration{1, 976'562}},
        // 0.9999999996 is 999999999.6 ns: rounding carries into the seconds.
        SecsF64Case{"CarryIntoSeconds", 0.9999999996, Duration{1, 0}},
        SecsF64Case{"CarryIntoLargerSeconds", 41.9999999999, Duration{42, 0}},
        SecsF64Case{"LargestBelowTwoTo64", 0x1.fffffffffffffp63,
                    Duration{18'446'744'073'709'549'568u, 0}},
        SecsF64Case{"TwoTo64", 0x1p64, std::nullopt}, SecsF64Case{"Negative", -1e-9, std::nullopt},
        SecsF64Case{"NaN", std::nan(""), std::nullopt},
        SecsF64Case{"Infinity", std::numeric_limits<double>::infinity(), std::nullopt},
        SecsF64Case{"NegativeInfinity", -std::numeric_limits<double>::infinity(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Written {seconds, nanoseconds}, as the rows below use it.
struct DurationTextCase {
  Duration duration;
  const char* text;
};

class DurationText : public ::testing::TestWithParam<DurationTextCase> {};

// The unit follows the size of the whole value: a second or more prints in s, otherwise ms from a
// millisecond up, then µs, then ns; trailing zeros of the fraction are dropped, so {2, 500000000}
// is "2.5s" and {0, 123450} is "123.45µs".
TEST_P(DurationText, PicksUnitAndTrimsFraction) {
  EXPECT_EQ(duration_text(GetParam().duration), GetParam().text);
}

// {0, 999999999} stays "999.999999ms" rather than rounding up to "1s", and kMaxU64 seconds print
// in full with all nine fraction digits, so neither the unit choice nor the text loses precision
// at the extremes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurationText,
    ::testing::Values(
        DurationTextCase{{30, 0}, "30s"}, DurationTextCase{{2, 500'000'000}, "2.5s"},
        DurationTextCase{{1, 1}, "1.000000001s"},
        DurationTextCase{{kMaxU64, 999'999'999}, "18446744073709551615.999999999s"},
        DurationTextCase{{0, 100'000'000}, "100ms"}, DurationTextCase{{0, 1'500'000}, "1.5ms"},
        DurationTextCase{{0, 1'000'000}, "1ms"}, DurationTextCase{{0, 999'999'999}, "999.999999ms"},
        DurationTextCase{{0, 1'000'001}, "1.000001ms"}, DurationTextCase{{0, 12'000}, "12\u00b5s"},
        DurationTextCase{{0, 1'001}, "1.001\u00b5s"},
        DurationTextCase{{0, 123'450}, "123.45\u00b5s"}, DurationTextCase{{0, 999}, "999ns"},
        DurationTextCase{{0, 0}, "0ns"}));

// 1.6 s + 2.5 s: the nanoseconds sum to 1100000000, so one second carries and the result is 4.1 s.
// The third row would carry past kMaxU64 seconds and the fourth adds a whole second to it; both
// must yield nullopt rather than wrap.
TEST(DurationArithmetic, AddCarriesNanosAndDetectsOverflow) {
  EXPECT_EQ((Duration{1, 600'000'000}.checked_add({2, 500'000'000})), (Duration{4, 100'000'000}));
  EXPECT_EQ((Duration{kMaxU64, 0}.checked_add({0, 999'999'999})), (Duration{kMaxU64, 999'999'999}));
  EXPECT_EQ((Duration{kMaxU64, 500'000'000}.checked_add({0, 500'000'000})), std::nullopt);
  EXPECT_EQ((Duration{kMaxU64, 0}.checked_add({1, 0})), std::nullopt);
}

// 1.5 s × 3 = 4.5 s. 999999999 ns × (2^64 - 1) = 18446744055262807541.290448385 s, whose whole
// part still fits in 64 bits. 2^63 s × 2 = 2^64 s does not, so it gives nullopt.
TEST(DurationArithmetic, MultiplyCarriesNanosAndDetectsOverflow) {
  EXPECT_EQ((Duration{1, 500'000'000}.checked_mul(3)), (Duration{4, 500'000'000}));
  EXPECT_EQ((Duration{7, 3}.checked_mul(0)), (Duration{0, 0}));
  // The total in nanoseconds would need more than 128 bits here, yet the
  // product fits.
  EXPECT_EQ((Duration{0, 999'999'999}.checked_mul(kMaxU64)),
            (Duration{18'446'744'055'262'807'541u, 290'448'385}));
  EXPECT_EQ((Duration{kMaxU64, 0}.checked_mul(1)), (Duration{kMaxU64, 0}));
  EXPECT_EQ((Duration{1ull << 63, 0}.checked_mul(2)), std::nullopt);
  EXPECT_EQ((Duration{kMaxU64, 999'999'999}.checked_mul(kMaxU64)), std::nullopt);
}

// 18446744073 s and 709551615 ns is exactly 2^64 - 1 ns, the largest count that fits; one
// nanosecond more, or any larger duration, must clamp to kMaxU64 and not wrap.
TEST(DurationArithmetic, SaturatingNanos) {
  EXPECT_EQ((Duration{2, 5}.saturating_nanos()), 2'000'000'005u);
  EXPECT_EQ((Duration{18'446'744'073, 709'551'615}.saturating_nanos()), kMaxU64);
  EXPECT_EQ((Duration{18'446'744'073, 709'551'616}.saturating_nanos()), kMaxU64);
  EXPECT_EQ((Duration{kMaxU64, 0}.saturating_nanos()), kMaxU64);
}

// 5.9 s + 1.2 s carries into 7.1 s. The last representable monotonic time takes a zero duration
// but not one more nanosecond.
TEST(MonotonicArithmetic, AddDetectsOverflowAndSinceSaturates) {
  EXPECT_EQ((MonotonicTime{5, 900'000'000}.checked_add({1, 200'000'000})),
            (MonotonicTime{7, 100'000'000}));
  EXPECT_EQ((MonotonicTime{kMaxU64, 999'999'999}.checked_add({0, 0})),
            (MonotonicTime{kMaxU64, 999'999'999}));
  EXPECT_EQ((MonotonicTime{kMaxU64, 999'999'999}.checked_add({0, 1})), std::nullopt);

  EXPECT_EQ((MonotonicTime{7, 100'000'000}.saturating_since({5, 900'000'000})),
            (Duration{1, 200'000'000}));
  // An earlier "now" than the reference gives a zero duration rather than underflowing.
  EXPECT_EQ((MonotonicTime{5, 0}.saturating_since({5, 1})), Duration{});
  EXPECT_EQ((MonotonicTime{kMaxU64, 999'999'999}.saturating_since({0, 0})),
            (Duration{kMaxU64, 999'999'999}));
}

// ---------------------------------------------------------------------------
// Text of timestamps

struct UnixAfterCase {
  WallTime now;
  // 128 bits wide because the longest wait, kMaxU64 seconds plus a fraction, does not fit in 64
  // bits of nanoseconds.
  u128 nanos_ahead;
  const char* text;
};

class UnixSecondsAfter : public ::testing::TestWithParam<UnixAfterCase> {};

// The wall time and the wait are added at nanosecond precision and only the sum is cut to whole
// seconds: 23.858 s + 0.142 s is exactly 24 s, but 0.141999999 s falls short and stays 23.
// Truncating each part first would give 23 in both cases.
TEST_P(UnixSecondsAfter, TruncatesTheSumOnce) {
  EXPECT_EQ(unix_seconds_after(GetParam().now, GetParam().nanos_ahead).text(), GetParam().text);
}

// In the pre-1970 row, adding the wall time would give -5.5 + 7.2 = 1.7 s, hence "1"; the expected
// "7" is the wait alone. In the last row, 9223372036854775807 s + 18446744073709551615 s =
// 27670116110564327422 s, and the two 0.999999999 s fractions add up to 1.999999998 s, carrying
// one more second.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnixSecondsAfter,
    ::testing::Values(
        // A one-second job that ran at ….858 is due in the next second, not
        // the one it ran in.
        UnixAfterCase{{23, 858'000'000}, 1'000'000'000, "24"},
        UnixAfterCase{{23, 858'000'000}, 142'000'000, "24"},
        UnixAfterCase{{23, 858'000'000}, 141'999'999, "23"},
        UnixAfterCase{{23, 900'000'000}, 4'700'000'000, "28"}, UnixAfterCase{{0, 0}, 0, "0"},
        // Before 1970 only the time ahead counts.
        UnixAfterCase{{-5, 500'000'000}, 7'200'000'000, "7"},
        // The latest wall second plus the longest wait needs more than 64 bits.
        UnixAfterCase{{std::numeric_limits<std::int64_t>::max(), 999'999'999},
                      static_cast<u128>(kMaxU64) * kNanosPerSecond + 999'999'999,
                      "27670116110564327423"}));

// Whole seconds to add; unlike UnixSecondsAfter, no fractional part is involved.
struct UnixTextCase {
  WallTime now;
  std::uint64_t offset;
  const char* text;
};

class UnixSecondsText : public ::testing::TestWithParam<UnixTextCase> {};

// Only the whole seconds of now count: 1700000000.999999999 s with no offset gives "1700000000",
// with no rounding up.
TEST_P(UnixSecondsText, AddsOffsetToWholeSeconds) {
  EXPECT_EQ(unix_seconds_at(GetParam().now, GetParam().offset).text(), GetParam().text);
}

// {-1, 999999999} lies a nanosecond before 1970, so only its offset of 0 counts and the text is
// "0", not "-1".
INSTANTIATE_TEST_SUITE_P(
    Cases, UnixSecondsText,
    ::testing::Values(UnixTextCase{{10, 0}, 0, "10"}, UnixTextCase{{10, 0}, 300, "310"},
                      UnixTextCase{{1'700'000'000, 999'999'999}, 0, "1700000000"},
                      UnixTextCase{{0, 0}, 0, "0"},
                      // Before 1970 only the offset counts.
                      UnixTextCase{{-5, 0}, 7, "7"}, UnixTextCase{{-1, 999'999'999}, 0, "0"},
                      // 2^63 - 1 + 2^64 - 1: needs more than 64 bits.
                      UnixTextCase{{std::numeric_limits<std::int64_t>::max(), 0},
                                   kMaxU64,
                                   "27670116110564327422"}));

// The signed constructor prints negatives down to the int64 minimum, and wide() takes unsigned
// 128-bit values such as 2^64. The last line requires the same value built either way to compare
// equal.
TEST(UnixSeconds, WritesEitherSignAcrossThe64BitRange) {
  EXPECT_EQ(UnixSeconds(std::int64_t{0}).text(), "0");
  EXPECT_EQ(UnixSeconds(std::int64_t{-86400}).text(), "-86400");
  EXPECT_EQ(UnixSeconds(std::numeric_limits<std::int64_t>::min()).text(), "-9223372036854775808");
  EXPECT_EQ(UnixSeconds::wide(static_cast<u128>(kMaxU64) + 1).text(), "18446744073709551616");
  EXPECT_EQ(UnixSeconds(std::int64_t{7}), UnixSeconds::wide(7));
}

// ---------------------------------------------------------------------------
// Civil calendar

TEST(CivilCalendar, KnownDates) {
  // Day numbers count from 1970-01-01 as day 0, negative before it. weekday_from_days numbers
  // Sunday as 0, so day 0, a Thursday, is 4.
  EXPECT_EQ(days_from_civil({1970, 1, 1}), 0);
  EXPECT_EQ(days_from_civil({1969, 12, 31}), -1);
  EXPECT_EQ(days_from_civil({2000, 2, 29}), 11'016);
  EXPECT_EQ(days_from_civil({1601, 1, 1}), -134'774);
  EXPECT_EQ(weekday_from_days(0), 4);                                // Thursday
  EXPECT_EQ(weekday_from_days(days_from_civil({2024, 1, 1})), 1);    // Monday
  EXPECT_EQ(weekday_from_days(days_from_civil({1969, 12, 28})), 0);  // Sunday
  // 1900 is a century year not divisible by 400 and has no 29 February; 2000 is divisible by 400
  // and has one.
  EXPECT_EQ(days_in_month(1900, 2), 28);
  EXPECT_EQ(days_in_month(2000, 2), 29);
  EXPECT_EQ(days_in_month(2024, 2), 29);
  EXPECT_EQ(days_in_month(2023, 2), 28);
  EXPECT_EQ(days_in_month(2023, 12), 31);
  EXPECT_EQ(days_in_month(2023, 11), 30);
}

// Every day in a span of some 4400 years either side of 1970 converts back
// to itself, and consecutive days are consecutive calendar dates.
TEST(CivilCalendar, RoundTripsAndStepsOneDayAtATime) {
  // Starts one day before the loop's range, so the first day checked already has a predecessor to
  // compare with.
  CivilDate previous = civil_from_days(-1'600'001);
  // 3200001 days, checked one after another; ASSERT stops at the first broken day instead of
  // flooding the log.
  for (std::int64_t days = -1'600'000; days <= 1'600'000; ++days) {
    const CivilDate date = civil_from_days(days);
    ASSERT_EQ(days_from_civil(date), days);
    // A step to the next day either stays in the same month, one day later, or moves from the
    // month's last day to day 1 of the next month. A year changes only when December steps into
    // January.
    const bool next_day_same_month =
        date.year == previous.year && date.month == previous.month && date.day == previous.day + 1;
    const bool first_of_next_month =
        date.day == 1 && previous.day == days_in_month(previous.year, previous.month) &&
        ((date.year == previous.year && date.month == previous.month + 1) ||
         (date.year == previous.year + 1 && date.month == 1 && previous.month == 12));
    ASSERT_TRUE(next_day_same_month || first_of_next_month) << "at day " << days;
    previous = date;
  }
}

// ---------------------------------------------------------------------------
// Zone rules, through the C library with TZ set by each test, and the
// resolve_local oracle (tests/cpp/resolve_local.hpp) read against them

struct OffsetCase {
  const char* name;
  const char* zone;
  // Seconds since 1970 in UTC; offset is seconds east of UTC, so New York's -18000 is UTC-5.
  std::int64_t utc_secs;
  std::int32_t offset;
};

class LocalOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(LocalOffset, FollowsSystemRules) {
  // The guard is built before system_zone() is asked and lives to the end of the test, so the
  // offset is read under this case's TZ.
  const ScopedTimeZone tz(GetParam().zone);
  EXPECT_EQ(system_zone().offset_at(GetParam().utc_secs), GetParam().offset);
}

// Lord Howe changes by half an hour (37800 = +10:30, 39600 = +11:00) and Kathmandu sits at +5:45 =
// 20700. Apia goes from -36000 to 50400 at 10:00Z on 2011-12-30, a jump of 24 hours. -17762 is New
// York's local mean time, -4:56:02.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalOffset,
    ::testing::Values(
        OffsetCase{"NewYorkWinter", "America/New_York", civil_secs(2021, 1, 15, 12), -18'000},
        // Clocks go forward at 07:00Z on 2021-03-14.
        OffsetCase{"NewYorkLastStandardSecond", "America/New_York",
                   civil_secs(2021, 3, 14, 6, 59, 59), -18'000},
        OffsetCase{"NewYorkFirstDaylightSecond", "America/New_York", civil_secs(2021, 3, 14, 7),
                   -14'400},
        OffsetCase{"LondonSummer", "Europe/London", civil_secs(2021, 7, 1, 12), 3'600},
        OffsetCase{"LordHoweStandard", "Australia/Lord_Howe", civil_secs(2021, 6, 1), 37'800},
        OffsetCase{"LordHoweSummer", "Australia/Lord_Howe", civil_secs(2021, 12, 1), 39'600},
        OffsetCase{"Kathmandu", "Asia/Kathmandu", civil_secs(2021, 6, 1), 20'700},
        OffsetCase{"ApiaBeforeDateLineMove", "Pacific/Apia", civil_secs(2011, 12, 30, 9, 59, 59),
                   -36'000},
        OffsetCase{"ApiaAfterDateLineMove", "Pacific/Apia", civil_secs(2011, 12, 30, 10), 50'400},
        // Years outside 1601..30827 take the rules of the nearest end year:
        // New York's local mean time before 1883, and its present rules far
        // ahead. Neither may fail for the most extreme instants.
        OffsetCase{"FarPastTakes1601", "America/New_York", std::numeric_limits<std::int64_t>::min(),
                   -17'762},
        OffsetCase{"BeforeRuleRange", "America/New_York", civil_secs(1000, 7, 1), -17'762},
        OffsetCase{"FarFutureSummer", "America/New_York", civil_secs(40'000, 7, 1), -14'400},
        OffsetCase{"FarFutureWinter", "America/New_York", civil_secs(40'000, 1, 1), -18'000},
        OffsetCase{"UtcZone", "UTC", civil_secs(2021, 7, 1), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// int64 max lies far beyond the last rule year, so only that the answer is one of New York's two
// present offsets is checked, not which one.
TEST(LocalOffset, ExtremeFutureInstantDoesNotFail) {
  const ScopedTimeZone tz("America/New_York");
  const std::int32_t offset = system_zone().offset_at(std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(offset == -18'000 || offset == -14'400) << offset;
}

struct ResolveCase {
  const char* name;
  const char* zone;
  // The local clock reading, counted like UTC seconds since 1970, as civil_secs builds it.
  std::int64_t local_wall_secs;
  std::vector<std::int32_t> offsets;  // of the instants found, earlier instant first
};

class ResolveLocal : public ::testing::TestWithParam<ResolveCase> {};

// Because wall = instant + offset, each found instant's offset is recovered as wall minus instant.
// An empty list means the wall time falls in a gap; two entries mean it repeats.
TEST_P(ResolveLocal, FindsEveryInstantOfWallTime) {
  const ScopedTimeZone tz(GetParam().zone);
  const std::int64_t wall = GetParam().local_wall_secs;
  const LocalResolution resolution = resolve_local(system_zone(), wall);
  std::vector<std::int32_t> offsets;
  // Only the first count entries of instants are meaningful.
  for (int i = 0; i < resolution.count; ++i) {
    offsets.push_back(static_cast<std::int32_t>(wall - resolution.instants[i]));
  }
  EXPECT_EQ(offsets, GetParam().offsets);
}

// In a repeated hour the earlier instant still has the pre-change offset: New York 01:30 on
// 2021-11-07 is 05:30Z under EDT (-14400), then 06:30Z under EST (-18000). Kathmandu's clocks jump
// from 00:00 to 00:15, so 00:10 has no instant.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveLocal,
    ::testing::Values(
        // 02:00 -> 03:00 on 2021-03-14; 02:00 -> 01:00 on 2021-11-07.
        ResolveCase{"NewYorkSkippedHour", "America/New_York", civil_secs(2021, 3, 14, 2, 30), {}},
        ResolveCase{"NewYorkRepeatedHour",
                    "America/New_York",
                    civil_secs(2021, 11, 7, 1, 30),
                    {-14'400, -18'000}},
        ResolveCase{
            "NewYorkBeforeRepeat", "America/New_York", civil_secs(2021, 11, 7, 0, 30), {-14'400}},
        ResolveCase{
            "NewYorkAfterRepeat", "America/New_York", civil_secs(2021, 11, 7, 2, 0), {-18'000}},
        ResolveCase{"NewYorkFirstMinuteAfterGap",
                    "America/New_York",
                    civil_secs(2021, 3, 14, 3, 0),
                    {-14'400}},
        // 01:00 -> 02:00 on 2021-03-28; 02:00 -> 01:00 on 2021-10-31.
        ResolveCase{"LondonSkippedHour", "Europe/London", civil_secs(2021, 3, 28, 1, 30), {}},
        ResolveCase{
            "LondonRepeatedHour", "Europe/London", civil_secs(2021, 10, 31, 1, 30), {3'600, 0}},
        // Lord Howe moves by half an hour: 02:00 -> 02:30 on 2021-10-03 and
        // 02:00 -> 01:30 on 2021-04-04.
        ResolveCase{
            "LordHoweSkippedHalfHour", "Australia/Lord_Howe", civil_secs(2021, 10, 3, 2, 15), {}},
        ResolveCase{"LordHoweRepeatedHalfHour",
                    "Australia/Lord_Howe",
                    civil_secs(2021, 4, 4, 1, 45),
                    {39'600, 37'800}},
        ResolveCase{
            "LordHoweAfterRepeat", "Australia/Lord_Howe", civil_secs(2021, 4, 4, 2, 0), {37'800}},
        ResolveCase{
            "KathmanduQuarterHour", "Asia/Kathmandu", civil_secs(2021, 6, 1, 12, 0), {20'700}},
        // +05:30 -> +05:45 at midnight starting 1986.
        ResolveCase{
            "KathmanduSkippedQuarterHour", "Asia/Kathmandu", civil_secs(1986, 1, 1, 0, 10), {}},
        // Samoa crossed the date line: 2011-12-30 never happened in Apia.
        ResolveCase{"ApiaMissingDayMorning", "Pacific/Apia", civil_secs(2011, 12, 30, 0, 0), {}},
        ResolveCase{"ApiaMissingDayNoon", "Pacific/Apia", civil_secs(2011, 12, 30, 12, 0), {}},
        ResolveCase{"ApiaDayBefore", "Pacific/Apia", civil_secs(2011, 12, 29, 23, 59), {-36'000}},
        ResolveCase{"ApiaDayAfter", "Pacific/Apia", civil_secs(2011, 12, 31, 0, 0), {50'400}}),
    [](const auto& info) { return std::string(info.param.name); });

struct TransitionDay {
  const char* zone;
  // A day on which the zone changes offset.
  CivilDate day;
};

class ResolveLocalRoundTrip : public ::testing::TestWithParam<TransitionDay> {};

// Across two days around a transition, every instant is among the instants
// of its own wall time, and each instant found does show that wall time.
TEST_P(ResolveLocalRoundTrip, EveryInstantResolvesBackToItself) {
  const ScopedTimeZone tz(GetParam().zone);
  const ZoneRules& zone = system_zone();
  // Midnight UTC of the day before; three days in five-minute steps is 864 instants, enough to
  // cover the change whatever its UTC hour.
  const std::int64_t start = days_from_civil(GetParam().day) * 86'400 - 86'400;
  for (std::int64_t t = start; t < start + 3 * 86'400; t += 5 * 60) {
    // Each real instant shows this wall time, so resolving it must find at least this instant.
    const std::int64_t wall = t + zone.offset_at(t);
    const LocalResolution resolution = resolve_local(zone, wall);
    ASSERT_GE(resolution.count, 1) << "instant " << t;
    bool found = false;
    for (int i = 0; i < resolution.count; ++i) {
      const std::int64_t instant = resolution.instants[i];
      // Every instant returned must show the same wall time again, not only the one being tested.
      EXPECT_EQ(instant + zone.offset_at(instant), wall) << "instant " << t;
      found = found || instant == t;
    }
    EXPECT_TRUE(found) << "instant " << t;
    // When a wall time repeats, the earlier instant must come first, as the ResolveLocal rows
    // expect.
    if (resolution.count == 2) {
      EXPECT_LT(resolution.instants[0], resolution.instants[1]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveLocalRoundTrip,
                         ::testing::Values(TransitionDay{"America/New_York", {2021, 3, 14}},
                                           TransitionDay{"America/New_York", {2021, 11, 7}},
                                           TransitionDay{"Australia/Lord_Howe", {2021, 4, 4}},
                                           TransitionDay{"Australia/Lord_Howe", {2021, 10, 3}},
                                           TransitionDay{"Asia/Kathmandu", {1986, 1, 1}},
                                           TransitionDay{"Pacific/Apia", {2011, 12, 30}}));

TEST(InZone, CarriesOffsetOfZone) {
  const FixedZone plus_one(3'600);
  // A fixed +1 h zone: UTC seconds and nanoseconds pass through unchanged and only the offset is
  // added, so 12:00Z shows 13:00 locally.
  const ZonedInstant local = in_zone(plus_one, {civil_secs(2021, 6, 1, 12), 250});
  EXPECT_EQ(local.utc_secs, civil_secs(2021, 6, 1, 12));
  EXPECT_EQ(local.nanos, 250u);
  EXPECT_EQ(local.offset_secs, 3'600);
  EXPECT_EQ(local.local_secs(), civil_secs(2021, 6, 1, 13));
}

TEST(SystemClock, ReadsMonotonicNonDecreasingWithSystemZone) {
  // Two reads in a row. The monotonic time must not go back, both nanosecond fields must stay
  // below a second, and the reading must point at the same zone object that system_zone() returns.
  const ClockReading first = system_clock().read();
  const ClockReading second = system_clock().read();
  EXPECT_EQ(first.zone, &system_zone());
  EXPECT_LE(first.mono, second.mono);
  EXPECT_LT(first.mono.nanos, kNanosPerSecond);
  EXPECT_LT(first.wall.nanos, kNanosPerSecond);
}

}  // namespace
}  // namespace tickloom
