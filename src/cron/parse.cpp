#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "cron/cron.hpp"
#include "cron/fields.hpp"

namespace tickloom {
namespace {

using namespace cron_fields;

constexpr std::uint64_t kMaxCronNumber = std::numeric_limits<std::uint32_t>::max();

std::optional<std::uint64_t> parse_cron_number(std::string_view text) {
  const auto value = parse_unsigned_decimal(text);
  if (!value || *value > kMaxCronNumber) return std::nullopt;
  return value;
}

// Adds one comma-separated part ("*", "n", "a-b", each optionally "/step")
// to `mask`.
bool add_cron_part(std::string_view part, std::uint32_t low, std::uint32_t high,
                   std::uint64_t& mask) {
  std::uint64_t step = 1;
  std::string_view range = part;
  if (const auto slash = part.find('/'); slash != std::string_view::npos) {
    const auto parsed = parse_cron_number(part.substr(slash + 1));
    if (!parsed || *parsed == 0) return false;
    step = *parsed;
    range = part.substr(0, slash);
  }

  std::uint64_t start = low;
  std::uint64_t end = high;
  if (range != "*") {
    if (const auto dash = range.find('-'); dash != std::string_view::npos) {
      const auto first = parse_cron_number(range.substr(0, dash));
      const auto last = parse_cron_number(range.substr(dash + 1));
      if (!first || !last) return false;
      start = *first;
      end = *last;
    } else {
      const auto single = parse_cron_number(range);
      if (!single) return false;
      start = end = *single;
    }
  }
  if (start < low || end > high || start > end) return false;

  // Values and steps fit in 32 bits, so the sum never wraps in 64: the
  // sequence simply stops at the first value past `end`.
  for (std::uint64_t value = start; value <= end; value += step) mask |= std::uint64_t{1} << value;
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_cron_field(std::string_view field, std::uint32_t low,
                                              std::uint32_t high) {
  if (low > high || high > 63) return std::nullopt;
  std::uint64_t mask = 0;
  while (true) {
    const auto comma = field.find(',');
    if (!add_cron_part(field.substr(0, comma), low, high, mask)) return std::nullopt;
    if (comma == std::string_view::npos) return mask;
    field.remove_prefix(comma + 1);
  }
}

Result<CronSpec> parse_cron(std::string_view text) {
  const auto invalid = [text] { return SchedulerError{ErrorKind::InvalidCron, std::string(text)}; };

  // Split at runs of whitespace. Stepping byte by byte is safe: no UTF-8
  // continuation byte starts a whitespace character, and any field holding a
  // non-ASCII byte fails as a number anyway.
  std::string_view fields[kFieldCount];
  int count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t space = unicode_whitespace_length(text.substr(i)); space > 0) {
      i += space;
      continue;
    }
    const std::size_t begin = i;
    while (i < text.size() && unicode_whitespace_length(text.substr(i)) == 0) ++i;
    if (count == kFieldCount) return invalid();
    fields[count++] = text.substr(begin, i - begin);
  }
  if (count != kFieldCount) return invalid();

  std::uint64_t sets[kFieldCount];
  for (int field = 0; field < kFieldCount; ++field) {
    const auto set = parse_cron_field(fields[field], kBounds[field].low, kBounds[field].high);
    if (!set) return invalid();
    sets[field] = *set;
  }
  if (sets[kDayOfWeek] & kSundayAlias) {
    sets[kDayOfWeek] = (sets[kDayOfWeek] & kAllWeekdays) | kSunday;
  }

  CronSpec cron_spec;
  cron_spec.expression = std::string(trim_unicode_whitespace(text));
  cron_spec.minutes = sets[kMinute];
  cron_spec.hours = static_cast<std::uint32_t>(sets[kHour]);
  cron_spec.days_of_month = static_cast<std::uint32_t>(sets[kDayOfMonth]);
  cron_spec.months = static_cast<std::uint16_t>(sets[kMonth]);
  cron_spec.days_of_week = static_cast<std::uint8_t>(sets[kDayOfWeek]);
  // Only the literal "*" leaves a day field out of the day rule; "*/1" or
  // "1-31" denote every day yet still count as a restriction.
  cron_spec.dom_restricted = fields[kDayOfMonth] != "*";
  cron_spec.dow_restricted = fields[kDayOfWeek] != "*";
  return cron_spec;
}

}  // namespace tickloom
