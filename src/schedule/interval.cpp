#include "schedule/interval.hpp"

#include <limits>

namespace tickloom {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// The latest MonotonicTime, in nanoseconds.
constexpr u128 kMaxMonotonicNanos =
    static_cast<u128>(kMaxU64) * kNanosPerSecond + (kNanosPerSecond - 1);

u128 to_nanos(MonotonicTime t) { return static_cast<u128>(t.secs) * kNanosPerSecond + t.nanos; }

// Only called with values up to kMaxMonotonicNanos.
MonotonicTime from_nanos(u128 nanos) {
  return {static_cast<std::uint64_t>(nanos / kNanosPerSecond),
          static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
}

// Length of the White_Space character that ends `text`, or 0. UTF-8 is
// self-synchronising, so matching the trailing bytes cannot split a
// character of valid text.
std::size_t trailing_whitespace_length(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (unicode_whitespace_length(tail) == length) return length;
  }
  return 0;
}

}  // namespace

std::size_t unicode_whitespace_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if ((lead >= 0x09 && lead <= 0x0D) || lead == 0x20) return 1;
  if (lead == 0xC2 && text.size() >= 2) {
    // U+0085 NEXT LINE, U+00A0 NO-BREAK SPACE
    return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
  }
  if (text.size() < 3) return 0;
  const unsigned char b1 = byte(1);
  const unsigned char b2 = byte(2);
  switch (lead) {
    case 0xE1:  // U+1680 OGHAM SPACE MARK
      return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    case 0xE2:
      // U+2000..U+200A, U+2028, U+2029, U+202F
      if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
        return 3;
      }
      // U+205F MEDIUM MATHEMATICAL SPACE
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;
    case 0xE3:  // U+3000 IDEOGRAPHIC SPACE
      return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (const std::size_t length = unicode_whitespace_length(text)) text.remove_prefix(length);
  while (const std::size_t length = trailing_whitespace_length(text)) text.remove_suffix(length);
  return text;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

Result<IntervalSchedule> parse_interval(std::string_view text) {
  const auto invalid = [text] {
    return SchedulerError{ErrorKind::InvalidInterval, std::string(text)};
  };
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.size() < 2) return invalid();

  // A non-ASCII last character ends in a continuation byte, which is never
  // one of the unit letters, so looking at the last byte alone suffices.
  std::uint64_t unit_secs = 0;
  switch (trimmed.back()) {
    case 's':
      unit_secs = 1;
      break;
    case 'm':
      unit_secs = 60;
      break;
    case 'h':
      unit_secs = 3600;
      break;
    default:
      return invalid();
  }
  const std::optional<std::uint64_t> count =
      parse_unsigned_decimal(trimmed.substr(0, trimmed.size() - 1));
  if (!count || *count == 0) return invalid();
  std::uint64_t secs = 0;
  if (__builtin_mul_overflow(*count, unit_secs, &secs)) return invalid();
  return IntervalSchedule{secs};
}

std::string interval_text(const IntervalSchedule& schedule) {
  return "every " + decimal_text(schedule.interval_secs) + "s";
}

std::optional<IntervalDue> interval_first_due(const IntervalSchedule& schedule,
                                              const ClockReading& now) {
  const std::optional<MonotonicTime> due =
      now.mono.checked_add(Duration::from_secs(schedule.interval_secs));
  if (!due) return std::nullopt;
  return IntervalDue{*due, unix_seconds_text_at(now.wall, schedule.interval_secs)};
}

IntervalDue interval_advance_due(const IntervalSchedule& schedule, MonotonicTime previous,
                                 const ClockReading& now) {
  // All arithmetic is in 128-bit nanoseconds: the latest MonotonicTime plus
  // the longest interval stays below 2^96, so overflow of the clock's range
  // shows up as a comparison instead of a wrap.
  const u128 interval = static_cast<u128>(schedule.interval_secs) * kNanosPerSecond;
  const u128 now_nanos = to_nanos(now.mono);
  const u128 now_plus_interval = std::min(now_nanos + interval, kMaxMonotonicNanos);

  u128 next = to_nanos(previous) + interval;
  if (next > kMaxMonotonicNanos) next = now_plus_interval;
  if (next <= now_nanos) {
    // Skip every tick already missed: the first previous + n * interval
    // strictly after now.
    const u128 behind = now_nanos - next;
    u128 step = (behind / interval + 1) * interval;
    if (step > kMaxU64) step = kMaxU64;
    next += step;
    // The capped step can leave the candidate short of now only when the
    // clock reads more than 584 years; never hand back a due time that is
    // already due.
    if (next > kMaxMonotonicNanos || next <= now_nanos) next = now_plus_interval;
  }

  const auto whole_secs_ahead = static_cast<std::uint64_t>((next - now_nanos) / kNanosPerSecond);
  return IntervalDue{from_nanos(next), unix_seconds_text_at(now.wall, whole_secs_ahead)};
}

}  // namespace tickloom
