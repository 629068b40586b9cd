#include "time/zone.hpp"

#include <algorithm>

#include "common/no_destructor.hpp"
#include "common/platform.hpp"
#include "time/civil.hpp"

namespace tickloom {
namespace {

constexpr std::int64_t kFirstRuleYear = 1601;
constexpr std::int64_t kLastRuleYear = 30827;
// 1601-01-01T00:00:00Z and 30828-01-01T00:00:00Z.
constexpr std::int64_t kFirstRuleSecs = -11'644'473'600;
constexpr std::int64_t kEndRuleSecs = 910'670'515'200;

// The same date and time of day in `year`; 29 February becomes the 28th in
// a common year.
std::int64_t same_moment_in_year(std::int64_t utc_secs, std::int64_t year) {
  // Written without floor_mod, whose product overflows near INT64_MIN.
  std::int64_t second_of_day = utc_secs % kSecsPerDay;
  if (second_of_day < 0) second_of_day += kSecsPerDay;
  CivilDate date = civil_from_days(floor_div(utc_secs, kSecsPerDay));
  date.year = year;
  date.day = std::min(date.day, days_in_month(year, date.month));
  return days_from_civil(date) * kSecsPerDay + second_of_day;
}

class SystemZone final : public ZoneRules {
 public:
  std::int32_t offset_at(std::int64_t utc_secs) const override {
    // Rules are taken from a year within the range the platform's rules
    // cover, which also keeps the C library's int tm_year from overflowing.
    if (utc_secs < kFirstRuleSecs) {
      utc_secs = same_moment_in_year(utc_secs, kFirstRuleYear);
    } else if (utc_secs >= kEndRuleSecs) {
      utc_secs = same_moment_in_year(utc_secs, kLastRuleYear);
    }
    return platform::local_utc_offset(utc_secs).value_or(0);
  }
};

}  // namespace

const ZoneRules& system_zone() {
  static NoDestructor<SystemZone> zone;
  return *zone;
}

ZonedInstant in_zone(const ZoneRules& zone, WallTime instant) {
  return {instant.secs, instant.nanos, zone.offset_at(instant.secs)};
}

}  // namespace tickloom
