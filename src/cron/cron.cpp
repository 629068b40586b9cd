#include "cron/cron.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "schedule/interval.hpp"

namespace tickloom {

// ---------------------------------------------------------------------------
// Parsing

namespace {

constexpr std::uint64_t kMaxCronNumber = std::numeric_limits<std::uint32_t>::max();

std::optional<std::uint64_t> parse_cron_number(std::string_view text) {
  const auto value = parse_unsigned_decimal(text);
  if (!value || *value > kMaxCronNumber) return std::nullopt;
  return value;
}

// Adds one comma-separated part ("*", "n", "a-b", each optionally "/step")
// to `mask`.
bool add_cron_part(std::string_view part, std::uint32_t low, std::uint32_t high,
                   std::uint64_t& mask) {
  std::uint64_t step = 1;
  std::string_view range = part;
  if (const auto slash = part.find('/'); slash != std::string_view::npos) {
    const auto parsed = parse_cron_number(part.substr(slash + 1));
    if (!parsed || *parsed == 0) return false;
    step = *parsed;
    range = part.substr(0, slash);
  }

  std::uint64_t start = low;
  std::uint64_t end = high;
  if (range != "*") {
    if (const auto dash = range.find('-'); dash != std::string_view::npos) {
      const auto first = parse_cron_number(range.substr(0, dash));
      const auto last = parse_cron_number(range.substr(dash + 1));
      if (!first || !last) return false;
      start = *first;
      end = *last;
    } else {
      const auto single = parse_cron_number(range);
      if (!single) return false;
      start = end = *single;
    }
  }
  if (start < low || end > high || start > end) return false;

  // Values and steps fit in 32 bits, so the sum never wraps in 64: the
  // sequence simply stops at the first value past `end`.
  for (std::uint64_t value = start; value <= end; value += step) mask |= std::uint64_t{1} << value;
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_cron_field(std::string_view field, std::uint32_t low,
                                              std::uint32_t high) {
  if (low > high || high > 63) return std::nullopt;
  std::uint64_t mask = 0;
  while (true) {
    const auto comma = field.find(',');
    if (!add_cron_part(field.substr(0, comma), low, high, mask)) return std::nullopt;
    if (comma == std::string_view::npos) return mask;
    field.remove_prefix(comma + 1);
  }
}

Result<CronSpec> parse_cron(std::string_view text) {
  const auto invalid = [text] { return SchedulerError{ErrorKind::InvalidCron, std::string(text)}; };

  // Split at runs of whitespace. Stepping byte by byte is safe: no UTF-8
  // continuation byte starts a whitespace character, and any field holding a
  // non-ASCII byte fails as a number anyway.
  std::string_view fields[5];
  int count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t space = unicode_whitespace_length(text.substr(i)); space > 0) {
      i += space;
      continue;
    }
    const std::size_t begin = i;
    while (i < text.size() && unicode_whitespace_length(text.substr(i)) == 0) ++i;
    if (count == 5) return invalid();
    fields[count++] = text.substr(begin, i - begin);
  }
  if (count != 5) return invalid();

  const auto minutes = parse_cron_field(fields[0], 0, 59);
  const auto hours = minutes ? parse_cron_field(fields[1], 0, 23) : std::nullopt;
  const auto days = hours ? parse_cron_field(fields[2], 1, 31) : std::nullopt;
  const auto months = days ? parse_cron_field(fields[3], 1, 12) : std::nullopt;
  auto weekdays = months ? parse_cron_field(fields[4], 0, 7) : std::nullopt;
  if (!weekdays) return invalid();
  // 7 is another name for Sunday.
  if (*weekdays & (1u << 7)) *weekdays = (*weekdays & 0x7F) | 1u;

  CronSpec cron_spec;
  cron_spec.expression = std::string(trim_unicode_whitespace(text));
  cron_spec.minutes = *minutes;
  cron_spec.hours = static_cast<std::uint32_t>(*hours);
  cron_spec.days_of_month = static_cast<std::uint32_t>(*days);
  cron_spec.months = static_cast<std::uint16_t>(*months);
  cron_spec.days_of_week = static_cast<std::uint8_t>(*weekdays);
  // Only the literal "*" leaves a day field out of the day rule; "*/1" or
  // "1-31" denote every day yet still count as a restriction.
  cron_spec.dom_restricted = fields[2] != "*";
  cron_spec.dow_restricted = fields[4] != "*";
  return cron_spec;
}

// ---------------------------------------------------------------------------
// Matching

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;
constexpr std::uint64_t kAllMinutes = (std::uint64_t{1} << 60) - 1;
constexpr std::uint32_t kAllHours = (std::uint32_t{1} << 24) - 1;
constexpr std::uint32_t kAllMonths = 0x1FFE;
constexpr std::uint32_t kAllWeekdays = 0x7F;

// Bits 1..31 set for the days of (year, month) that pass the day rule.
// `first_weekday` is the weekday of the 1st (0 = Sunday).
std::uint32_t matching_days(const CronSpec& cron, std::int64_t year, int month, int first_weekday) {
  const std::uint32_t in_month = ((std::uint32_t{1} << days_in_month(year, month)) - 1) << 1;
  if (!cron.dom_restricted && !cron.dow_restricted) return in_month;

  // Rotate the weekday set so that bit i answers for day i + 1, then repeat
  // it every seven days.
  const std::uint32_t week = cron.days_of_week & kAllWeekdays;
  const std::uint32_t rotated = ((week >> first_weekday) | (week << (7 - first_weekday))) & 0x7F;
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
  const std::uint32_t hours_set = cron.hours & kAllHours;
  const std::uint32_t months_set = cron.months & kAllMonths;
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

// ---------------------------------------------------------------------------
// Next fire time
//
// The result is defined by a scan that visits the instants start, start +
// 60 s, start + 120 s, ... (2,108,160 of them) and stops at the first whose
// local wall time matches. The search below returns the same instant while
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

constexpr std::int64_t kScanCandidates = 2'108'160;
constexpr std::int64_t kSettledSecs = 72 * 3600;
// No zone's offset strays this far from any other offset it has, so a
// candidate more than this before the first match under one offset (and
// after the stretch checked at its start) cannot reach a matching wall time
// under another.
constexpr std::int64_t kMaxOffsetSwing = kSettledSecs;
// Beyond about 300,000 years calendar arithmetic is no longer meaningful.
constexpr std::int64_t kSupportedSecs = 10'000'000'000'000;
constexpr std::uint64_t kNoFireSecs = 31'536'000;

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
std::pair<std::int64_t, std::int32_t> first_minute_start(const LocalDateTime& now,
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

std::optional<std::int64_t> cron_next_fire_instant(const CronSpec& cron,
                                                   const LocalDateTime& now_local,
                                                   const ZoneRules& zone) {
  if (now_local.utc_secs < -kSupportedSecs || now_local.utc_secs > kSupportedSecs) {
    return std::nullopt;
  }
  const auto [start, start_offset] = first_minute_start(now_local, zone);
  const std::int64_t end = start + 60 * kScanCandidates;  // first instant the scan never reaches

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

CronFire cron_next_fire(const CronSpec& cron, MonotonicTime now_mono,
                        const LocalDateTime& now_local, const ZoneRules& zone) {
  constexpr MonotonicTime kLatest{std::numeric_limits<std::uint64_t>::max(), kNanosPerSecond - 1};
  const auto fire = cron_next_fire_instant(cron, now_local, zone);
  if (!fire) {
    return {now_mono.checked_add(Duration::from_secs(kNoFireSecs)).value_or(kLatest), std::nullopt};
  }
  // The fire instant is a whole second after now_local; the wait is that
  // difference less now's fraction of a second.
  Duration wait;
  if (*fire > now_local.utc_secs) {
    const auto whole = static_cast<std::uint64_t>(*fire - now_local.utc_secs);
    wait = now_local.nanos == 0 ? Duration{whole, 0}
                                : Duration{whole - 1, kNanosPerSecond - now_local.nanos};
  }
  return {now_mono.checked_add(wait).value_or(kLatest), decimal_text(*fire)};
}

}  // namespace tickloom
