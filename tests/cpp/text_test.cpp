/*
 * Tests the text helpers: which Unicode White_Space code points are measured and trimmed, strict
 * unsigned decimal parsing within the 64-bit range, and decimal rendering of signed, unsigned and
 * 128-bit integers. A small local encoder turns code point values into UTF-8 bytes, so the
 * whitespace cases can be listed as code points and still reach the functions as byte strings.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tickloom {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Builds the UTF-8 bytes of a code point up to 0xFFFF, in one, two or three bytes. Example: 0x2028
// gives lead 0xE2 (0x2028 >> 12 is 2), then 0x80 (bits 6 to 11 are zero) and 0xA8 (low six bits
// 0x28).
std::string utf8(char32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

// Each White_Space character is trimmed on either side; neighbours of the
// set in the same UTF-8 lead-byte ranges are not.
TEST(TrimUnicodeWhitespace, ExactWhiteSpaceSet) {
  std::vector<char32_t> white = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // U+2000 through U+200A, eleven typographic spaces, join the set.
  for (char32_t c = 0x2000; c <= 0x200A; ++c) white.push_back(c);
  for (const char32_t c : white) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    const std::string space = utf8(c);
    // Only the leading whitespace character is measured, its full byte count, stopping before the
    // x.
    EXPECT_EQ(unicode_whitespace_length(space + "x"), space.size());
    EXPECT_EQ(trim_unicode_whitespace(space + space + "a b" + space), "a b");
  }
  // Each sits just beside a whitespace code point, sharing its UTF-8 lead byte where it has one,
  // so only its later bytes tell it apart.
  const char32_t not_white[] = {0x08,   0x0E,   0x1F,   0x84,   0x86,   0x9F,   0xA1,
                                0x167F, 0x1681, 0x180E, 0x200B, 0x2027, 0x202A, 0x202E,
                                0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (const char32_t c : not_white) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    const std::string text = utf8(c) + "a" + utf8(c);
    EXPECT_EQ(unicode_whitespace_length(text), 0u);
    EXPECT_EQ(trim_unicode_whitespace(text), text);
  }
  // Truncated sequences are not whitespace and are not read past their end.
  EXPECT_EQ(unicode_whitespace_length("\xC2"), 0u);
  EXPECT_EQ(unicode_whitespace_length("\xE2\x80"), 0u);
  // Text made only of whitespace trims to the empty string.
  EXPECT_EQ(trim_unicode_whitespace(" \t "), "");
}

TEST(ParseUnsignedDecimal, SignDigitsAndRange) {
  EXPECT_EQ(parse_unsigned_decimal("0"), 0u);
  EXPECT_EQ(parse_unsigned_decimal("+42"), 42u);
  // 2^64 - 1 is the largest value accepted; one more, or a twentieth digit, is refused instead of
  // wrapping.
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), kMaxU64);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("184467440737095516150"), std::nullopt);
  // Only ASCII digits with at most one leading plus are accepted: no minus, empty digit run,
  // surrounding space or separator.
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "1_000", "++1"}) {
    EXPECT_EQ(parse_unsigned_decimal(bad), std::nullopt) << bad;
  }
}

TEST(DecimalText, SignedAndUnsignedExtremes) {
  EXPECT_EQ(decimal_text(std::int64_t{0}), "0");
  EXPECT_EQ(decimal_text(std::int64_t{-42}), "-42");
  // The one int64 value whose magnitude int64 cannot hold.
  EXPECT_EQ(decimal_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(decimal_text(kMaxU64), "18446744073709551615");
}

TEST(DecimalText, WiderThan64Bits) {
  // 2^64, one past the 64-bit range, needs the 128-bit overload and a twentieth digit.
  const unsigned __int128 two_to_64 = static_cast<unsigned __int128>(kMaxU64) + 1;
  EXPECT_EQ(decimal_text(two_to_64), "18446744073709551616");
  EXPECT_EQ(decimal_text(static_cast<unsigned __int128>(0)), "0");
  // All 128 bits set, 2^128 - 1, the widest value.
  EXPECT_EQ(decimal_text(~static_cast<unsigned __int128>(0)),
            "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace tickloom
