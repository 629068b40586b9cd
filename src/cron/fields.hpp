// The value range of each cron field, and the bit sets they give, shared by
// the parser and the search.
#pragma once

#include <cstdint>

namespace tickloom::cron_fields {

struct Bounds {
  std::uint32_t low;
  std::uint32_t high;
};

// In the order the fields are written.
inline constexpr Bounds kBounds[] = {
    {0, 59},  // minute
    {0, 23},  // hour
    {1, 31},  // day of month
    {1, 12},  // month
    {0, 7},   // day of week; 0 and 7 are both Sunday
};
inline constexpr int kFieldCount = sizeof kBounds / sizeof kBounds[0];
inline constexpr int kMinute = 0;
inline constexpr int kHour = 1;
inline constexpr int kDayOfMonth = 2;
inline constexpr int kMonth = 3;
inline constexpr int kDayOfWeek = 4;

// Bits low..high set.
constexpr std::uint64_t value_bits(std::uint32_t low, std::uint32_t high) {
  return ((std::uint64_t{1} << (high + 1)) - 1) & ~((std::uint64_t{1} << low) - 1);
}

inline constexpr std::uint64_t kAllMinutes = value_bits(0, 59);
inline constexpr std::uint64_t kAllHours = value_bits(0, 23);
inline constexpr std::uint64_t kAllMonths = value_bits(1, 12);
// Sunday to Saturday, once each: the day-of-week set after parsing.
inline constexpr std::uint64_t kAllWeekdays = value_bits(0, 6);
inline constexpr std::uint64_t kSunday = value_bits(0, 0);
// The second name for Sunday, folded into kSunday by the parser.
inline constexpr std::uint64_t kSundayAlias = value_bits(7, 7);

static_assert(kAllMinutes == value_bits(kBounds[kMinute].low, kBounds[kMinute].high));
static_assert(kAllHours == value_bits(kBounds[kHour].low, kBounds[kHour].high));
static_assert(kAllMonths == value_bits(kBounds[kMonth].low, kBounds[kMonth].high));
static_assert((kAllWeekdays | kSundayAlias) ==
              value_bits(kBounds[kDayOfWeek].low, kBounds[kDayOfWeek].high));

}  // namespace tickloom::cron_fields
