/*
 * Turns integers into decimal text, measures and trims Unicode White_Space in UTF-8, and parses
 * unsigned decimal numbers. Trimming uses unicode_whitespace_length at the front and
 * trailing_whitespace_length at the back, and the back measure reuses the front one on the last
 * few bytes.
 */
#include "common/text.hpp"

#include <charconv>

namespace tickloom {
namespace {

// Length of the White_Space character that ends `text`, or 0. UTF-8 is
// self-synchronising, so matching the trailing bytes cannot split a
// character of valid text.
std::size_t trailing_whitespace_length(std::string_view text) {
  // Every White_Space character is at most three bytes long, so tails of 1, 2 and 3 bytes are
  // tried. Example: text ending in U+3000 (three bytes) gives 0 for one and two bytes, then 3.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (unicode_whitespace_length(tail) == length) return length;
  }
  return 0;
}

}  // namespace

std::string decimal_text(std::int64_t value) {
  // 24 bytes hold INT64_MIN's 20 characters, so to_chars cannot run out of room and result.ptr
  // marks the end of the digits.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string decimal_text(std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string decimal_text(unsigned __int128 value) {
  // 2^128 - 1 has 39 digits.
  char buffer[40];
  char* end = buffer + sizeof buffer;
  char* p = end;
  // Digits are written backward from the end of the buffer, and do-while makes 0 come out as "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, end);
}

std::size_t unicode_whitespace_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if ((lead >= 0x09 && lead <= 0x0D) || lead == 0x20) return 1;
  // A lone 0xC2 byte skips this branch and is rejected by the size check below.
  if (lead == 0xC2 && text.size() >= 2) {
    // U+0085 NEXT LINE, U+00A0 NO-BREAK SPACE
    return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
  }
  // Every remaining White_Space character is three bytes long.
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
  // A lone "+" leaves empty text, which is refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Example: "18446744073709551616" reaches 18446744073709551610 after the multiply, then adding
    // 6 overflows, so the result is None.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace tickloom
