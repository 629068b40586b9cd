// Five-field numeric cron expressions and the next-fire search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "time/due.hpp"
#include "time/duration.hpp"
#include "time/zone.hpp"

namespace tickloom {

// A parsed cron expression. Each field is a bit set: bit v set means value v
// is in the set. Sets are never empty.
struct CronSpec {
  std::string expression;           // caller's text, trimmed at both ends
  std::uint64_t minutes = 0;        // bits 0..59
  std::uint32_t hours = 0;          // bits 0..23
  std::uint32_t days_of_month = 0;  // bits 1..31
  std::uint16_t months = 0;         // bits 1..12
  std::uint8_t days_of_week = 0;    // bits 0..6, 0 = Sunday (7 folded into 0)
  bool dom_restricted = false;      // false exactly when the field is "*"
  bool dow_restricted = false;      // false exactly when the field is "*"

  friend bool operator==(const CronSpec&, const CronSpec&) = default;
};

// How far the next-fire search looks: this many candidate minutes, 1464
// days' worth (a little over four years).
inline constexpr std::int64_t kCronScanCandidates = 2'108'160;

// Parses "minute hour day-of-month month day-of-week". On failure the error
// is InvalidCron carrying `text` unchanged.
Result<CronSpec> parse_cron(std::string_view text);

// The set a single field denotes within [low, high], as a bit mask, or None.
// Example: parse_cron_field("10-50/20", 0, 59) has bits 10, 30 and 50.
std::optional<std::uint64_t> parse_cron_field(std::string_view field, std::uint32_t low,
                                              std::uint32_t high);

// Whether a local wall time (counted like Unix seconds) matches the expression.
bool cron_matches(const CronSpec& cron, std::int64_t local_wall_secs);

// The next fire time strictly after `now`, as an instant (Unix seconds at
// which that local minute begins), or None when no local minute among the
// first kCronScanCandidates after `now` matches. Skipped local minutes are
// never returned; repeated ones are found under each offset in turn.
//
// Example (America/New_York, where 2021-11-07 02:00 EDT became 01:00 EST),
// with "30 1 * * *":
//   from 00:30 EDT (1636259400) -> 01:30 EDT (1636263000);
//   from 01:30 EDT (1636263000) -> 01:30 EST (1636266600), an hour later;
//   from 01:30 EST (1636266600) -> 2021-11-08 01:30 EST (1636353000).
std::optional<std::int64_t> cron_next_fire_instant(const CronSpec& cron, const ZonedInstant& now,
                                                   const ZoneRules& zone);

// The shortest time between two consecutive fire times of the expression,
// in seconds of wall-clock time (clock changes aside), or None when it fires
// at most once in any 400 years (or never). Fire days repeat with the
// Gregorian calendar's 400-year cycle and every fire day has the same fire
// times, so the answer is the least of the gaps within a day and the gap
// from one day's last fire to the next fire day's first.
// Example: "0,45 9 * * *" -> 45 * 60 (09:00 to 09:45); "0 9,17 * * 1" ->
// 8 * 3600 (09:00 to 17:00); "59 23 * * *" -> 86400.
std::optional<std::int64_t> cron_shortest_gap_secs(const CronSpec& cron);

// Where the next fire lands on the monotonic clock, plus its Unix-seconds
// text: next_due = now_mono + (fire - now). When there is no fire time,
// next_due = now_mono + 365 days and there is no text.
DueTime cron_next_fire(const CronSpec& cron, MonotonicTime now_mono, const ZonedInstant& now,
                       const ZoneRules& zone);

}  // namespace tickloom
