#include "time/duration.hpp"

#include <cmath>

#include "common/text.hpp"

namespace tickloom {
namespace {

// `value` as `width` digits with its trailing zeros removed; `value` is
// never zero here.
std::string fraction_digits(std::uint32_t value, int width) {
  std::string digits(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// "<whole>[.<fraction>]<unit>", the fraction dropped when it is zero.
std::string scaled_text(std::uint64_t whole, std::uint32_t fraction, int width, const char* unit) {
  std::string text = decimal_text(whole);
  if (fraction != 0) {
    text += '.';
    text += fraction_digits(fraction, width);
  }
  text += unit;
  return text;
}

// Only called with counts below 2^64 seconds.
Duration duration_of_nanos(u128 count) {
  return Duration{static_cast<std::uint64_t>(count / kNanosPerSecond),
                  static_cast<std::uint32_t>(count % kNanosPerSecond)};
}

}  // namespace

std::optional<Duration> Duration::checked_add(Duration other) const {
  std::uint32_t sum_nanos = nanos + other.nanos;  // < 2e9, fits
  std::uint64_t carry = 0;
  if (sum_nanos >= kNanosPerSecond) {
    sum_nanos -= kNanosPerSecond;
    carry = 1;
  }
  std::uint64_t sum_secs = 0;
  if (__builtin_add_overflow(secs, other.secs, &sum_secs) ||
      __builtin_add_overflow(sum_secs, carry, &sum_secs)) {
    return std::nullopt;
  }
  return Duration{sum_secs, sum_nanos};
}

std::optional<Duration> Duration::checked_mul(std::uint64_t factor) const {
  // nanos * factor < 2^30 * 2^64 and secs * factor < 2^128: both fit in 128
  // bits when taken apart, unlike the product of the total nanoseconds.
  const u128 nanos_product = static_cast<u128>(nanos) * factor;
  const auto carry = static_cast<std::uint64_t>(nanos_product / kNanosPerSecond);
  const u128 secs_product = static_cast<u128>(secs) * factor + carry;
  if (secs_product > kMaxU64) return std::nullopt;
  return Duration{static_cast<std::uint64_t>(secs_product),
                  static_cast<std::uint32_t>(nanos_product % kNanosPerSecond)};
}

std::optional<Duration> duration_from_secs_f64(double seconds) {
  // 2^64 is exactly representable, so this comparison has no rounding.
  constexpr double kLimit = 18446744073709551616.0;
  if (std::isnan(seconds) || seconds < 0 || seconds >= kLimit) return std::nullopt;
  if (seconds == 0) return Duration{};  // also -0.0

  // seconds = mantissa * 2^exponent exactly, with a 53-bit integer mantissa
  // (subnormals included: frexp scales them into [0.5, 1) as well). Then
  // seconds * 1e9 = mantissa * 1e9 * 2^exponent, where mantissa * 1e9 < 2^83,
  // so the nanosecond count can be rounded exactly in 128-bit integers.
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  const u128 scaled = static_cast<u128>(mantissa) * kNanosPerSecond;

  u128 count = 0;
  if (exponent >= 0) {
    // seconds < 2^64 bounds the result below 2^94.
    count = scaled << exponent;
  } else if (exponent > -120) {
    const int shift = -exponent;
    count = scaled >> shift;
    const u128 remainder = scaled & ((static_cast<u128>(1) << shift) - 1);
    const u128 half = static_cast<u128>(1) << (shift - 1);
    if (remainder > half || (remainder == half && (count & 1) != 0)) ++count;
  }
  // Otherwise the value is below 2^-36 ns: rounds to zero.

  return duration_of_nanos(count);
}

std::string duration_text(Duration d) {
  if (d.secs > 0) return scaled_text(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return scaled_text(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return scaled_text(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  return decimal_text(static_cast<std::uint64_t>(d.nanos)) + "ns";
}

std::optional<MonotonicTime> MonotonicTime::checked_add(Duration d) const {
  const std::optional<Duration> sum = Duration{secs, nanos}.checked_add(d);
  if (!sum) return std::nullopt;
  return MonotonicTime{sum->secs, sum->nanos};
}

}  // namespace tickloom
