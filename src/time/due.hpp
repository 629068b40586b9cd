// When a job comes due next: the one answer every kind of schedule gives.
#pragma once

#include <optional>

#include "time/duration.hpp"
#include "time/unix_text.hpp"

namespace tickloom {

struct DueTime {
  // On the monotonic clock, so changes to the wall clock never move it.
  MonotonicTime next_due;
  // Unix seconds of the same moment, as listed to users; absent when the
  // schedule has no next fire time at all.
  std::optional<UnixSeconds> next_run_at;
};

}  // namespace tickloom
