/*
 * Checks the cron parser from two sides: parse_cron_field turns one field's text into a bitmask of
 * allowed values within given low and high bounds, and parse_cron splits a whole expression into
 * five such masks plus a display string and two day-restriction flags. Parameterised suites pair
 * inputs with expected masks built by the bits and bit_range helpers. Matching reject lists
 * confirm that malformed text yields no value, or an InvalidCron error whose payload is the exact
 * input. A final test pins the full message wording.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "cron/cron.hpp"

namespace tickloom {
namespace {

// Sets bit v for each listed value; every value must be below 64 or the shift is undefined, which
// minute-range lists always satisfy.
std::uint64_t bits(std::initializer_list<int> values) {
  std::uint64_t mask = 0;
  for (int v : values) mask |= std::uint64_t{1} << v;
  return mask;
}

// Inclusive on both ends, so bit_range(0, 59) sets 60 bits; an empty mask results when first
// exceeds last.
std::uint64_t bit_range(int first, int last) {
  std::uint64_t mask = 0;
  for (int v = first; v <= last; ++v) mask |= std::uint64_t{1} << v;
  return mask;
}

// One field case: the text, the inclusive bounds handed to parse_cron_field, and the mask it must
// produce.
struct FieldCase {
  const char* text;
  std::uint32_t low;
  std::uint32_t high;
  std::uint64_t expected;
};

class CronFieldSet : public ::testing::TestWithParam<FieldCase> {};

// Each case asserts that a value exists before comparing the mask, so a failed parse stops that
// case before the optional is dereferenced.
TEST_P(CronFieldSet, DenotesExpectedValues) {
  const FieldCase& c = GetParam();
  const auto set = parse_cron_field(c.text, c.low, c.high);
  ASSERT_TRUE(set.has_value()) << c.text;
  EXPECT_EQ(*set, c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, CronFieldSet,
    ::testing::Values(
        FieldCase{"*", 0, 59, bit_range(0, 59)}, FieldCase{"*/15", 0, 59, bits({0, 15, 30, 45})},
        FieldCase{"10-50/20", 0, 59, bits({10, 30, 50})},
        FieldCase{"5,1-3,2", 0, 59, bits({1, 2, 3, 5})}, FieldCase{"5/15", 0, 59, bits({5})},
        FieldCase{"+07", 0, 59, bits({7})}, FieldCase{"0007", 0, 59, bits({7})},
        FieldCase{"59", 0, 59, bits({59})}, FieldCase{"*/15", 1, 31, bits({1, 16, 31})},
        FieldCase{"*/5", 1, 12, bits({1, 6, 11})}, FieldCase{"1-31/4294967295", 1, 31, bits({1})},
        FieldCase{"*/100", 0, 59, bits({0})}, FieldCase{"5-7", 0, 7, bits({5, 6, 7})}));

class CronFieldRejects : public ::testing::TestWithParam<const char*> {};

TEST_P(CronFieldRejects, Malformed) {
  EXPECT_FALSE(parse_cron_field(GetParam(), 0, 59).has_value()) << GetParam();
}

// Each entry fails under bounds 0..59, covering out-of-range values, reversed ranges, zero or
// missing steps, empty list items, trailing space, letters, and numbers one past the unsigned
// 32-bit limit.
INSTANTIATE_TEST_SUITE_P(Examples, CronFieldRejects,
                         ::testing::Values("", "60", "5-1", "*/0", "1,,2", ",1", "1,", "1-", "-1",
                                           "/5", "*/", "1-2-3", "*/2/3", "*-5", "+", "-", "++1",
                                           "1 ", "a", "*/4294967296", "4294967296", "?", "L", "1#2",
                                           "1.0", "0x1"));

// Expected outcome of parse_cron: the trimmed display string, one mask per field, and whether each
// day field counts as restricted.
struct ExpressionCase {
  const char* text;
  const char* display;
  std::uint64_t minutes;
  std::uint32_t hours;
  std::uint32_t days_of_month;
  std::uint16_t months;
  std::uint8_t days_of_week;
  bool dom_restricted;
  bool dow_restricted;
};

class CronParse : public ::testing::TestWithParam<ExpressionCase> {};

TEST_P(CronParse, BuildsSpec) {
  const ExpressionCase& c = GetParam();
  const auto parsed = parse_cron(c.text);
  ASSERT_TRUE(parsed.ok()) << c.text;
  const CronSpec& cron_spec = parsed.value();
  EXPECT_EQ(cron_spec.expression, c.display);
  EXPECT_EQ(cron_spec.minutes, c.minutes);
  EXPECT_EQ(cron_spec.hours, c.hours);
  EXPECT_EQ(cron_spec.days_of_month, c.days_of_month);
  EXPECT_EQ(cron_spec.months, c.months);
  EXPECT_EQ(cron_spec.days_of_week, c.days_of_week);
  EXPECT_EQ(cron_spec.dom_restricted, c.dom_restricted);
  EXPECT_EQ(cron_spec.dow_restricted, c.dow_restricted);
}

// Full masks for the narrower fields; day and month bits start at 1, so bit 0 stays clear, and
// each range still fits its integer type after the cast.
const std::uint32_t kAllHours = static_cast<std::uint32_t>(bit_range(0, 23));
const std::uint32_t kAllDays = static_cast<std::uint32_t>(bit_range(1, 31));
const std::uint16_t kAllMonths = static_cast<std::uint16_t>(bit_range(1, 12));
const std::uint8_t kAllWeekdays = static_cast<std::uint8_t>(bit_range(0, 6));

INSTANTIATE_TEST_SUITE_P(
    Examples, CronParse,
    ::testing::Values(ExpressionCase{"0 * * * *", "0 * * * *", bits({0}), kAllHours, kAllDays,
                                     kAllMonths, kAllWeekdays, false, false},
                      // Whitespace of any kind and amount separates fields; the display
                      // keeps the inner spacing as typed.
                      ExpressionCase{" 0 * * * * ", "0 * * * *", bits({0}), kAllHours, kAllDays,
                                     kAllMonths, kAllWeekdays, false, false},
                      ExpressionCase{"0\t*\t*\t*\t*\n", "0\t*\t*\t*\t*", bits({0}), kAllHours,
                                     kAllDays, kAllMonths, kAllWeekdays, false, false},
                      ExpressionCase{" 0  9 * * 1-5 ", "0  9 * * 1-5", bits({0}), 1u << 9, kAllDays,
                                     kAllMonths, static_cast<std::uint8_t>(bit_range(1, 5)), false,
                                     true},
                      // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE are whitespace.
                      ExpressionCase{"\u30000\u00a09 * * *\u3000", "0\u00a09 * * *", bits({0}),
                                     1u << 9, kAllDays, kAllMonths, kAllWeekdays, false, false},
                      ExpressionCase{"+5 * * * *", "+5 * * * *", bits({5}), kAllHours, kAllDays,
                                     kAllMonths, kAllWeekdays, false, false},
                      ExpressionCase{"05 09 * * *", "05 09 * * *", bits({5}), 1u << 9, kAllDays,
                                     kAllMonths, kAllWeekdays, false, false},
                      // 7 is Sunday, folded into 0.
                      ExpressionCase{"* * * * 7", "* * * * 7", bit_range(0, 59), kAllHours,
                                     kAllDays, kAllMonths, 1, false, true},
                      ExpressionCase{"* * * * 5-7", "* * * * 5-7", bit_range(0, 59), kAllHours,
                                     kAllDays, kAllMonths,
                                     static_cast<std::uint8_t>(bits({0, 5, 6})), false, true},
                      ExpressionCase{"* * * * */7", "* * * * */7", bit_range(0, 59), kAllHours,
                                     kAllDays, kAllMonths, 1, false, true},
                      ExpressionCase{"* * * * 0,7", "* * * * 0,7", bit_range(0, 59), kAllHours,
                                     kAllDays, kAllMonths, 1, false, true},
                      // Only the lone "*" leaves a day field unrestricted.
                      ExpressionCase{"0 0 */1 * 0-6", "0 0 */1 * 0-6", bits({0}), 1, kAllDays,
                                     kAllMonths, kAllWeekdays, true, true},
                      ExpressionCase{"0 0 1-31 * *", "0 0 1-31 * *", bits({0}), 1, kAllDays,
                                     kAllMonths, kAllWeekdays, true, false},
                      ExpressionCase{"0 0 1-31/4294967295 * *", "0 0 1-31/4294967295 * *",
                                     bits({0}), 1, 1u << 1, kAllMonths, kAllWeekdays, true, false},
                      // A date no month has still parses.
                      ExpressionCase{"0 0 31 2 *", "0 0 31 2 *", bits({0}), 1, 1u << 31, 1u << 2,
                                     kAllWeekdays, true, false}));

class CronParseRejects : public ::testing::TestWithParam<const char*> {};

// Rejection keeps the input exactly as given, surrounding whitespace included, as the error
// payload.
TEST_P(CronParseRejects, CarriesUntrimmedText) {
  auto parsed = parse_cron(GetParam());
  ASSERT_FALSE(parsed.ok()) << GetParam();
  EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidCron);
  EXPECT_EQ(parsed.error().payload, GetParam());
}

// Besides malformed fields, these cover four and six fields, @ shortcuts, month and weekday names,
// the ? L # forms, and a non-ASCII letter or zero-width space, neither of which counts as a
// separator.
INSTANTIATE_TEST_SUITE_P(
    Examples, CronParseRejects,
    ::testing::Values("", "   ", "* * * *", "0 0 * * * *", "@daily", "@hourly", "60 * * * *",
                      "* 24 * * *", "* * 0 * *", "* * 32 * *", "* * * 0 *", "* * * 13 *",
                      "* * * * 8", "5-1 * * * *", "*/0 * * * *", "1,,2 * * * *", ",1 * * * *",
                      "1, * * * *", "1- * * * *", "-1 * * * *", "/5 * * * *", "*/ * * * *",
                      "1-2-3 * * * *", "*/2/3 * * * *", "*-5 * * * *", "* * * JAN *", "* * * * MON",
                      "* * ? * *", "* * L * *", "* * * * 1#2", " 5x * * * * ",
                      "0 0 1-31/4294967296 * *", "\u00e90 * * * *", "0\u200b * * * *"));

// The message quotes the untrimmed text, so the spaces around 61 appear inside the quotes.
TEST(CronParse, ErrorMessageNamesTheText) {
  auto parsed = parse_cron(" 61 * * * * ");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(message(parsed.error()),
            "invalid cron expression ' 61 * * * * ': expected 5 fields like '0 * * * *' "
            "(minute hour day-of-month month day-of-week)");
}

}  // namespace
}  // namespace tickloom
