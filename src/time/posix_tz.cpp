#include "time/posix_tz.hpp"

#include <initializer_list>
#include <utility>

#include "time/civil.hpp"

namespace tickloom {
namespace {

constexpr std::int32_t kMaxRuleTime = 167 * 3600;
constexpr std::int32_t kMaxOffset = 25 * 3600;  // exclusive
// The Gregorian calendar repeats every 400 years, weekdays included, and so
// does every rule; instants farther out than kFarSecs are answered from the
// same point of a cycle near 1970, where the calendar arithmetic cannot
// overflow.
constexpr std::int64_t kCycleSecs = 146'097 * kSecsPerDay;
constexpr std::int64_t kFarSecs = 10'000'000'000'000;

// A cursor over the TZ string; each reader consumes what it accepts.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  // Between `min_digits` and `max_digits` decimal digits.
  std::optional<int> number(int min_digits, int max_digits) {
    int value = 0;
    int digits = 0;
    while (digits < max_digits && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    if (digits < min_digits) return std::nullopt;
    return value;
  }

  // A zone name: three or more letters, or "<...>" around three or more
  // letters, digits, '+' and '-'. Only its presence matters here.
  bool name() {
    const auto is_alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    std::size_t length = 0;
    if (take('<')) {
      while (pos_ < text_.size() && text_[pos_] != '>') {
        const char c = text_[pos_];
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-') return false;
        ++pos_;
        ++length;
      }
      return take('>') && length >= 3;
    }
    while (pos_ < text_.size() && is_alpha(text_[pos_])) {
      ++pos_;
      ++length;
    }
    return length >= 3;
  }

  // "[+-]hh[:mm[:ss]]" as signed seconds, hours of up to `hour_digits`
  // digits; minutes and seconds of two digits, below 60.
  std::optional<std::int32_t> signed_time(int hour_digits) {
    const bool negative = take('-');
    if (!negative) take('+');
    const auto hours = number(1, hour_digits);
    if (!hours) return std::nullopt;
    std::int32_t secs = *hours * 3600;
    if (take(':')) {
      const auto minutes = number(2, 2);
      if (!minutes || *minutes > 59) return std::nullopt;
      secs += *minutes * 60;
      if (take(':')) {
        const auto seconds = number(2, 2);
        if (!seconds || *seconds > 59) return std::nullopt;
        secs += *seconds;
      }
    }
    return negative ? -secs : secs;
  }

  // A POSIX offset (hours west) as seconds east of UTC.
  std::optional<std::int32_t> offset() {
    const auto west = signed_time(2);
    if (!west || *west <= -kMaxOffset || *west >= kMaxOffset) return std::nullopt;
    return -*west;
  }

  // ",date[/time]".
  std::optional<PosixRuleDate> rule_date() {
    if (!take(',')) return std::nullopt;
    PosixRuleDate date;
    if (take('M')) {
      const auto month = number(1, 2);
      if (!month || *month < 1 || *month > 12 || !take('.')) return std::nullopt;
      const auto week = number(1, 1);
      if (!week || *week < 1 || *week > 5 || !take('.')) return std::nullopt;
      const auto weekday = number(1, 1);
      if (!weekday || *weekday > 6) return std::nullopt;
      date.form = PosixRuleDate::Form::MonthWeekDay;
      date.month = *month;
      date.week = *week;
      date.day = *weekday;
    } else if (take('J')) {
      const auto day = number(1, 3);
      if (!day || *day < 1 || *day > 365) return std::nullopt;
      date.form = PosixRuleDate::Form::JulianNoLeap;
      date.day = *day;
    } else {
      const auto day = number(1, 3);
      if (!day || *day > 365) return std::nullopt;
      date.form = PosixRuleDate::Form::JulianZero;
      date.day = *day;
    }
    if (take('/')) {
      const auto time = signed_time(3);
      if (!time || *time < -kMaxRuleTime || *time > kMaxRuleTime) return std::nullopt;
      date.time = *time;
    }
    return date;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Days since 1970-01-01 of the local date `date` names in `year`.
std::int64_t rule_day(const PosixRuleDate& date, std::int64_t year) {
  const std::int64_t new_year = days_from_civil({year, 1, 1});
  switch (date.form) {
    case PosixRuleDate::Form::JulianNoLeap: {
      const bool leap = days_in_month(year, 2) == 29;
      return new_year + date.day - 1 + (leap && date.day >= 60 ? 1 : 0);
    }
    case PosixRuleDate::Form::JulianZero:
      return new_year + date.day;
    case PosixRuleDate::Form::MonthWeekDay:
      break;
  }
  const std::int64_t first = days_from_civil({year, date.month, 1});
  std::int64_t day =
      first + floor_mod(date.day - weekday_from_days(first), 7) + 7 * (date.week - 1);
  // Week 5 means the last such weekday, which may be the fourth.
  while (day >= first + days_in_month(year, date.month)) day -= 7;
  return day;
}

}  // namespace

std::optional<PosixTz> parse_posix_tz(std::string_view text) {
  Reader in(text);
  PosixTz tz;
  if (!in.name()) return std::nullopt;
  const auto std_offset = in.offset();
  if (!std_offset) return std::nullopt;
  tz.std_offset = *std_offset;
  if (in.done()) return tz;

  if (!in.name()) return std::nullopt;
  tz.has_dst = true;
  tz.dst_offset = tz.std_offset + 3600;
  if (!in.peek(',')) {
    const auto dst_offset = in.offset();
    if (!dst_offset) return std::nullopt;
    tz.dst_offset = *dst_offset;
  }
  const auto start = in.rule_date();
  if (!start) return std::nullopt;
  const auto end = in.rule_date();
  if (!end || !in.done()) return std::nullopt;
  tz.dst_start = *start;
  tz.dst_end = *end;
  return tz;
}

PosixChanges posix_changes_in_year(const PosixTz& tz, std::int64_t year) {
  // Each change is read on the clock in force before it.
  return {rule_day(tz.dst_start, year) * kSecsPerDay + tz.dst_start.time - tz.std_offset,
          rule_day(tz.dst_end, year) * kSecsPerDay + tz.dst_end.time - tz.dst_offset};
}

std::int32_t posix_offset_at(const PosixTz& tz, std::int64_t utc_secs) {
  if (!tz.has_dst) return tz.std_offset;
  if (utc_secs < -kFarSecs || utc_secs > kFarSecs) {
    // Without floor_mod, whose product overflows near INT64_MIN.
    utc_secs %= kCycleSecs;
    if (utc_secs < 0) utc_secs += kCycleSecs;
  }
  // A year's changes fall within about nine days of it (rule times reach
  // 167 h, offsets 25 h). So the latest change at or before an instant is
  // one of its own year's or the year before's, or, should a rule push both
  // of a year's changes into the next one's first days, one of the year
  // before that; the year after may hold a change in this year's last days.
  const std::int64_t year = civil_from_days(floor_div(utc_secs, kSecsPerDay)).year;
  bool found = false;
  std::int64_t latest = 0;
  bool in_dst = false;
  for (std::int64_t y = year - 2; y <= year + 1; ++y) {
    const PosixChanges changes = posix_changes_in_year(tz, y);
    // In this order, so that the later year wins a tie.
    for (const auto& [instant, starts_dst] :
         {std::pair{changes.dst_start, true}, std::pair{changes.dst_end, false}}) {
      if (instant <= utc_secs && (!found || instant >= latest)) {
        found = true;
        latest = instant;
        in_dst = starts_dst;
      }
    }
  }
  return in_dst ? tz.dst_offset : tz.std_offset;
}

}  // namespace tickloom
