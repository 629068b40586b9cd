// The civil calendar (proleptic Gregorian) on plain integers. Pure.
#pragma once

#include <cstdint>

namespace tickloom {

inline constexpr std::int64_t kSecsPerDay = 86'400;

struct CivilDate {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// Days since 1970-01-01 of a civil date, and back.
// Example: {2000, 2, 29} -> 11016; -1 -> {1969, 12, 31}.
std::int64_t days_from_civil(CivilDate date);
CivilDate civil_from_days(std::int64_t days);
// 0 = Sunday .. 6 = Saturday.
int weekday_from_days(std::int64_t days);
int days_in_month(std::int64_t year, int month);

// Division rounding towards negative infinity, and its remainder (which has
// the sign of `b`), for counts before 1970.
// Example: floor_div(-1, 60) == -1; floor_mod(-1, 60) == 59.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

}  // namespace tickloom
