// POSIX TZ rules ("EST5EDT,M3.2.0,M11.1.0"), as the footer of a TZif file
// carries them for the instants after its last transition. Pure.
//
// The grammar is POSIX's, `std offset [dst [offset] ,start[/time],end[/time]]`,
// with the extension of RFC 8536 (TZif version 3): a rule's time may be
// negative and may exceed 24 hours ("M3.5.0/-1", "M3.4.4/50"), up to 167
// hours either way. Names are three or more letters, or three or more
// letters, digits, '+' and '-' between '<' and '>' ("<+0545>"). POSIX
// offsets count hours west of Greenwich; every offset here is converted to
// seconds east of UTC, as ZoneRules reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tickloom {

// The day and local time of day at which daylight time starts or ends.
struct PosixRuleDate {
  enum class Form : std::uint8_t {
    JulianNoLeap,  // "Jn": day n of 1..365, 29 February never counted
    JulianZero,    // "n": day n of 0..365, 29 February counted
    MonthWeekDay,  // "Mm.w.d": weekday d (0 = Sunday) of week w (5 = last) of month m
  };
  Form form = Form::MonthWeekDay;
  int day = 0;    // n, or the weekday d
  int month = 0;  // m; MonthWeekDay only
  int week = 0;   // w; MonthWeekDay only
  // Seconds after local midnight of that day, on the clock in force before
  // the change; -167 h to 167 h.
  std::int32_t time = 2 * 3600;

  friend bool operator==(const PosixRuleDate&, const PosixRuleDate&) = default;
};

struct PosixTz {
  std::int32_t std_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  // The rest only when has_dst.
  std::int32_t dst_offset = 0;  // seconds east of UTC; std_offset + 3600 unless given
  PosixRuleDate dst_start;      // when dst_offset comes into force
  PosixRuleDate dst_end;        // when std_offset comes back

  friend bool operator==(const PosixTz&, const PosixTz&) = default;
};

// Parses a whole TZ string; None if any of it does not follow the grammar
// or a value is out of range (offsets of 25 hours or more, month 13, ...).
// A daylight-time name without a rule is refused: it would leave the
// changes to the implementation's taste.
// Example: "<+0545>-5:45" -> std_offset 20700, no DST;
//   "AEST-10AEDT,M10.1.0,M4.1.0/3" -> std_offset 36000, dst_offset 39600,
//   DST from the first Sunday of October 02:00 to the first Sunday of April 03:00.
std::optional<PosixTz> parse_posix_tz(std::string_view text);

// The instants at which daylight time starts and ends under the rule in
// `year` (the year of the local dates the rule names). Requires has_dst.
// In the southern hemisphere the end comes first in the year.
// Example: "EST5EDT,M3.2.0,M11.1.0" in 2021 -> start 2021-03-14T07:00:00Z
//   (1615705200), end 2021-11-07T06:00:00Z (1636264800).
struct PosixChanges {
  std::int64_t dst_start = 0;
  std::int64_t dst_end = 0;
};
PosixChanges posix_changes_in_year(const PosixTz& tz, std::int64_t year);

// The offset the rule puts in force at `utc_secs`: that of the latest
// change at or before it. Of two changes at the same instant the one of the
// later year counts, so a rule that ends daylight time at the very moment
// it starts again ("EST5EDT,0/0,J365/25") keeps daylight time all year.
// Any instant is answered: the rule repeats every 400 years.
std::int32_t posix_offset_at(const PosixTz& tz, std::int64_t utc_secs);

}  // namespace tickloom
