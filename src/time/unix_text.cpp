#include "time/unix_text.hpp"

#include "common/text.hpp"

namespace tickloom {

std::string UnixSeconds::text() const {
  // Negative values only ever come from 64-bit seconds.
  if (high_ < 0) return decimal_text(static_cast<std::int64_t>(low_));
  // Every reading of this century fits 64 bits, whose digits come without
  // 128-bit divisions.
  if (high_ == 0) return decimal_text(low_);
  return decimal_text((static_cast<u128>(static_cast<std::uint64_t>(high_)) << 64) | low_);
}

UnixSeconds unix_seconds_at(WallTime now, std::uint64_t offset_secs) {
  const std::uint64_t whole = now.secs < 0 ? 0 : static_cast<std::uint64_t>(now.secs);
  // Up to 2^63 + 2^64: wider than any 64-bit type.
  return UnixSeconds::wide(static_cast<u128>(whole) + offset_secs);
}

UnixSeconds unix_seconds_after(WallTime now, u128 nanos_ahead) {
  const u128 base = now.secs < 0 ? 0 : total_nanos(static_cast<std::uint64_t>(now.secs), now.nanos);
  // Below 2^63 s plus 2^96 ns: far inside 128 bits.
  return UnixSeconds::wide((base + nanos_ahead) / kNanosPerSecond);
}

}  // namespace tickloom
