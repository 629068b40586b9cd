// Text helpers shared by the parsers and the display code: decimal digits,
// Unicode White_Space in UTF-8, and unsigned decimal numbers.
//
// All pure: no locale, no allocation beyond the returned strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tickloom {

// Decimal digits, with a leading '-' for negative values; 0 is "0".
std::string decimal_text(std::int64_t value);
std::string decimal_text(std::uint64_t value);
// The same for values wider than 64 bits (never negative).
std::string decimal_text(unsigned __int128 value);

// Length in bytes of the Unicode White_Space character starting at `text`'s
// first byte, or 0 when it does not start with one.
// Example: "\u3000x" -> 3; "x" -> 0; a lone "\xC2" -> 0.
std::size_t unicode_whitespace_length(std::string_view text);
// Trims Unicode White_Space at both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Parses an optional '+' then one or more ASCII digits, as an unsigned
// 64-bit value. None for anything else or on overflow.
// Example: "+007" -> 7; "18446744073709551616" -> None.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace tickloom
