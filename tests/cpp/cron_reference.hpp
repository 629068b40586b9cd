// The plain definition of the next fire time, kept as the yardstick for the
// fast search in src/cron: start at the first instant after "now" at which a
// local minute begins, then step 60 s at a time along the time line, asking
// the zone for the offset at every step, until a candidate's wall time
// matches or kCronScanCandidates candidates have been tried.
//
// Also: a synthetic zone with a daylight-saving rule of arbitrary offsets,
// for the tests and the fuzzer.
#pragma once

#include <cstdint>
#include <optional>

#include "cron/cron.hpp"
#include "time/civil.hpp"
#include "time/zone.hpp"

namespace tickloom::testing {

// Whether a wall time matches, read field by field from the civil date.
inline bool reference_matches(const CronSpec& cron, std::int64_t local_wall_secs) {
  const std::int64_t days = floor_div(local_wall_secs, kSecsPerDay);
  const std::int64_t secs_of_day = local_wall_secs - days * kSecsPerDay;
  const int minute = static_cast<int>(secs_of_day / 60 % 60);
  const int hour = static_cast<int>(secs_of_day / 3600);
  const CivilDate date = civil_from_days(days);
  const int weekday = weekday_from_days(days);

  const bool minute_ok = (cron.minutes >> minute) & 1;
  const bool hour_ok = (cron.hours >> hour) & 1;
  const bool month_ok = (cron.months >> date.month) & 1;
  const bool dom_ok = (cron.days_of_month >> date.day) & 1;
  const bool dow_ok = (cron.days_of_week >> weekday) & 1;
  bool day_ok = false;
  if (!cron.dom_restricted) {
    day_ok = !cron.dow_restricted || dow_ok;
  } else {
    day_ok = dom_ok || (cron.dow_restricted && dow_ok);
  }
  return minute_ok && hour_ok && month_ok && day_ok;
}

// The first instant strictly after `now` at which a local minute begins.
inline std::int64_t reference_start(const ZonedInstant& now, const ZoneRules& zone) {
  std::int64_t t = now.utc_secs + 1;
  while (floor_mod(t + zone.offset_at(t), 60) != 0) ++t;
  return t;
}

// The minute-by-minute scan. `candidates` below the full count bounds the
// work (the fuzzer uses that); None then means "none among those".
inline std::optional<std::int64_t> reference_next_fire(
    const CronSpec& cron, const ZonedInstant& now, const ZoneRules& zone,
    std::int64_t candidates = kCronScanCandidates) {
  std::int64_t t = reference_start(now, zone);
  for (std::int64_t k = 0; k < candidates; ++k, t += 60) {
    if (reference_matches(cron, t + zone.offset_at(t))) return t;
  }
  return std::nullopt;
}

// A zone with a standard offset and a yearly-like rule: `delta` is added for
// `on_secs` out of every `period_secs`, starting at `phase`. Offsets may
// carry seconds and jump by a day or more, yet changes never come closer
// than `on_secs` and `period_secs - on_secs`, which callers keep at three
// days or more.
// Example: PeriodicZone(3600, 3600, 365 * 86400, 200 * 86400, 0) is
// Europe-like summer time with a 200-day summer.
class PeriodicZone final : public ZoneRules {
 public:
  PeriodicZone(std::int32_t standard, std::int32_t delta, std::int64_t period_secs,
               std::int64_t on_secs, std::int64_t phase)
      : standard_(standard), delta_(delta), period_(period_secs), on_(on_secs), phase_(phase) {}

  std::int32_t offset_at(std::int64_t utc_secs) const override {
    return floor_mod(utc_secs - phase_, period_) < on_ ? standard_ + delta_ : standard_;
  }

 private:
  std::int32_t standard_;
  std::int32_t delta_;
  std::int64_t period_;
  std::int64_t on_;
  std::int64_t phase_;
};

}  // namespace tickloom::testing
