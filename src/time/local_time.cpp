#include "time/local_time.hpp"

#include <algorithm>
#include <limits>

#include "time/civil.hpp"

namespace tickloom {
namespace {

using i128 = __int128;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

i128 wall_nanos(WallTime t) { return static_cast<i128>(t.secs) * kNanosPerSecond + t.nanos; }

}  // namespace

std::optional<std::int64_t> earliest_instant_of_local(const ZoneRules& zone,
                                                      std::int64_t local_wall_secs) {
  // Every instant at which the wall time occurs lies within a day of it, and
  // the offset in force there is one of those in force a day either side or
  // at the wall time read as UTC (a single change lies between), or at the
  // instants those offsets point to. An offset is the answer when it is in
  // force at the instant it gives.
  std::int32_t candidates[6];
  int count = 0;
  for (const std::int64_t probe : {saturating_add(local_wall_secs, -kSecsPerDay), local_wall_secs,
                                   saturating_add(local_wall_secs, kSecsPerDay)}) {
    candidates[count++] = zone.offset_at(probe);
  }
  for (int i = 0; i < 3; ++i) {
    candidates[count++] = zone.offset_at(saturating_add(local_wall_secs, -candidates[i]));
  }
  std::optional<std::int64_t> earliest;
  for (int i = 0; i < count; ++i) {
    const std::int64_t instant = saturating_add(local_wall_secs, -candidates[i]);
    if (zone.offset_at(instant) != candidates[i]) continue;
    if (!earliest || instant < *earliest) earliest = instant;
  }
  return earliest;
}

WallTime wall_at(MonotonicTime reading_mono, WallTime reading_wall, MonotonicTime at) {
  const i128 delta = static_cast<i128>(total_nanos(at.secs, at.nanos)) -
                     static_cast<i128>(total_nanos(reading_mono.secs, reading_mono.nanos));
  const i128 nanos = wall_nanos(reading_wall) + delta;
  i128 secs = nanos / kNanosPerSecond;
  i128 rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --secs;
  }
  constexpr i128 kMax = std::numeric_limits<std::int64_t>::max();
  constexpr i128 kMin = std::numeric_limits<std::int64_t>::min();
  if (secs > kMax) return {std::numeric_limits<std::int64_t>::max(), kNanosPerSecond - 1};
  if (secs < kMin) return {std::numeric_limits<std::int64_t>::min(), 0};
  return {static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(rest)};
}

MonotonicTime monotonic_at_or_after(MonotonicTime reading_mono, WallTime reading_wall,
                                    WallTime at) {
  const i128 ahead = wall_nanos(at) - wall_nanos(reading_wall);
  if (ahead <= 0) return reading_mono;
  const u128 target = total_nanos(reading_mono.secs, reading_mono.nanos) + static_cast<u128>(ahead);
  if (target > total_nanos(kLatestMonotonic.secs, kLatestMonotonic.nanos)) return kLatestMonotonic;
  return {static_cast<std::uint64_t>(target / kNanosPerSecond),
          static_cast<std::uint32_t>(target % kNanosPerSecond)};
}

}  // namespace tickloom
