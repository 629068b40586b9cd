/*
 * Sends each Schedule alternative to its own helper: first_due when a job is registered,
 * advance_due after it fires, and resume_due after a pause. Interval jobs stay anchored to earlier
 * due times. Cron jobs always search forward from the reading. One-shots keep their fixed instant,
 * then park once fired.
 */
#include "schedule/schedule.hpp"

#include "time/local_time.hpp"

namespace tickloom {
namespace {

// Cron jobs always search from the present: a missed fire time is never
// replayed, so the previous due time plays no part.
DueTime cron_due(const CronSchedule& cron, const ClockReading& now) {
  // Without a named zone, the reading's zone is used, so now.zone must be non-null for such jobs.
  const ZoneRules& zone = cron.zone ? cron.zone->rules : *now.zone;
  return cron_next_fire(cron.cron, now.mono, in_zone(zone, now.wall), zone);
}

DueTime once_due(const OnceSchedule& once, const ClockReading& now) {
  return {monotonic_at_or_after(now.mono, now.wall, once.at), UnixSeconds(once.at.secs)};
}

}  // namespace

std::string schedule_text(const Schedule& schedule) {
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    return interval_text(*interval);
  }
  if (const auto* once = std::get_if<OnceSchedule>(&schedule)) {
    return "once at " + UnixSeconds(once->at.secs).text();
  }
  // Interval and once are handled above, so the only alternative left is CronSchedule and std::get
  // cannot throw.
  return "cron " + std::get<CronSchedule>(schedule).cron.expression;
}

std::optional<DueTime> first_due(const Schedule& schedule, const ClockReading& now) {
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    return interval_first_due(*interval, now);
  }
  if (const auto* once = std::get_if<OnceSchedule>(&schedule)) return once_due(*once, now);
  return cron_due(std::get<CronSchedule>(schedule), now);
}

DueTime advance_due(const Schedule& schedule, MonotonicTime previous, const ClockReading& now) {
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    return interval_advance_due(*interval, previous, now);
  }
  if (std::holds_alternative<OnceSchedule>(schedule)) {
    constexpr std::uint64_t kParkedSecs = 365 * 86'400;
    // If a year past now overflows the monotonic range, the due time pins to the latest
    // representable instant instead.
    return {now.mono.checked_add(Duration::from_secs(kParkedSecs)).value_or(kLatestMonotonic),
            std::nullopt};
  }
  return cron_due(std::get<CronSchedule>(schedule), now);
}

DueTime resume_due(const Schedule& schedule, const DueTime& held, const ClockReading& now) {
  // A one-shot's one firing is still to come, however late.
  if (std::holds_alternative<OnceSchedule>(schedule)) return held;
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    // Only a held time strictly ahead is kept; one equal to now is advanced, e.g. interval 10 s,
    // held 100.0 s, now 100.0 s gives 110.0 s.
    if (held.next_due > now.mono) return held;
    return interval_advance_due(*interval, held.next_due, now);
  }
  return cron_due(std::get<CronSchedule>(schedule), now);
}

}  // namespace tickloom
