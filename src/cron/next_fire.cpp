#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "cron/cron.hpp"
#include "cron/fields.hpp"
#include "time/civil.hpp"

namespace tickloom {

// ---------------------------------------------------------------------------
// Matching

namespace {

using namespace cron_fields;

constexpr std::int64_t kMinutesPerDay = 1440;

// Bits 1..31 set for the days of (year, month) that pass the day rule.
// `first_weekday` is the weekday of the 1st (0 = Sunday).
std::uint32_t matching_days(const CronSpec& cron, std::int64_t year, int month, int first_weekday) {
  const std::uint32_t in_month = ((std::uint32_t{1} << days_in_month(year, month)) - 1) << 1;
  if (!cron.dom_restricted && !cron.dow_restricted) return in_month;

  // Rotate the weekday set so that bit i answers for day i + 1, then repeat
  // it every seven days.
  const auto week = static_cast<std::uint32_t>(cron.days_of_week & kAllWeekdays);
  const auto rotated = static_cast<std::uint32_t>(
      ((week >> first_weekday) | (week << (7 - first_weekday))) & kAllWeekdays);
  const std::uint32_t by_weekday =
      (rotated | rotated << 7 | rotated << 14 | rotated << 21 | rotated << 28) << 1;

  std::uint32_t days = 0;
  if (cron.dom_restricted) {
    days = cron.days_of_month;
    if (cron.dow_restricted) days |= by_weekday;
  } else {
    days = by_weekday;
  }
  return days & in_month;
}

// The lowest set bit of `mask` at or above `from`, or 64 when there is none.
int next_bit(std::uint64_t mask, int from) {
  if (from >= 64) return 64;
  return std::countr_zero(mask >> from << from);
}

// The first local wall minute (minutes since 1970-01-01 00:00 wall time) in
// [from, limit) that the expression matches. Jumps to the next candidate
// month, day, hour and minute from the bit sets rather than stepping.
std::optional<std::int64_t> next_matching_minute(const CronSpec& cron, std::int64_t from,
                                                 std::int64_t limit) {
  // Bits outside the fields' ranges are ignored; an empty set never matches.
  const std::uint64_t minutes_set = cron.minutes & kAllMinutes;
  const auto hours_set = static_cast<std::uint32_t>(cron.hours & kAllHours);
  const auto months_set = static_cast<std::uint32_t>(cron.months & kAllMonths);
  if (minutes_set == 0 || hours_set == 0 || months_set == 0) return std::nullopt;
  std::int64_t days = floor_div(from, kMinutesPerDay);
  const int minute_of_day = static_cast<int>(from - days * kMinutesPerDay);
  int hour = minute_of_day / 60;
  int minute = minute_of_day % 60;
  const CivilDate date = civil_from_days(days);
  std::int64_t year = date.year;
  int month = date.month;
  int day = date.day;

  // The day set of the month in hand, recomputed when the month changes.
  std::int64_t mask_year = 0;
  int mask_month = 0;
  std::uint32_t day_mask = 0;

  const auto start_month = [&](std::int64_t new_year, int new_month) {
    year = new_year;
    month = new_month;
    day = 1;
    hour = 0;
    minute = 0;
    days = days_from_civil({year, month, 1});
  };
  const auto next_month = [&] {
    if (month == 12) {
      start_month(year + 1, 1);
    } else {
      start_month(year, month + 1);
    }
  };
  const auto next_day = [&] {
    if (day == days_in_month(year, month)) {
      next_month();
    } else {
      ++day;
      ++days;
      hour = 0;
      minute = 0;
    }
  };

  while (days * kMinutesPerDay + hour * 60 + minute < limit) {
    if (!(months_set >> month & 1)) {
      const int later = next_bit(months_set, month + 1);
      if (later <= 12) {
        start_month(year, later);
      } else {
        start_month(year + 1, next_bit(months_set, 1));
      }
      continue;
    }
    if (mask_year != year || mask_month != month) {
      mask_year = year;
      mask_month = month;
      day_mask = matching_days(cron, year, month, weekday_from_days(days - (day - 1)));
    }
    const int matching_day = next_bit(day_mask, day);
    if (matching_day >= 32) {
      next_month();
      continue;
    }
    if (matching_day != day) {
      days += matching_day - day;
      day = matching_day;
      hour = 0;
      minute = 0;
    }
    const int matching_hour = next_bit(hours_set, hour);
    if (matching_hour >= 24) {
      next_day();
      continue;
    }
    if (matching_hour != hour) {
      hour = matching_hour;
      minute = 0;
    }
    const int matching_minute = next_bit(minutes_set, minute);
    if (matching_minute >= 60) {
      if (hour == 23) {
        next_day();
      } else {
        ++hour;
        minute = 0;
      }
      continue;
    }
    const std::int64_t found = days * kMinutesPerDay + hour * 60 + matching_minute;
    if (found >= limit) break;
    return found;
  }
  return std::nullopt;
}

}  // namespace

bool cron_matches(const CronSpec& cron, std::int64_t local_wall_secs) {
  const std::int64_t minutes = floor_div(local_wall_secs, 60);
  return next_matching_minute(cron, minutes, minutes + 1).has_value();
}

std::optional<std::int64_t> cron_shortest_gap_secs(const CronSpec& cron) {
  const std::uint64_t minutes_set = cron.minutes & kAllMinutes;
  const auto hours_set = static_cast<std::uint32_t>(cron.hours & kAllHours);
  const auto months_set = static_cast<std::uint32_t>(cron.months & kAllMonths);
  if (minutes_set == 0 || hours_set == 0 || months_set == 0) return std::nullopt;

  // Within a day: consecutive fire minutes of the day.
  std::optional<std::int64_t> shortest;
  std::int64_t first_minute = -1;
  std::int64_t last_minute = -1;
  for (int hour = 0; hour < 24; ++hour) {
    if (!(hours_set >> hour & 1)) continue;
    for (int minute = 0; minute < 60; ++minute) {
      if (!(minutes_set >> minute & 1)) continue;
      const std::int64_t at = hour * 60 + minute;
      if (last_minute >= 0 && (!shortest || at - last_minute < *shortest)) {
        shortest = at - last_minute;
      }
      if (first_minute < 0) first_minute = at;
      last_minute = at;
    }
  }

  // Between fire days: the fewest days from one to the next over a whole
  // 400-year cycle, stopping early at a single day, which is the least
  // there can be.
  std::optional<std::int64_t> fewest_days;
  std::optional<std::int64_t> previous_day;
  constexpr std::int64_t kCycleStartYear = 2000;
  // One month past the cycle, so the gap that wraps into the next cycle counts.
  for (std::int64_t year = kCycleStartYear; year <= kCycleStartYear + 400; ++year) {
    for (int month = 1; month <= 12; ++month) {
      if (year == kCycleStartYear + 400 && month > 1) break;
      if (!(months_set >> month & 1)) continue;
      const std::int64_t first_day = days_from_civil({year, month, 1});
      std::uint32_t days = matching_days(cron, year, month, weekday_from_days(first_day));
      while (days != 0) {
        const int day = std::countr_zero(days);
        days &= days - 1;
        const std::int64_t at = first_day + day - 1;
        if (previous_day && (!fewest_days || at - *previous_day < *fewest_days)) {
          fewest_days = at - *previous_day;
        }
        previous_day = at;
      }
      if (fewest_days == 1) break;
    }
    if (fewest_days == 1) break;
  }
  if (!previous_day) return std::nullopt;  // no date ever matches
  if (fewest_days) {
    const std::int64_t across = *fewest_days * kMinutesPerDay - (last_minute - first_minute);
    if (!shortest || across < *shortest) shortest = across;
  }
  if (!shortest) return std::nullopt;
  return *shortest * 60;
}

// ---------------------------------------------------------------------------
// Next fire time
//
// The result is defined by a scan that visits the instants start, start +
// 60 s, start + 120 s, ... (kCronScanCandidates of them) and stops at the
// first whose local wall time matches. The search below returns the same instant while
// asking the zone for very few offsets. It walks the time line in stretches
// of constant offset: under one offset the wall time of every candidate is
// known, so the first match of the stretch comes from a calendar search on
// wall minutes; it stands unless the offset changes before it, in which case
// the walk resumes at the change.
//
// Finding changes needs one assumption about the zone: its offset changes at
// most once within any kSettledSecs. Then equal offsets at two instants no
// further apart than that mean the offset held throughout. Real zones keep
// their offsets for weeks or months (since 1900 the shortest stretch in the
// tz database is almost four days, in Africa/Freetown in 1939).

namespace {

constexpr std::int64_t kSettledSecs = 72 * 3600;
// No zone's offset strays this far from any other offset it has (every
// offset in the tz database lies within 16 hours of UTC), so a candidate
// more than this before the first match under one offset (and after the
// stretch checked at its start) cannot reach a matching wall time under
// another. Equal to kSettledSecs only because both margins are generous:
// one bounds how often offsets change, the other how far they move.
constexpr std::int64_t kMaxOffsetSwing = 72 * 3600;
// Beyond about 300,000 years calendar arithmetic is no longer meaningful.
constexpr std::int64_t kSupportedSecs = 10'000'000'000'000;
// How far ahead a job with no fire time is parked: 365 days.
constexpr std::uint64_t kNoFireSecs = 365 * 86'400;

// The first instant in (lo, hi] whose offset differs from `lo_offset`, where
// lo's offset is `lo_offset`, hi's is not, and (hi - lo) is a multiple of
// `step` no longer than kSettledSecs (so exactly one change lies between).
// Returns the instant (on the lo + k * step grid) and its offset.
std::pair<std::int64_t, std::int32_t> first_change(const ZoneRules& zone, std::int64_t lo,
                                                   std::int32_t lo_offset, std::int64_t hi,
                                                   std::int32_t hi_offset, std::int64_t step) {
  std::int64_t low_steps = 0;
  std::int64_t high_steps = (hi - lo) / step;
  while (high_steps - low_steps > 1) {
    const std::int64_t mid = low_steps + (high_steps - low_steps) / 2;
    const std::int32_t offset = zone.offset_at(lo + mid * step);
    if (offset == lo_offset) {
      low_steps = mid;
    } else {
      high_steps = mid;
      hi_offset = offset;
    }
  }
  return {lo + high_steps * step, hi_offset};
}

// The first instant strictly after `now` at which a local wall-clock minute
// begins, with the offset in force there. Usually that is the next whole
// minute under now's offset; an offset change in between moves it.
std::pair<std::int64_t, std::int32_t> first_minute_start(const ZonedInstant& now,
                                                         const ZoneRules& zone) {
  std::int64_t known = now.utc_secs;  // an instant whose offset is known
  std::int32_t offset = now.offset_secs;
  while (true) {
    const std::int64_t from = known + 1;
    const std::int64_t start = from + floor_mod(-(from + offset), 60);
    const std::int32_t start_offset = zone.offset_at(start);
    if (start_offset == offset) return {start, offset};
    std::tie(known, offset) = first_change(zone, known, offset, start, start_offset, 1);
    if (floor_mod(known + offset, 60) == 0) return {known, offset};
  }
}

}  // namespace

std::optional<std::int64_t> cron_next_fire_instant(const CronSpec& cron, const ZonedInstant& now,
                                                   const ZoneRules& zone) {
  if (now.utc_secs < -kSupportedSecs || now.utc_secs > kSupportedSecs) return std::nullopt;
  const auto [start, start_offset] = first_minute_start(now, zone);
  const std::int64_t end =
      start + 60 * kCronScanCandidates;  // first instant the scan never reaches

  // Invariant: no candidate before `from` matches, and `offset` is in force
  // at `from`, which lies on the candidates' grid.
  std::int64_t from = start;
  std::int32_t offset = start_offset;
  while (from < end) {
    const std::int64_t wall_minute = floor_div(from + offset, 60);
    const auto match = next_matching_minute(cron, wall_minute, wall_minute + (end - from) / 60);
    // The first candidate that matches if `offset` holds on, or `end`.
    const std::int64_t target = match ? from + (*match - wall_minute) * 60 : end;

    // `offset` is known to hold on [from, checked].
    std::int64_t checked = from;
    if (target - from > kSettledSecs) {
      const std::int64_t probe = from + kSettledSecs;
      const std::int32_t probe_offset = zone.offset_at(probe);
      if (probe_offset != offset) {
        std::tie(from, offset) = first_change(zone, from, offset, probe, probe_offset, 60);
        continue;
      }
      // Candidates after the checked stretch and more than the largest
      // offset swing (plus a minute, for offsets with seconds) before the
      // target have wall minutes from `wall_minute` up to before the match,
      // whatever offset they carry: none of them matches.
      if (const std::int64_t resume = target - kMaxOffsetSwing - 60; resume > probe) {
        from = resume;
        offset = zone.offset_at(from);
        continue;
      }
      checked = probe;
    }
    const std::int32_t target_offset = zone.offset_at(target);
    if (target_offset == offset) {
      if (target == end) break;
      return target;
    }
    // The offset changes before the target: nothing up to the change
    // matches, so walk on from there under the new offset.
    std::tie(from, offset) = first_change(zone, checked, offset, target, target_offset, 60);
  }
  return std::nullopt;
}

DueTime cron_next_fire(const CronSpec& cron, MonotonicTime now_mono, const ZonedInstant& now,
                       const ZoneRules& zone) {
  const auto fire = cron_next_fire_instant(cron, now, zone);
  if (!fire) {
    return {now_mono.checked_add(Duration::from_secs(kNoFireSecs)).value_or(kLatestMonotonic),
            std::nullopt};
  }
  // The fire instant is a whole second after now; the wait is that
  // difference less now's fraction of a second.
  Duration wait;
  if (*fire > now.utc_secs) {
    const auto whole = static_cast<std::uint64_t>(*fire - now.utc_secs);
    wait = now.nanos == 0 ? Duration{whole, 0} : Duration{whole - 1, kNanosPerSecond - now.nanos};
  }
  return {now_mono.checked_add(wait).value_or(kLatestMonotonic), UnixSeconds(*fire)};
}

}  // namespace tickloom
