// Five-field numeric cron expressions and the next-fire search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "schedule/time.hpp"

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

// Parses "minute hour day-of-month month day-of-week". On failure the error
// is InvalidCron carrying `text` unchanged.
Result<CronSpec> parse_cron(std::string_view text);

// The set a single field denotes within [low, high], as a bit mask, or None.
// Example: parse_cron_field("10-50/20", 0, 59) has bits 10, 30 and 50.
std::optional<std::uint64_t> parse_cron_field(std::string_view field, std::uint32_t low,
                                              std::uint32_t high);

// Whether a local wall time (counted like Unix seconds) matches the expression.
bool cron_matches(const CronSpec& cron, std::int64_t local_wall_secs);

// The next fire time strictly after `now_local`, as an instant (Unix seconds
// at which that local minute begins), or None when no local minute within
// 2,108,160 minutes of the start matches. Skipped local minutes are never
// returned; repeated ones are found under each offset in turn.
std::optional<std::int64_t> cron_next_fire_instant(const CronSpec& cron,
                                                   const LocalDateTime& now_local,
                                                   const ZoneRules& zone);

// Where the next fire lands on the monotonic clock, plus its display text.
struct CronFire {
  MonotonicTime next_due;
  std::optional<std::string> next_run_at;  // absent when there is no fire time
};

// next_due = now_mono + (fire - now_local), or now_mono + 365 days and no
// text when there is no fire time.
CronFire cron_next_fire(const CronSpec& cron, MonotonicTime now_mono,
                        const LocalDateTime& now_local, const ZoneRules& zone);

}  // namespace tickloom
