// What the POSIX implementations of the platform layer share: the
// conversions between the interface's plain values and the system's types.
// For platform_unix.cpp, platform_linux.cpp and platform_posix.cpp only;
// everything else includes common/platform.hpp.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <cstring>

#include "common/platform.hpp"

namespace tickloom::platform {

// A pthread_t is an integer on Linux and a pointer on macOS; either fits a
// uintptr_t, and two ids are equal exactly when their bits are (which is
// what pthread_equal() compares on both).
struct ThreadIdAccess {
  static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
  static ThreadId from(pthread_t thread) {
    ThreadId id;
    std::memcpy(&id.value_, &thread, sizeof thread);
    return id;
  }
  static ThreadId from_value(std::uintptr_t value) {
    ThreadId id;
    id.value_ = value;
    return id;
  }
  static pthread_t native(ThreadId id) {
    pthread_t thread{};
    std::memcpy(&thread, &id.value_, sizeof thread);
    return thread;
  }
};

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A timespec for a monotonic reading; false when its seconds do not fit.
inline bool to_timespec(MonotonicReading reading, timespec& out) {
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(static_cast<time_t>(~0ULL >> 1));
  if (reading.secs > kMaxSecs) return false;
  out.tv_sec = static_cast<time_t>(reading.secs);
  out.tv_nsec = static_cast<long>(reading.nanos);
  return true;
}

// The nanoseconds from `from` to `to`, negative when `to` is earlier,
// saturating at the int64 range (about 292 years either way).
std::int64_t nanos_between(MonotonicReading from, MonotonicReading to);

// Linux keeps at most 15 bytes of a thread name (16 with the terminator)
// and refuses longer names outright; macOS keeps 63.
inline constexpr std::size_t kShortestKeptThreadName = 15;

}  // namespace tickloom::platform
