#include "schedule/controls.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "time/local_time.hpp"

namespace tickloom {
namespace {

using i128 = __int128;

constexpr u128 kMaxMonotonicNanos = total_nanos(kLatestMonotonic.secs, kLatestMonotonic.nanos);

i128 nanos_of(WallTime t) { return static_cast<i128>(t.secs) * kNanosPerSecond + t.nanos; }

WallTime wall_from_nanos(i128 nanos) {
  i128 secs = nanos / kNanosPerSecond;
  i128 rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --secs;
  }
  if (secs > std::numeric_limits<std::int64_t>::max()) {
    return {std::numeric_limits<std::int64_t>::max(), kNanosPerSecond - 1};
  }
  return {static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(rest)};
}

const ZoneRules& zone_of(const CronSchedule& cron, const ZoneRules& local) {
  return cron.zone ? cron.zone->rules : local;
}

// The due time of the wall instant `at`, which lies at or after the reading.
DueTime due_at(WallTime at, const ClockReading& now) {
  return {monotonic_at_or_after(now.mono, now.wall, at), UnixSeconds(at.secs)};
}

// How far past the end a due time may seem and still count as at the end:
// the due time was placed on the monotonic clock from one reading and is
// read back from another, whose two clocks were read a moment apart.
constexpr i128 kEndSlackNanos = 1'000'000;

// Whether a due time lies after the window's end; a parked cron job (no
// next_run_at) is left to search again later.
bool past_end(const DueTime& due, const JobControls& controls, const ClockReading& now) {
  if (!controls.end || !due.next_run_at) return false;
  return nanos_of(wall_at(now.mono, now.wall, due.next_due)) >
         nanos_of(*controls.end) + kEndSlackNanos;
}

NextDue within_window(DueTime due, const JobControls& controls, const ClockReading& now) {
  if (past_end(due, controls, now)) return {};
  return {due};
}

// The first fire time at or after `from` (fires fall on whole seconds): the
// search looks strictly after the instant it is given.
std::optional<std::int64_t> cron_fire_at_or_after(const CronSchedule& cron, WallTime from,
                                                  const ZoneRules& zone) {
  const WallTime before{from.nanos == 0 ? from.secs - 1 : from.secs, 0};
  return cron_next_fire_instant(cron.cron, in_zone(zone, before), zone);
}

}  // namespace

std::optional<NextDue> first_due(const Schedule& schedule, const JobControls& controls,
                                 const ClockReading& now) {
  if (!controls.start || nanos_of(*controls.start) <= nanos_of(now.wall)) {
    if (const auto* interval = std::get_if<IntervalSchedule>(&schedule);
        interval && controls.start) {
      // On the grid start + k * interval: the first point at or after now.
      const i128 step = static_cast<i128>(interval->interval_secs) * kNanosPerSecond;
      const i128 behind = nanos_of(now.wall) - nanos_of(*controls.start);
      const i128 ahead = (step - behind % step) % step;
      if (static_cast<u128>(ahead) >
          kMaxMonotonicNanos - total_nanos(now.mono.secs, now.mono.nanos)) {
        return std::nullopt;
      }
      return within_window(due_at(wall_from_nanos(nanos_of(now.wall) + ahead), now), controls, now);
    }
    std::optional<DueTime> due = first_due(schedule, now);
    if (!due) return std::nullopt;
    return within_window(*due, controls, now);
  }
  // The window opens ahead.
  const WallTime start = *controls.start;
  if (const auto* cron = std::get_if<CronSchedule>(&schedule)) {
    const std::optional<std::int64_t> fire =
        cron_fire_at_or_after(*cron, start, zone_of(*cron, *now.zone));
    if (!fire) {
      // Nothing matches within the search's reach of the start: parked, as
      // the search parks an expression that matches nothing.
      constexpr std::uint64_t kParkedSecs = 365 * 86'400;
      return NextDue{
          DueTime{now.mono.checked_add(Duration::from_secs(kParkedSecs)).value_or(kLatestMonotonic),
                  std::nullopt}};
    }
    return within_window(due_at({*fire, 0}, now), controls, now);
  }
  if (std::holds_alternative<IntervalSchedule>(schedule)) {
    return within_window(due_at(start, now), controls, now);
  }
  std::optional<DueTime> due = first_due(schedule, now);
  if (!due) return std::nullopt;
  return within_window(*due, controls, now);
}

NextDue next_due(const Schedule& schedule, const JobControls& controls, MonotonicTime previous,
                 std::uint64_t admitted, const ClockReading& now) {
  if (controls.max_runs && admitted >= *controls.max_runs) return {};
  if (std::holds_alternative<OnceSchedule>(schedule)) return {};
  return within_window(advance_due(schedule, previous, now), controls, now);
}

NextDue resume_next_due(const Schedule& schedule, const JobControls& controls, const DueTime& held,
                        std::uint64_t admitted, const ClockReading& now) {
  if (controls.max_runs && admitted >= *controls.max_runs) return {};
  return within_window(resume_due(schedule, held, now), controls, now);
}

Duration firing_lateness(MonotonicTime due, MonotonicTime now, Duration late_at_placement,
                         Duration suspended_at_placement, Duration suspended_now) {
  const Duration late = now.saturating_since(due);
  u128 total = total_nanos(late.secs, late.nanos) +
               total_nanos(late_at_placement.secs, late_at_placement.nanos);
  // Two readings of a suspended time a moment apart may differ by a few
  // nanoseconds either way; only a later, larger one adds.
  if (suspended_now > suspended_at_placement) {
    total += total_nanos(suspended_now.secs, suspended_now.nanos) -
             total_nanos(suspended_at_placement.secs, suspended_at_placement.nanos);
  }
  const u128 secs = total / kNanosPerSecond;
  if (secs > kMaxU64) return Duration{kMaxU64, kNanosPerSecond - 1};
  return Duration{static_cast<std::uint64_t>(secs),
                  static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

bool misfired(const std::optional<Duration>& grace, Duration lateness) {
  return grace && lateness > *grace;
}

Duration jitter_draw(Duration jitter, std::uint64_t random_bits) {
  // Multiply and shift: uniform over the nanoseconds 0..jitter without a
  // division, and without the bias of a remainder.
  const u128 span = static_cast<u128>(jitter.saturating_nanos()) + 1;
  const u128 drawn = (span * random_bits) >> 64;
  return Duration::from_nanos(static_cast<std::uint64_t>(drawn));
}

std::pair<DueTime, Duration> jittered_due(const DueTime& nominal, Duration delay,
                                          const std::optional<WallTime>& end,
                                          const ClockReading& now) {
  if (delay.is_zero() || !nominal.next_run_at) return {nominal, Duration{}};
  const WallTime at = wall_at(now.mono, now.wall, nominal.next_due);
  i128 delayed = nanos_of(at) + static_cast<i128>(total_nanos(delay.secs, delay.nanos));
  if (end && delayed > nanos_of(*end)) delayed = std::max(nanos_of(at), nanos_of(*end));
  const auto applied = static_cast<std::uint64_t>(delayed - nanos_of(at));
  const MonotonicTime due =
      nominal.next_due.checked_add(Duration::from_nanos(applied)).value_or(kLatestMonotonic);
  return {DueTime{due, UnixSeconds(wall_from_nanos(delayed).secs)}, Duration::from_nanos(applied)};
}

std::optional<Duration> jitter_limit(const Schedule& schedule) {
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    return Duration::from_secs(interval->interval_secs);
  }
  if (const auto* cron = std::get_if<CronSchedule>(&schedule)) {
    const std::optional<std::int64_t> gap = cron_shortest_gap_secs(cron->cron);
    if (!gap) return std::nullopt;
    return Duration::from_secs(static_cast<std::uint64_t>(*gap));
  }
  return std::nullopt;
}

std::vector<UnixSeconds> upcoming_due_times(const Schedule& schedule, const JobControls& controls,
                                            WallTime next, std::uint64_t admitted,
                                            std::size_t count, const ZoneRules& local) {
  std::vector<UnixSeconds> times;
  std::uint64_t left = std::numeric_limits<std::uint64_t>::max();
  if (controls.max_runs) left = *controls.max_runs > admitted ? *controls.max_runs - admitted : 0;
  const auto within = [&](WallTime at) { return !controls.end || at <= *controls.end; };
  const auto room = [&] { return times.size() < count && times.size() < left; };

  if (const auto* once = std::get_if<OnceSchedule>(&schedule)) {
    if (room()) times.push_back(UnixSeconds(once->at.secs));
    return times;
  }
  if (const auto* interval = std::get_if<IntervalSchedule>(&schedule)) {
    const i128 step = static_cast<i128>(interval->interval_secs) * kNanosPerSecond;
    for (i128 at = nanos_of(next); room(); at += step) {
      const WallTime wall = wall_from_nanos(at);
      if (!within(wall) || wall.secs == std::numeric_limits<std::int64_t>::max()) break;
      times.push_back(UnixSeconds(wall.secs));
    }
    return times;
  }
  const auto& cron = std::get<CronSchedule>(schedule);
  const ZoneRules& zone = zone_of(cron, local);
  // A cron due time is a whole second; the clocks' pairing may put it a
  // hair either side.
  std::optional<std::int64_t> fire = next.secs + (next.nanos >= kNanosPerSecond / 2 ? 1 : 0);
  while (fire && room() && within({*fire, 0})) {
    times.push_back(UnixSeconds(*fire));
    fire = cron_next_fire_instant(cron.cron, in_zone(zone, {*fire, 0}), zone);
  }
  return times;
}

}  // namespace tickloom
