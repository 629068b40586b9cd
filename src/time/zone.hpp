// Zone rules (the UTC offset in force at any instant) and instants paired
// with the offset in force at them.
//
// Pure, except system_zone(), whose answers follow the process's TZ and
// the tz database on disk.
#pragma once

#include <cstdint>

#include "time/duration.hpp"

namespace tickloom {

// The rules of one time zone: the UTC offset in force at any instant.
class ZoneRules {
 public:
  virtual ~ZoneRules() = default;
  // Seconds east of UTC in force at the instant `utc_secs` (Unix seconds).
  virtual std::int32_t offset_at(std::int64_t utc_secs) const = 0;
};

// The system's local zone, through the C library's rules
// (platform::local_utc_offset(): localtime_r on POSIX), so
// `TZ` and tzset() apply as users expect. Thread-safe. Impure: reads TZ and
// the tz database.
const ZoneRules& system_zone();

// An instant together with the offset in force at it in some zone. Compared
// and subtracted on the UTC part only.
struct ZonedInstant {
  std::int64_t utc_secs = 0;  // Unix seconds
  std::uint32_t nanos = 0;
  std::int32_t offset_secs = 0;

  // Wall-clock seconds in the zone, counted like Unix seconds.
  constexpr std::int64_t local_secs() const { return utc_secs + offset_secs; }
};

// `instant` with the offset that `zone` puts in force at it.
// Example: 2021-06-01T12:00:00Z in a +01:00 zone has local_secs() of
// 2021-06-01 13:00 counted like Unix seconds.
ZonedInstant in_zone(const ZoneRules& zone, WallTime instant);

}  // namespace tickloom
