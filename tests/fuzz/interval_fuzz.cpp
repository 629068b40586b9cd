// Fuzzes the interval parser, its display and due times, and the duration
// arithmetic and text underneath them.
//
// The text is checked against a reference written here from the documented
// shape: Unicode White_Space, an optional '+', ASCII digits and one of s, m,
// h, for at least one second and at most 2^64 - 1. An accepted interval
// displays as "every <n>s", and <n> parses back to it in every unit that
// divides it. The rest of the input picks clock readings, for which the due
// times must be the first tick of the grid after now (or, past the clock's
// range, a time no later than one interval ahead), and doubles and durations,
// for which the conversion must round to the nearest nanosecond, ties to
// even, and a duration's text must read back as the same duration.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/text.hpp"
#include "schedule/interval.hpp"
#include "time/duration.hpp"
#include "time/unix_text.hpp"

namespace {

using tickloom::Duration;
using tickloom::IntervalSchedule;
using tickloom::kMaxU64;
using tickloom::kNanosPerSecond;
using tickloom::MonotonicTime;
using tickloom::u128;
using tickloom::UnixSeconds;
using tickloom::WallTime;

constexpr u128 kMaxMonoNanos = tickloom::total_nanos(kMaxU64, kNanosPerSecond - 1);

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "interval_fuzz: %s: '%.*s'\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

[[noreturn]] void fail(const char* what, u128 a, u128 b) {
  std::fprintf(stderr, "interval_fuzz: %s: %s vs %s\n", what, tickloom::decimal_text(a).c_str(),
               tickloom::decimal_text(b).c_str());
  std::abort();
}

// Unicode White_Space in UTF-8, spelled out rather than shared with the
// parser's own table.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool strip_one(std::string_view& text, bool front) {
  for (const std::string_view space : kWhiteSpace) {
    if (front && text.starts_with(space)) {
      text.remove_prefix(space.size());
      return true;
    }
    if (!front && text.ends_with(space)) {
      text.remove_suffix(space.size());
      return true;
    }
  }
  return false;
}

// The interval in seconds that `text` stands for, or none.
std::optional<std::uint64_t> reference_interval(std::string_view text) {
  while (strip_one(text, true)) {
  }
  while (strip_one(text, false)) {
  }
  if (text.empty()) return std::nullopt;
  u128 unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    default:
      return std::nullopt;
  }
  text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  u128 count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Saturate well above 2^64: the product is compared, not kept.
    count = count > kMaxU64 ? count : count * 10 + static_cast<unsigned>(c - '0');
  }
  const u128 secs = count * unit;
  if (secs == 0 || secs > kMaxU64) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

// Every duration and time the code under test hands back must keep its
// nanoseconds below one second.
u128 nanos_of(MonotonicTime t) {
  if (t.nanos >= kNanosPerSecond) fail("nanoseconds not below one second", t.nanos, 0);
  return tickloom::total_nanos(t.secs, t.nanos);
}
u128 nanos_of(Duration d) {
  if (d.nanos >= kNanosPerSecond) fail("nanoseconds not below one second", d.nanos, 0);
  return tickloom::total_nanos(d.secs, d.nanos);
}

UnixSeconds wide(u128 secs) { return UnixSeconds::wide(secs); }

// The whole Unix second `ahead` nanoseconds after `wall` (from 0 before 1970).
UnixSeconds second_after(WallTime wall, u128 ahead) {
  if (wall.secs < 0) return wide(ahead / kNanosPerSecond);
  return wide(static_cast<u128>(wall.secs) + (wall.nanos + ahead) / kNanosPerSecond);
}

MonotonicTime consume_mono(FuzzedDataProvider& input) {
  return {input.ConsumeIntegral<std::uint64_t>(),
          input.ConsumeIntegralInRange<std::uint32_t>(0, kNanosPerSecond - 1)};
}

void check_parse(const std::string& text, std::optional<std::uint64_t>& accepted) {
  const auto parsed = tickloom::parse_interval(text);
  const std::optional<std::uint64_t> expected = reference_interval(text);
  if (!parsed.ok()) {
    if (expected) fail("rejected a valid interval", text);
    if (parsed.error().kind != tickloom::ErrorKind::InvalidInterval ||
        parsed.error().payload != text) {
      fail("wrong error", text);
    }
    return;
  }
  if (!expected) fail("accepted an invalid interval", text);
  const std::uint64_t secs = parsed.value().interval_secs;
  if (secs != *expected) fail("wrong value", text);
  accepted = secs;

  const std::string digits = std::to_string(secs);
  if (tickloom::interval_text(parsed.value()) != "every " + digits + "s") fail("display", text);
  constexpr std::pair<std::uint64_t, char> kUnits[] = {{1, 's'}, {60, 'm'}, {3600, 'h'}};
  for (const auto& [unit, letter] : kUnits) {
    if (secs % unit != 0) continue;
    const std::string back = std::to_string(secs / unit) + letter;
    const auto again = tickloom::parse_interval(back);
    if (!again.ok() || again.value().interval_secs != secs) fail("does not parse back", back);
  }
}

void check_due(std::uint64_t interval_secs, FuzzedDataProvider& input) {
  const IntervalSchedule schedule{interval_secs};
  const u128 interval = static_cast<u128>(interval_secs) * kNanosPerSecond;
  tickloom::ClockReading now;
  now.mono = consume_mono(input);
  now.wall = {input.ConsumeIntegral<std::int64_t>(),
              input.ConsumeIntegralInRange<std::uint32_t>(0, kNanosPerSecond - 1)};
  const u128 now_nanos = nanos_of(now.mono);

  const auto first = tickloom::interval_first_due(schedule, now);
  if (now_nanos + interval > kMaxMonoNanos) {
    if (first) fail("first due past the clock's range", now_nanos, interval);
  } else {
    if (!first || nanos_of(first->next_due) != now_nanos + interval) {
      fail("first due not one interval ahead", now_nanos, interval);
    }
    const u128 whole = now.wall.secs < 0 ? 0 : static_cast<u128>(now.wall.secs);
    if (first->next_run_at != wide(whole + interval_secs)) fail("first next_run_at", whole, 0);
  }

  // The previous due time: anywhere, or at most 2^64 ns before now.
  MonotonicTime previous = consume_mono(input);
  if (input.ConsumeBool()) {
    const u128 back = input.ConsumeIntegral<std::uint64_t>();
    const u128 at = back > now_nanos ? now_nanos - back % (now_nanos + 1) : now_nanos - back;
    previous = {static_cast<std::uint64_t>(at / kNanosPerSecond),
                static_cast<std::uint32_t>(at % kNanosPerSecond)};
  }
  const u128 previous_nanos = nanos_of(previous);
  const auto due = tickloom::interval_advance_due(schedule, previous, now);
  const u128 next = nanos_of(due.next_due);
  const u128 latest = now_nanos + interval < kMaxMonoNanos ? now_nanos + interval : kMaxMonoNanos;
  if (previous_nanos <= now_nanos && next > latest) {
    fail("due more than one interval ahead", next, now_nanos);
  }
  if (next <= now_nanos && now_nanos != kMaxMonoNanos) fail("due not after now", next, now_nanos);
  // On the grid previous + n * interval whenever that tick fits the clock and
  // lies less than 2^64 ns past the first one.
  u128 tick = previous_nanos + interval;
  if (tick <= now_nanos) tick += ((now_nanos - tick) / interval + 1) * interval;
  if (tick <= kMaxMonoNanos && tick - (previous_nanos + interval) <= kMaxU64 && next != tick) {
    fail("due off the grid", next, tick);
  }
  if (due.next_run_at != second_after(now.wall, next - now_nanos)) {
    fail("next_run_at is not the due second", next, now_nanos);
  }
}

// Nanoseconds from a double's bits, checked as the nearest count (ties to
// even) without rounding in floating point.
void check_from_double(std::uint64_t bits, std::uint64_t other_bits) {
  double seconds = 0;
  std::memcpy(&seconds, &bits, sizeof seconds);
  const auto d = tickloom::duration_from_secs_f64(seconds);
  const bool negative = (bits >> 63) != 0 && seconds != 0;
  if (std::isnan(seconds) || negative || seconds >= 18446744073709551616.0) {
    if (d) fail("duration for an out-of-range double", std::to_string(seconds));
    return;
  }
  if (!d || d->nanos >= kNanosPerSecond) fail("no duration", std::to_string(seconds));
  const u128 count = nanos_of(*d);

  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t mantissa =
      (bits & ((1ull << 52) - 1)) | (biased == 0 ? 0 : 1ull << 52);  // |seconds| = m * 2^e
  const int exponent = (biased == 0 ? 1 : biased) - 1075;
  const u128 exact = static_cast<u128>(mantissa) * kNanosPerSecond;  // below 2^83
  if (exponent >= 0) {
    if (count != exact << exponent) fail("whole nanoseconds differ", count, exact << exponent);
  } else if (-exponent >= 84) {
    // Below half a nanosecond, and never exactly half (1e9 is not a power of two).
    if (count != 0) fail("tiny value not zero", count, 0);
  } else {
    const int shift = -exponent;
    const u128 scaled = count << shift;  // below 2^84
    const u128 error = scaled > exact ? scaled - exact : exact - scaled;
    const u128 half = static_cast<u128>(1) << (shift - 1);
    if (error > half || (error == half && (count & 1) != 0)) fail("not nearest", count, exact);
  }

  double other = 0;
  std::memcpy(&other, &other_bits, sizeof other);
  const auto e = tickloom::duration_from_secs_f64(other);
  if (e && ((other<seconds&& * e> * d) || (other > seconds && *e < *d))) {
    fail("not monotonic", count, nanos_of(*e));
  }
}

// Reads duration_text's output back: digits, an optional fraction without
// trailing zeros, and the unit the magnitude calls for.
void check_text(Duration d) {
  const std::string text = tickloom::duration_text(d);
  std::string_view rest = text;
  struct Unit {
    std::string_view name;
    u128 nanos;
    std::size_t width;
  };
  const Unit unit = d.secs > 0           ? Unit{"s", kNanosPerSecond, 9}
                    : d.nanos >= 1000000 ? Unit{"ms", 1000000, 6}
                    : d.nanos >= 1000    ? Unit{"\u00b5s", 1000, 3}
                                         : Unit{"ns", 1, 0};
  if (!rest.ends_with(unit.name)) fail("wrong unit", text);
  rest.remove_suffix(unit.name.size());
  const std::size_t point = rest.find('.');
  const std::string_view whole = rest.substr(0, point);
  const std::string_view fraction = point == rest.npos ? "" : rest.substr(point + 1);
  if (whole.empty() || (whole.size() > 1 && whole.front() == '0')) fail("whole part", text);
  if (point != rest.npos && (fraction.empty() || fraction.back() == '0')) fail("fraction", text);
  if (fraction.size() > unit.width) fail("fraction too long", text);
  u128 value = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') fail("not a digit", text);
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  value *= unit.nanos;
  u128 scale = unit.nanos;
  for (const char c : fraction) {
    if (c < '0' || c > '9') fail("not a digit", text);
    scale /= 10;
    value += scale * static_cast<unsigned>(c - '0');
  }
  if (value != nanos_of(d)) fail("text reads back differently", text);
}

void check_arithmetic(Duration a, Duration b, std::uint64_t factor) {
  const u128 x = nanos_of(a);
  const u128 y = nanos_of(b);
  const auto sum = a.checked_add(b);
  if (((x + y) / kNanosPerSecond > kMaxU64) != !sum) fail("checked_add range", x, y);
  if (sum && nanos_of(*sum) != x + y) fail("checked_add", x, y);

  u128 product = 0;
  const bool wraps = __builtin_mul_overflow(x, static_cast<u128>(factor), &product);
  const auto scaled = a.checked_mul(factor);
  if ((wraps || product / kNanosPerSecond > kMaxU64) != !scaled) fail("checked_mul range", x, 0);
  if (scaled && nanos_of(*scaled) != product) fail("checked_mul", x, product);

  if (a.saturating_nanos() != (x > kMaxU64 ? kMaxU64 : x)) fail("saturating_nanos", x, 0);
  const MonotonicTime later{a.secs, a.nanos};
  const MonotonicTime earlier{b.secs, b.nanos};
  if (nanos_of(later.saturating_since(earlier)) != (x > y ? x - y : 0)) fail("since", x, y);
}

Duration consume_duration(FuzzedDataProvider& input) {
  // Small seconds as often as large ones, so every unit of the text shows up.
  const std::uint64_t secs = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint64_t>(0, 3)
                                                 : input.ConsumeIntegral<std::uint64_t>();
  if (input.ConsumeBool()) {
    return {secs, input.ConsumeIntegralInRange<std::uint32_t>(0, kNanosPerSecond - 1)};
  }
  // Or next to a round number, where the text changes unit and sums carry: d * 10^k - 1,
  // d * 10^k or d * 10^k + 1.
  std::uint32_t round = input.ConsumeIntegralInRange<std::uint32_t>(0, 9);
  for (int k = input.ConsumeIntegralInRange<int>(0, 8); k > 0; --k) round *= 10;
  const auto nudged = static_cast<std::int64_t>(round) + input.ConsumeIntegralInRange<int>(-1, 1);
  return {secs,
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(nudged, 0, kNanosPerSecond - 1))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRandomLengthString(64);
  std::optional<std::uint64_t> accepted;
  check_parse(text, accepted);

  const std::uint64_t interval =
      accepted ? *accepted : input.ConsumeIntegralInRange<std::uint64_t>(1, kMaxU64);
  check_due(interval, input);

  check_from_double(input.ConsumeIntegral<std::uint64_t>(), input.ConsumeIntegral<std::uint64_t>());
  const Duration a = consume_duration(input);
  const Duration b = consume_duration(input);
  check_text(a);
  check_arithmetic(a, b, input.ConsumeIntegral<std::uint64_t>());
  return 0;
}
