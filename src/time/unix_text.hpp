// Instants as the decimal text of Unix seconds, as the job listing shows
// them. Pure.
#pragma once

#include <cstdint>
#include <string>

#include "time/duration.hpp"

namespace tickloom {

// The whole Unix seconds of `now` (0 when it lies before 1970) plus
// `offset_secs`, in decimal. Computed without overflow.
// Example: at 1970-01-01T00:00:10Z, offset 300 gives "310".
std::string unix_seconds_text_at(WallTime now, std::uint64_t offset_secs);

// The whole Unix seconds of the instant `nanos_ahead` after `now` (counted
// from 0 when `now` lies before 1970), in decimal: the sum is truncated once,
// so a due time 4.7 s away at ….9 shows the second it falls in, ….5 + 5.
std::string unix_seconds_text_after(WallTime now, u128 nanos_ahead);

}  // namespace tickloom
