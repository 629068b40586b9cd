#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cron/cron.hpp"
#include "cron_reference.hpp"
#include "resolve_local.hpp"
#include "test_support.hpp"
#include "time/zone_database.hpp"

namespace tickloom {
namespace {

using testing::civil_secs;
using testing::FixedZone;
using testing::kUtc;
using testing::LocalResolution;
using testing::Offset;
using testing::PeriodicZone;
using testing::reference_matches;
using testing::reference_next_fire;
using testing::resolve_local;
using testing::ScopedTimeZone;

CronSpec cron(const char* text) {
  auto parsed = parse_cron(text);
  if (!parsed.ok()) ADD_FAILURE() << "does not parse: " << text;
  return parsed.ok() ? parsed.value() : CronSpec{};
}

ZonedInstant at(const ZoneRules& zone, std::int64_t utc_secs, std::uint32_t nanos = 0) {
  return in_zone(zone, WallTime{utc_secs, nanos});
}

std::string describe(const char* zone, const char* expression, std::int64_t utc_secs,
                     std::uint32_t nanos) {
  return std::string(zone) + " '" + expression + "' from " + std::to_string(utc_secs) + "." +
         std::to_string(nanos);
}

// ---------------------------------------------------------------------------
// Worked cases, in real zones; each is also checked against the scan.

struct FireCase {
  const char* name;  // what the case shows, in the zone's own civil time
  const char* zone;
  const char* expression;
  std::int64_t now;  // Unix seconds
  std::uint32_t nanos;
  std::optional<std::int64_t> expected;
};

class CronNextFire : public ::testing::TestWithParam<FireCase> {};

TEST_P(CronNextFire, FindsExpectedInstant) {
  const FireCase& c = GetParam();
  ScopedTimeZone tz(c.zone);
  const CronSpec cron_spec = cron(c.expression);
  const ZonedInstant now = at(system_zone(), c.now, c.nanos);
  const auto fire = cron_next_fire_instant(cron_spec, now, system_zone());
  EXPECT_EQ(fire, c.expected) << c.name << ": " << describe(c.zone, c.expression, c.now, c.nanos);
  EXPECT_EQ(fire, reference_next_fire(cron_spec, now, system_zone())) << c.name;
  // The zone read from its file by our own reader, as a job given `tz=` has
  // it, puts the fire at the same instant.
  const std::string folders[] = {"/usr/share/zoneinfo"};
  const Result<const NamedZone*> named = find_zone(c.zone, folders);
  ASSERT_TRUE(named.ok()) << c.zone;
  const ZoneRules& rules = named.value()->rules;
  EXPECT_EQ(cron_next_fire_instant(cron_spec, at(rules, c.now, c.nanos), rules), c.expected)
      << c.name << ", in the named zone";
  // A second opinion from the other direction: the fire instant is one of
  // the instants at which its own wall time occurs.
  if (fire) {
    const LocalResolution instants =
        resolve_local(system_zone(), *fire + system_zone().offset_at(*fire));
    EXPECT_TRUE(std::find(instants.instants, instants.instants + instants.count, *fire) !=
                instants.instants + instants.count)
        << c.name;
  }
}

std::string case_name(const ::testing::TestParamInfo<FireCase>& info) {
  return testing::test_name(info.param.name);
}

// From a now on a minute boundary, the last candidate lies this far ahead.
constexpr std::int64_t kLastCandidate = kCronScanCandidates * 60;

INSTANTIATE_TEST_SUITE_P(
    Utc, CronNextFire,
    ::testing::Values(
        // Strictly after now, whether or not now is on a minute boundary.
        FireCase{"Every minute from mid-minute", "UTC", "* * * * *", kUtc(2024, 5, 10, 10, 15, 42),
                 0, kUtc(2024, 5, 10, 10, 16)},
        FireCase{"Every minute from a minute boundary", "UTC", "* * * * *",
                 kUtc(2024, 5, 10, 10, 15), 0, kUtc(2024, 5, 10, 10, 16)},
        FireCase{"Every minute from a nanosecond before one", "UTC", "* * * * *",
                 kUtc(2024, 5, 10, 10, 15, 59), 999'999'999, kUtc(2024, 5, 10, 10, 16)},
        FireCase{"Every 20 minutes", "UTC", "*/20 * * * *", kUtc(2024, 5, 10, 10, 15, 42), 0,
                 kUtc(2024, 5, 10, 10, 20)},
        FireCase{"Weekdays at 9, from Friday 09:00:30 to Monday", "UTC", "0 9 * * 1-5",
                 kUtc(2024, 5, 10, 9, 0, 30), 0, kUtc(2024, 5, 13, 9)},
        // Both day fields restricted: the 13th (a Sunday) or a Friday.
        FireCase{"13th or Friday, the 13th first", "UTC", "0 0 13 * 5",
                 kUtc(2024, 10, 12, 0, 0, 30), 0, kUtc(2024, 10, 13)},
        FireCase{"13th or Friday, the Friday first", "UTC", "0 0 13 * 5",
                 kUtc(2024, 10, 13, 0, 0, 30), 0, kUtc(2024, 10, 18)},
        FireCase{"13th only", "UTC", "0 0 13 * *", kUtc(2024, 10, 1), 0, kUtc(2024, 10, 13)},
        FireCase{"Friday only", "UTC", "0 0 * * 5", kUtc(2024, 10, 12, 0, 0, 30), 0,
                 kUtc(2024, 10, 18)},
        FireCase{"Step of one restricts the day yet matches every day", "UTC", "0 0 */1 * 5",
                 kUtc(2024, 10, 12, 0, 0, 30), 0, kUtc(2024, 10, 13)},
        FireCase{"29 February, four years on", "UTC", "0 0 29 2 *", kUtc(2024, 2, 29, 0, 0, 30), 0,
                 kUtc(2028, 2, 29)},
        // 2100 is no leap year: 29 February 2104 lies 1460 days after
        // 1 March 2100, inside the bound, but 2920 days after 1 March 2096.
        FireCase{"29 February from 2100-03-01", "UTC", "0 0 29 2 *", kUtc(2100, 3, 1), 0,
                 kUtc(2104, 2, 29)},
        FireCase{"29 February from 2096-03-01, beyond the bound", "UTC", "0 0 29 2 *",
                 kUtc(2096, 3, 1), 0, std::nullopt},
        // The bound itself: from a now on a minute boundary the candidates
        // are now + 1 min ... now + kCronScanCandidates min.
        FireCase{"One minute past the last candidate", "UTC", "0 0 29 2 *",
                 kUtc(2104, 2, 29) - kLastCandidate - 60, 0, std::nullopt},
        FireCase{"On the last candidate", "UTC", "0 0 29 2 *", kUtc(2104, 2, 29) - kLastCandidate,
                 0, kUtc(2104, 2, 29)},
        FireCase{"31 February never comes", "UTC", "0 0 31 2 *", kUtc(2024, 1, 1), 0, std::nullopt},
        FireCase{"30 February never comes", "UTC", "0 0 30 2 *", kUtc(2024, 1, 1), 0,
                 std::nullopt}),
    case_name);

// New York: 2021-03-14 02:00 EST became 03:00 EDT; 2021-11-07 02:00 EDT
// became 01:00 EST. Local mean time (-04:56:02) ended at 1883-11-18
// 12:03:58 LMT, which became 12:00:00 EST.
constexpr Offset kEst{-5 * 3600};
constexpr Offset kEdt{-4 * 3600};
constexpr Offset kNewYorkLmt{-(4 * 3600 + 56 * 60 + 2)};
constexpr Offset kBst{3600};
// Lord Howe moves by half an hour: 2021-04-04 02:00 +11 became 01:30
// +10:30, and 2021-10-03 02:00 +10:30 became 02:30 +11.
constexpr Offset kLordHoweStandard{10 * 3600 + 30 * 60};
constexpr Offset kLordHoweSummer{11 * 3600};
// Apia crossed the date line: 2011-12-29 23:59:59 -10 was followed by
// 2011-12-31 00:00:00 +14.
constexpr Offset kApiaBefore{-10 * 3600};
constexpr Offset kApiaAfter{14 * 3600};
// Sao Paulo moved from 00:00 -03 to 01:00 -02 on 2018-11-04.
constexpr Offset kSaoPauloStandard{-3 * 3600};
constexpr Offset kSaoPauloSummer{-2 * 3600};
// Kathmandu moved from +05:30 to +05:45 at 1986-01-01 00:00.
constexpr Offset kKathmanduBefore{5 * 3600 + 30 * 60};
constexpr Offset kKathmanduAfter{5 * 3600 + 45 * 60};

INSTANTIATE_TEST_SUITE_P(
    DaylightSaving, CronNextFire,
    ::testing::Values(
        FireCase{"New York, 2021-03-14 02:30, skipped hour: the next day's 02:30",
                 "America/New_York", "30 2 * * *", kEst(2021, 3, 13, 3), 0,
                 kEdt(2021, 3, 15, 2, 30)},
        FireCase{"New York, 2021-03-14 01:59:10 EST: the next minute is 03:00 EDT",
                 "America/New_York", "* * * * *", kEst(2021, 3, 14, 1, 59, 10), 0,
                 kEdt(2021, 3, 14, 3)},
        FireCase{"New York, 2021-11-07 01:30, repeated hour: first under EDT", "America/New_York",
                 "30 1 * * *", kEdt(2021, 11, 7, 0, 30), 0, kEdt(2021, 11, 7, 1, 30)},
        FireCase{"New York, 2021-11-07 02:15, after the repeated hour: only under EST",
                 "America/New_York", "15 2 * * *", kEdt(2021, 11, 7, 0, 30), 0,
                 kEst(2021, 11, 7, 2, 15)},
        FireCase{"New York, 2021-11-07 01:59:30 EDT: the next minute is 01:00 EST",
                 "America/New_York", "* * * * *", kEdt(2021, 11, 7, 1, 59, 30), 0,
                 kEst(2021, 11, 7, 1)},
        FireCase{"New York, 2021-11-07 01:30, repeated hour: again under EST", "America/New_York",
                 "30 1 * * *", kEdt(2021, 11, 7, 1, 30), 0, kEst(2021, 11, 7, 1, 30)},
        FireCase{"New York, 2021-11-07 01:30, repeated hour: from late in the EDT hour",
                 "America/New_York", "30 1 * * *", kEdt(2021, 11, 7, 1, 59, 30), 0,
                 kEst(2021, 11, 7, 1, 30)},
        FireCase{"New York, 2021-11-07 01:30, repeated hour: then the next day", "America/New_York",
                 "30 1 * * *", kEst(2021, 11, 7, 1, 30), 0, kEst(2021, 11, 8, 1, 30)},
        FireCase{"New York, 2038-03-07 02:30 EST, past 2037", "America/New_York", "30 2 * * 0",
                 kEst(2038, 3, 1), 0, kEst(2038, 3, 7, 2, 30)},
        // The bound across many changes of offset.
        FireCase{"New York, 2104-02-29 00:00, one minute past the last candidate",
                 "America/New_York", "0 0 29 2 *", kEst(2104, 2, 29) - kLastCandidate - 60, 0,
                 std::nullopt},
        FireCase{"New York, 2104-02-29 00:00, on the last candidate", "America/New_York",
                 "0 0 29 2 *", kEst(2104, 2, 29) - kLastCandidate, 0, kEst(2104, 2, 29)},
        FireCase{"London, 2040-10-28 01:30 BST, before the clocks go back", "Europe/London",
                 "30 1 * * *", kBst(2040, 10, 28), 0, kBst(2040, 10, 28, 1, 30)},
        FireCase{"Lord Howe, 2021-04-04 01:45, repeated half hour: first under +11",
                 "Australia/Lord_Howe", "45 1 * * *", kLordHoweSummer(2021, 4, 4, 1), 0,
                 kLordHoweSummer(2021, 4, 4, 1, 45)},
        FireCase{"Lord Howe, 2021-04-04 01:45, repeated half hour: again under +10:30",
                 "Australia/Lord_Howe", "45 1 * * *", kLordHoweSummer(2021, 4, 4, 1, 45), 0,
                 kLordHoweStandard(2021, 4, 4, 1, 45)},
        FireCase{"Lord Howe, 2021-10-03 02:15, skipped half hour: the next day's 02:15",
                 "Australia/Lord_Howe", "15 2 * * *", kLordHoweStandard(2021, 10, 3, 1), 0,
                 kLordHoweSummer(2021, 10, 4, 2, 15)},
        FireCase{"Apia, 2011-12-30 12:00, skipped day: noon on the 31st", "Pacific/Apia",
                 "0 12 * * *", kApiaBefore(2011, 12, 29, 13), 0, kApiaAfter(2011, 12, 31, 12)},
        FireCase{"Apia, 2011-12-30 12:00, skipped day: 30 December a year on", "Pacific/Apia",
                 "0 12 30 12 *", kApiaBefore(2011, 12, 29, 13), 0, kApiaAfter(2012, 12, 30, 12)},
        FireCase{"Sao Paulo, 2018-11-04 00:00, skipped midnight: the next midnight",
                 "America/Sao_Paulo", "0 0 * * *", kSaoPauloStandard(2018, 11, 3, 12), 0,
                 kSaoPauloSummer(2018, 11, 5)},
        FireCase{"Kathmandu, 1986-01-01 00:05, skipped quarter hour: the next day's 00:05",
                 "Asia/Kathmandu", "5 0 * * *", kKathmanduBefore(1985, 12, 31, 12), 0,
                 kKathmanduAfter(1986, 1, 2, 0, 5)},
        // Minutes began at :02 past the UTC minute under LMT, at :00 after.
        FireCase{"New York, 1883-11-18 12:03:28 LMT: the next minute is 12:00 EST",
                 "America/New_York", "* * * * *", kNewYorkLmt(1883, 11, 18, 12, 3, 28), 0,
                 kEst(1883, 11, 18, 12)},
        FireCase{"New York, 1883-11-18 12:03, repeated minute: first under LMT", "America/New_York",
                 "3 12 18 11 *", kNewYorkLmt(1883, 11, 18, 6, 3, 58), 0,
                 kNewYorkLmt(1883, 11, 18, 12, 3)},
        FireCase{"New York, 1883-11-18 12:03, repeated minute: again under EST", "America/New_York",
                 "3 12 18 11 *", kNewYorkLmt(1883, 11, 18, 12, 3), 0, kEst(1883, 11, 18, 12, 3)}),
    case_name);

// ---------------------------------------------------------------------------
// The monotonic due time and the display text.

TEST(CronNextFireDue, WaitIsExactToTheNanosecond) {
  const FixedZone zone(0);
  const CronSpec cron_spec = cron("*/20 * * * *");
  const MonotonicTime mono{5000, 600'000'000};
  // 10:15:42.25 -> 10:20:00 is 257.75 s away.
  const ZonedInstant now = at(zone, kUtc(2024, 5, 10, 10, 15, 42), 250'000'000);
  const DueTime fire = cron_next_fire(cron_spec, mono, now, zone);
  EXPECT_EQ(fire.next_due, (MonotonicTime{5258, 350'000'000}));
  EXPECT_EQ(testing::text_of(fire.next_run_at), std::to_string(kUtc(2024, 5, 10, 10, 20)));
}

TEST(CronNextFireDue, RealElapsedTimeAcrossFallBack) {
  ScopedTimeZone tz("America/New_York");
  // From 00:30 EDT, 02:15 EST lies 2 h 45 min of real time ahead.
  const DueTime fire = cron_next_fire(cron("15 2 * * *"), MonotonicTime{100, 0},
                                      at(system_zone(), kEdt(2021, 11, 7, 0, 30)), system_zone());
  EXPECT_EQ(fire.next_due, (MonotonicTime{100 + 9900, 0}));
  EXPECT_EQ(testing::text_of(fire.next_run_at), std::to_string(kEst(2021, 11, 7, 2, 15)));
}

TEST(CronNextFireDue, NegativeUnixSecondsKeepTheirSign) {
  const FixedZone zone(0);
  const DueTime fire = cron_next_fire(cron("0 0 * * *"), MonotonicTime{0, 0},
                                      at(zone, kUtc(1969, 12, 30, 12)), zone);
  EXPECT_EQ(testing::text_of(fire.next_run_at), "-86400");
  EXPECT_EQ(fire.next_due, (MonotonicTime{12 * 3600, 0}));
}

TEST(CronNextFireDue, NoFireParksForAYearWithoutText) {
  const FixedZone zone(3600);
  const MonotonicTime mono{7, 123};
  const DueTime fire = cron_next_fire(cron("0 0 31 2 *"), mono, at(zone, kUtc(2024, 1, 1)), zone);
  EXPECT_EQ(fire.next_due, (MonotonicTime{7 + 31'536'000, 123}));
  EXPECT_FALSE(fire.next_run_at.has_value());
}

TEST(CronMatches, AgreesWithFieldByFieldReading) {
  std::mt19937_64 rng(7);
  const char* expressions[] = {"*/7 3-20/4 */9 2-11 1,3,5", "0 0 13 * 5", "5 * * * *",
                               "0 0 1-7 * 1", "* * * * 0"};
  for (const char* text : expressions) {
    const CronSpec cron_spec = cron(text);
    for (int i = 0; i < 20'000; ++i) {
      const std::int64_t wall =
          std::uniform_int_distribution<std::int64_t>(-5'000'000'000, 5'000'000'000)(rng);
      ASSERT_EQ(cron_matches(cron_spec, wall), reference_matches(cron_spec, wall))
          << text << " " << wall;
    }
  }
}

// ---------------------------------------------------------------------------
// Random sweep against the scan.

// The system zone's offsets over a span of years, read once: the scan asks
// for an offset per candidate minute, and up to two million of those per
// case through localtime_r would make the sweep crawl. Changes are found by
// hourly sampling and bisection to the second (no real zone keeps an offset
// for less than an hour).
class TabulatedZone final : public ZoneRules {
 public:
  TabulatedZone(const ZoneRules& source, std::int64_t from, std::int64_t to)
      : source_(source), from_(from), to_(to) {
    std::int32_t offset = source.offset_at(from);
    starts_.push_back(from);
    offsets_.push_back(offset);
    for (std::int64_t t = from + 3600; t <= to; t += 3600) {
      const std::int32_t next = source.offset_at(t);
      if (next == offset) continue;
      std::int64_t lo = t - 3600, hi = t;  // offset at lo, next at hi
      while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (source.offset_at(mid) == offset ? lo : hi) = mid;
      }
      starts_.push_back(hi);
      offsets_.push_back(next);
      offset = next;
    }
  }

  std::int32_t offset_at(std::int64_t t) const override {
    if (t < from_ || t > to_) return source_.offset_at(t);
    if (t < starts_[cached_] || (cached_ + 1 < starts_.size() && t >= starts_[cached_ + 1])) {
      cached_ = std::upper_bound(starts_.begin(), starts_.end(), t) - starts_.begin() - 1;
    }
    return offsets_[cached_];
  }

  // Instants at which the offset changes, after the first.
  std::vector<std::int64_t> transitions() const { return {starts_.begin() + 1, starts_.end()}; }

 private:
  const ZoneRules& source_;
  std::int64_t from_;
  std::int64_t to_;
  std::vector<std::int64_t> starts_;
  std::vector<std::int32_t> offsets_;
  mutable std::size_t cached_ = 0;
};

// A random expression, mostly of the kind that fires within days so the
// scan stays affordable.
std::string random_expression(std::mt19937_64& rng) {
  auto pick = [&rng](int n) { return static_cast<int>(rng() % n); };
  auto field = [&](int low, int high, int star_percent) -> std::string {
    const int span = high - low + 1;
    if (pick(100) < star_percent) return "*";
    const int a = low + pick(span);
    const int b = a + pick(high - a + 1);
    switch (pick(5)) {
      case 0:
        return std::to_string(a);
      case 1:
        return std::to_string(a) + "-" + std::to_string(b);
      case 2:
        return "*/" + std::to_string(1 + pick(span));
      case 3:
        return std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(1 + pick(span));
      default:
        return std::to_string(a) + "," + std::to_string(low + pick(span)) + "," +
               std::to_string(low + pick(span));
    }
  };
  return field(0, 59, 25) + " " + field(0, 23, 40) + " " + field(1, 31, 85) + " " +
         field(1, 12, 96) + " " + field(0, 7, 75);
}

// Expressions that fire rarely or never, and the DST-sensitive daily ones;
// the rare ones cost the scan up to two million steps, so they get fewer
// samples.
constexpr const char* kRareExpressions[] = {"0 0 29 2 *",    "0 0 31 2 *", "0 0 30 2 *",
                                            "59 23 31 12 *", "0 0 31 4 *", "0 0 13 2 5"};
constexpr const char* kDailyExpressions[] = {"30 2 * * *", "30 1 * * *",     "0 0 * * *",
                                             "15 0 * * *", "*/15 1-3 * * *", "45 1 * * 0",
                                             "0 12 * * *", "* * * * *",      "*/20 * * * *"};

struct SweepZone {
  const char* name;
  std::int64_t first_year;  // start instants lie in [first_year, last_year)
  std::int64_t last_year;
};

constexpr SweepZone kSweepZones[] = {
    {"America/New_York", 1995, 2045}, {"Europe/London", 1995, 2045},
    {"Europe/Berlin", 1995, 2045},    {"Australia/Lord_Howe", 1995, 2045},
    {"Asia/Kathmandu", 1984, 1990},   {"America/Sao_Paulo", 2000, 2019},
    {"America/Santiago", 1995, 2045}, {"Africa/Casablanca", 2008, 2045},
    {"Pacific/Apia", 2011, 2013},     {"UTC", 2030, 2045},
};

constexpr int kSweepPerZone = 10'000;
constexpr int kRarePerZone = 12;
constexpr int kChainSteps = 2;

struct SweepStats {
  int cases = 0;
  int failures = 0;
};

// Checks one start: equal to the scan, strictly after the start, matching
// once converted back to local time; then steps on from each result.
void check_from(const CronSpec& cron_spec, const char* zone_name, const char* expression,
                const ZoneRules& fast_zone, const ZoneRules& scan_zone, ZonedInstant now,
                SweepStats& stats) {
  for (int step = 0; step <= kChainSteps && stats.failures < 10; ++step) {
    ++stats.cases;
    const auto fast = cron_next_fire_instant(cron_spec, now, fast_zone);
    const auto scan = reference_next_fire(cron_spec, now, scan_zone);
    const std::string where = describe(zone_name, expression, now.utc_secs, now.nanos);
    if (fast != scan) {
      ++stats.failures;
      ADD_FAILURE() << where << ": fast " << (fast ? std::to_string(*fast) : "none") << ", scan "
                    << (scan ? std::to_string(*scan) : "none");
      return;
    }
    if (!fast) return;
    EXPECT_GT(*fast, now.utc_secs) << where;
    EXPECT_TRUE(reference_matches(cron_spec, *fast + fast_zone.offset_at(*fast))) << where;
    now = at(fast_zone, *fast);
  }
}

class CronSweep : public ::testing::TestWithParam<SweepZone> {};

TEST_P(CronSweep, MatchesMinuteByMinuteScan) {
  const SweepZone& z = GetParam();
  ScopedTimeZone tz(z.name);
  const ZoneRules& zone = system_zone();
  const std::int64_t first = kUtc(z.first_year, 1, 1);
  const std::int64_t last = kUtc(z.last_year, 1, 1);
  const TabulatedZone table(zone, first - 86'400, last + 1465 * 86'400);
  const std::vector<std::int64_t> transitions = table.transitions();

  // A hash of the zone's name (FNV-1a's step, from a seed of our own), so
  // each zone draws its own fixed sequence.
  std::uint64_t seed = 0x5eed;
  for (const char* c = z.name; *c; ++c) {
    seed = (seed ^ static_cast<unsigned char>(*c)) * 0x100000001b3;
  }
  std::mt19937_64 rng(seed);
  auto uniform = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  // Half of the starts fall within three hours of a change of offset, a
  // few exactly on one or a second either side, the rest anywhere.
  auto random_start = [&]() -> ZonedInstant {
    const auto nanos = static_cast<std::uint32_t>(uniform(0, 3) == 0 ? 0 : uniform(0, 999'999'999));
    std::int64_t t = uniform(first, last);
    const int kind = static_cast<int>(uniform(0, 9));
    if (!transitions.empty() && kind < 6) {
      const std::int64_t change =
          transitions[static_cast<std::size_t>(uniform(0, transitions.size() - 1))];
      t = kind == 0 ? change + uniform(-2, 1) : change + uniform(-3 * 3600, 3 * 3600);
      if (kind == 1) t -= floor_mod(t, 60);  // on a UTC minute
    }
    return at(zone, t, nanos);
  };

  SweepStats stats;
  for (int i = 0; i < kSweepPerZone && stats.failures < 10; ++i) {
    std::string text;
    const auto choice = uniform(0, 9);
    if (choice < 2) {
      text = kDailyExpressions[uniform(0, std::size(kDailyExpressions) - 1)];
    } else {
      text = random_expression(rng);
    }
    const CronSpec cron_spec = cron(text.c_str());
    check_from(cron_spec, z.name, text.c_str(), zone, table, random_start(), stats);
  }
  for (int i = 0; i < kRarePerZone && stats.failures < 10; ++i) {
    const char* text = kRareExpressions[i % std::size(kRareExpressions)];
    check_from(cron(text), z.name, text, zone, table, random_start(), stats);
  }
  EXPECT_GE(stats.cases, kSweepPerZone);
}

INSTANTIATE_TEST_SUITE_P(Zones, CronSweep, ::testing::ValuesIn(kSweepZones), [](const auto& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
});

// Zones no government has tried: offsets with seconds, changes of a whole
// day or more in either direction, changes three days apart.
TEST(CronSyntheticZoneSweep, MatchesMinuteByMinuteScan) {
  std::mt19937_64 rng(2024);
  auto uniform = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  constexpr std::int64_t kMinGap = 72 * 3600;
  SweepStats stats;
  for (int z = 0; z < 30 && stats.failures < 10; ++z) {
    const std::int64_t period = uniform(2 * kMinGap, 400 * 86'400);
    const PeriodicZone zone(static_cast<std::int32_t>(uniform(-16 * 3600, 16 * 3600)),
                            static_cast<std::int32_t>(uniform(-26 * 3600, 26 * 3600)), period,
                            uniform(kMinGap, period - kMinGap), uniform(0, period));
    for (int i = 0; i < 300 && stats.failures < 10; ++i) {
      const std::string text = uniform(0, 4) == 0
                                   ? kDailyExpressions[uniform(0, std::size(kDailyExpressions) - 1)]
                                   : random_expression(rng);
      const ZonedInstant now = at(zone, uniform(-4'000'000'000, 8'000'000'000),
                                  static_cast<std::uint32_t>(uniform(0, 999'999'999)));
      check_from(cron(text.c_str()), "synthetic", text.c_str(), zone, zone, now, stats);
    }
  }
}

}  // namespace
}  // namespace tickloom
