// Instants as whole Unix seconds, as the job listing shows them. Pure.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "time/duration.hpp"

namespace tickloom {

// Whole seconds since 1970-01-01T00:00:00Z. Wider than 64 bits, since the
// latest wall second plus the longest wait passes 2^64, and negative for
// cron fire times before 1970. Jobs keep it as a number and it is written
// out only when listed, so rescheduling or finishing a run builds no text.
class UnixSeconds {
 public:
  constexpr UnixSeconds() = default;
  constexpr explicit UnixSeconds(std::int64_t secs)
      : high_(secs < 0 ? -1 : 0), low_(static_cast<std::uint64_t>(secs)) {}
  // A count of seconds beyond the 64-bit range; never negative.
  static constexpr UnixSeconds wide(u128 secs) {
    UnixSeconds s;
    s.high_ = static_cast<std::int64_t>(secs >> 64);
    s.low_ = static_cast<std::uint64_t>(secs);
    return s;
  }

  // Decimal digits, with a leading '-' when negative; no leading zeros.
  std::string text() const;

  friend constexpr bool operator==(const UnixSeconds&, const UnixSeconds&) = default;

 private:
  friend class OptionalUnixSeconds;
  // A value no count of seconds reaches (they stay within 2^100 either way).
  static constexpr UnixSeconds absent() {
    UnixSeconds s;
    s.high_ = std::numeric_limits<std::int64_t>::min();
    return s;
  }

  // Two's complement 128 bits as two words, so that a job's record keeps
  // the 8-byte alignment a 128-bit integer would double.
  std::int64_t high_ = 0;
  std::uint64_t low_ = 0;
};

// An optional UnixSeconds in the 16 bytes of one, absence being a value no
// count of seconds takes: a job record holds two, and std::optional would
// pad each to 24. Reads like std::optional.
class OptionalUnixSeconds {
 public:
  constexpr OptionalUnixSeconds() = default;
  constexpr OptionalUnixSeconds(std::nullopt_t) {}
  constexpr OptionalUnixSeconds(UnixSeconds secs) : value_(secs) {}
  constexpr OptionalUnixSeconds(const std::optional<UnixSeconds>& secs)
      : value_(secs ? *secs : UnixSeconds::absent()) {}

  constexpr bool has_value() const { return !(value_ == UnixSeconds::absent()); }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr const UnixSeconds& operator*() const { return value_; }
  constexpr const UnixSeconds* operator->() const { return &value_; }
  constexpr void reset() { value_ = UnixSeconds::absent(); }
  constexpr operator std::optional<UnixSeconds>() const {
    return has_value() ? std::optional<UnixSeconds>(value_) : std::nullopt;
  }

  friend constexpr bool operator==(const OptionalUnixSeconds&,
                                   const OptionalUnixSeconds&) = default;
  friend constexpr bool operator==(const OptionalUnixSeconds& a, std::nullopt_t) {
    return !a.has_value();
  }

 private:
  UnixSeconds value_ = UnixSeconds::absent();
};

// The whole Unix seconds of `now` (0 when it lies before 1970) plus
// `offset_secs`. Computed without overflow.
// Example: at 1970-01-01T00:00:10Z, offset 300 gives 310.
UnixSeconds unix_seconds_at(WallTime now, std::uint64_t offset_secs);

// The whole Unix seconds of the instant `nanos_ahead` after `now` (counted
// from 0 when `now` lies before 1970): the sum is truncated once, so a due
// time 4.7 s away at ….9 shows the second it falls in, ….5 + 5.
UnixSeconds unix_seconds_after(WallTime now, u128 nanos_ahead);

}  // namespace tickloom
