// After Howard Hinnant's chrono-compatible algorithms.
#include "time/civil.hpp"

namespace tickloom {

std::int64_t days_from_civil(CivilDate date) {
  // Counting years from March puts any leap day last. Example {2000, 2, 29}: y 1999, era 4, yoe
  // 399, mp 11, doy 365, doe 146096, so 584388 + 146096 - 719468 = 11016.
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                          // [0, 399]
  const std::int64_t mp = (date.month + 9) % 12;                   // March = 0
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;      // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
  // 719468 is what the steps above give for 1970-01-01, so that date comes out as day 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted in the year before, so one is added back.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int weekday_from_days(std::int64_t days) {
  // Day 0 plus 4 gives Thursday; floor_mod keeps earlier days in 0..6, e.g. -1 gives 3, Wednesday.
  return static_cast<int>(floor_mod(days + 4, 7));  // 1970-01-01 was a Thursday
}

int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  // Assumes month is 1..12; nothing checks it.
  return kDays[month - 1];
}

}  // namespace tickloom
