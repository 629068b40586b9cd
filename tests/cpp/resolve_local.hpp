// Wall time to instants, the other way round from ZoneRules: every instant
// at which a local wall time occurs in a zone. The cron search never needs
// this direction, so it lives with the tests, where it gives the worked
// cases a second opinion that does not share the search's method.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "time/civil.hpp"
#include "time/zone.hpp"

namespace tickloom::testing {

// The instants at which a local wall time (counted like Unix seconds) occurs.
// count is 1 normally, 2 in a repeated interval (earlier first), 0 in a
// skipped one.
// Example (America/New_York): 2021-11-07 01:30 gives two instants, 3600 s
// apart; 2021-03-14 02:30 gives none.
struct LocalResolution {
  int count = 0;
  std::int64_t instants[2] = {0, 0};
};

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Insertion sort for the handful of values resolve_local collects (std::sort
// draws a spurious array-bounds warning from GCC 12 on arrays this small).
template <class T>
void sort_small(T* first, T* last) {
  for (T* i = first; i != last; ++i) {
    for (T* j = i; j != first && *j < *(j - 1); --j) std::swap(*j, *(j - 1));
  }
}

// Assumes no offset reaches a whole day from UTC.
inline LocalResolution resolve_local(const ZoneRules& zone, std::int64_t local_wall_secs) {
  // Every instant at which the wall time occurs lies within a day of it (no
  // offset reaches 24 h), and the offset in force there is one of those seen
  // around it. Sampling a day either side and the wall time itself finds the
  // offsets on both sides of any single transition; the second round adds the
  // offsets in force at the instants those candidates point to.
  std::int32_t candidates[6];
  int candidate_count = 0;
  for (const std::int64_t probe : {saturating_add(local_wall_secs, -kSecsPerDay), local_wall_secs,
                                   saturating_add(local_wall_secs, kSecsPerDay)}) {
    candidates[candidate_count++] = zone.offset_at(probe);
  }
  for (int i = 0; i < 3; ++i) {
    candidates[candidate_count++] = zone.offset_at(saturating_add(local_wall_secs, -candidates[i]));
  }
  sort_small(candidates, candidates + candidate_count);
  const auto unique_end = std::unique(candidates, candidates + candidate_count);

  std::int64_t instants[6];
  int instant_count = 0;
  for (auto it = candidates; it != unique_end; ++it) {
    const std::int64_t instant = saturating_add(local_wall_secs, -*it);
    if (zone.offset_at(instant) == *it) instants[instant_count++] = instant;
  }
  sort_small(instants, instants + instant_count);

  // Distinct offsets give distinct instants. More than two would need a
  // zone that visits the same wall time three times within a day; the
  // earliest two are the ones a forward search meets first.
  LocalResolution resolution;
  resolution.count = std::min(instant_count, 2);
  for (int i = 0; i < resolution.count; ++i) resolution.instants[i] = instants[i];
  return resolution;
}

}  // namespace tickloom::testing
