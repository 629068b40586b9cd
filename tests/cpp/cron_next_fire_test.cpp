#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cron/cron.hpp"
#include "cron_reference.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

using testing::FixedZone;
using testing::PeriodicZone;
using testing::reference_matches;
using testing::reference_next_fire;
using testing::ScopedTimeZone;

CronSpec cron(const char* text) {
  auto parsed = parse_cron(text);
  if (!parsed.ok()) ADD_FAILURE() << "does not parse: " << text;
  return parsed.ok() ? parsed.value() : CronSpec{};
}

std::int64_t utc(std::int64_t year, int month, int day, int hour = 0, int minute = 0,
                 int second = 0) {
  return days_from_civil({year, month, day}) * 86'400 + hour * 3600 + minute * 60 + second;
}

LocalDateTime at(const ZoneRules& zone, std::int64_t utc_secs, std::uint32_t nanos = 0) {
  return local_now(zone, WallTime{utc_secs, nanos});
}

std::string describe(const char* zone, const char* expression, std::int64_t utc_secs,
                     std::uint32_t nanos) {
  return std::string(zone) + " '" + expression + "' from " + std::to_string(utc_secs) + "." +
         std::to_string(nanos);
}

// ---------------------------------------------------------------------------
// Worked cases, in real zones; each is also checked against the scan.

constexpr std::int64_t kCandidates = 2'108'160;

struct FireCase {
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
  const LocalDateTime now = at(system_zone(), c.now, c.nanos);
  const auto fire = cron_next_fire_instant(cron_spec, now, system_zone());
  EXPECT_EQ(fire, c.expected) << describe(c.zone, c.expression, c.now, c.nanos);
  EXPECT_EQ(fire, reference_next_fire(cron_spec, now, system_zone()));
}

INSTANTIATE_TEST_SUITE_P(
    Utc, CronNextFire,
    ::testing::Values(
        // Strictly after now, whether or not now is on a minute boundary.
        FireCase{"UTC", "* * * * *", utc(2024, 5, 10, 10, 15, 42), 0, utc(2024, 5, 10, 10, 16)},
        FireCase{"UTC", "* * * * *", utc(2024, 5, 10, 10, 15), 0, utc(2024, 5, 10, 10, 16)},
        FireCase{"UTC", "* * * * *", utc(2024, 5, 10, 10, 15, 59), 999'999'999,
                 utc(2024, 5, 10, 10, 16)},
        FireCase{"UTC", "*/20 * * * *", utc(2024, 5, 10, 10, 15, 42), 0, utc(2024, 5, 10, 10, 20)},
        // Friday 09:00:30 -> Monday 09:00.
        FireCase{"UTC", "0 9 * * 1-5", utc(2024, 5, 10, 9, 0, 30), 0, utc(2024, 5, 13, 9)},
        // Both day fields restricted: the 13th (a Sunday) or a Friday.
        FireCase{"UTC", "0 0 13 * 5", utc(2024, 10, 12, 0, 0, 30), 0, utc(2024, 10, 13)},
        FireCase{"UTC", "0 0 13 * 5", utc(2024, 10, 13, 0, 0, 30), 0, utc(2024, 10, 18)},
        FireCase{"UTC", "0 0 13 * *", utc(2024, 10, 1), 0, utc(2024, 10, 13)},
        FireCase{"UTC", "0 0 * * 5", utc(2024, 10, 12, 0, 0, 30), 0, utc(2024, 10, 18)},
        // "*/1" restricts, and matches every day.
        FireCase{"UTC", "0 0 */1 * 5", utc(2024, 10, 12, 0, 0, 30), 0, utc(2024, 10, 13)},
        FireCase{"UTC", "0 0 29 2 *", utc(2024, 2, 29, 0, 0, 30), 0, utc(2028, 2, 29)},
        // 2100 is no leap year: 29 February 2104 lies 1460 days after
        // 1 March 2100, inside the bound, but 2920 days after 1 March 2096.
        FireCase{"UTC", "0 0 29 2 *", utc(2100, 3, 1), 0, utc(2104, 2, 29)},
        FireCase{"UTC", "0 0 29 2 *", utc(2096, 3, 1), 0, std::nullopt},
        // The bound itself: from a now on a minute boundary the candidates
        // are now + 1 min ... now + 2,108,160 min.
        FireCase{"UTC", "0 0 29 2 *", utc(2104, 2, 29) - kCandidates * 60 - 60, 0, std::nullopt},
        FireCase{"UTC", "0 0 29 2 *", utc(2104, 2, 29) - kCandidates * 60, 0, utc(2104, 2, 29)},
        FireCase{"UTC", "0 0 31 2 *", utc(2024, 1, 1), 0, std::nullopt},
        FireCase{"UTC", "0 0 30 2 *", utc(2024, 1, 1), 0, std::nullopt}));

INSTANTIATE_TEST_SUITE_P(
    DaylightSaving, CronNextFire,
    ::testing::Values(
        // America/New_York, 2021-03-14: 02:00 EST becomes 03:00 EDT.
        // 02:30 does not exist that day; the next is 15 March 02:30 EDT.
        FireCase{"America/New_York", "30 2 * * *", 1615622400, 0, 1615789800},
        // 01:59:10 EST -> 03:00 EDT.
        FireCase{"America/New_York", "* * * * *", 1615705150, 0, 1615705200},
        // 2021-11-07: 02:00 EDT becomes 01:00 EST. From 00:30 EDT, 01:30
        // comes first under EDT, 02:15 only under EST.
        FireCase{"America/New_York", "30 1 * * *", 1636259400, 0, 1636263000},
        FireCase{"America/New_York", "15 2 * * *", 1636259400, 0, 1636269300},
        // Starting inside the repeated hour: from 01:59:30 EDT the next
        // minute is 01:00 EST; a job that just fired at 01:30 EDT fires
        // again at 01:30 EST, and after that on the next day.
        FireCase{"America/New_York", "* * * * *", 1636264770, 0, 1636264800},
        FireCase{"America/New_York", "30 1 * * *", 1636263000, 0, 1636266600},
        FireCase{"America/New_York", "30 1 * * *", 1636264770, 0, 1636266600},
        FireCase{"America/New_York", "30 1 * * *", 1636266600, 0, 1636353000},
        // Past 2037: 2038-03-01 00:00 EST -> Sunday 7 March 02:30 EST.
        FireCase{"America/New_York", "30 2 * * 0", 2151032400, 0, 2151559800},
        // The bound across many changes of offset (05:00Z is midnight EST).
        FireCase{"America/New_York", "0 0 29 2 *", utc(2104, 2, 29, 5) - kCandidates * 60 - 60, 0,
                 std::nullopt},
        FireCase{"America/New_York", "0 0 29 2 *", utc(2104, 2, 29, 5) - kCandidates * 60, 0,
                 utc(2104, 2, 29, 5)},
        // 2040-10-28 00:00 BST -> 01:30 BST (before the clocks go back).
        FireCase{"Europe/London", "30 1 * * *", 2234991600, 0, 2234997000},
        // Lord Howe moves by 30 minutes. 2021-04-04: 02:00 +11 becomes
        // 01:30 +10:30, so 01:45 comes twice.
        FireCase{"Australia/Lord_Howe", "45 1 * * *", 1617458400, 0, 1617461100},
        FireCase{"Australia/Lord_Howe", "45 1 * * *", 1617461100, 0, 1617462900},
        // 2021-10-03: 02:00 +10:30 becomes 02:30 +11; 02:15 is skipped.
        FireCase{"Australia/Lord_Howe", "15 2 * * *", 1633185000, 0, 1633274100},
        // Apia skipped 30 December 2011 entirely (-10 -> +14).
        FireCase{"Pacific/Apia", "0 12 * * *", 1325199600, 0, 1325282400},
        FireCase{"Pacific/Apia", "0 12 30 12 *", 1325199600, 0, 1356818400},
        // Sao Paulo moved from 00:00 to 01:00: midnight of 4 November 2018
        // never happened.
        FireCase{"America/Sao_Paulo", "0 0 * * *", 1541257200, 0, 1541383200},
        // Kathmandu moved from +05:30 to +05:45 at 1986-01-01 00:00.
        FireCase{"Asia/Kathmandu", "5 0 * * *", 504858600, 0, 504987600},
        // New York's local mean time (-04:56:02) ended at 1883-11-18 12:03:58
        // LMT, which became 12:00:00 EST: minutes began at :02 past the UTC
        // minute before, at :00 after; 12:03 happened under both.
        FireCase{"America/New_York", "* * * * *", -2717650830, 0, -2717650800},
        FireCase{"America/New_York", "3 12 18 11 *", -2717672400, 0, -2717650858},
        FireCase{"America/New_York", "3 12 18 11 *", -2717650858, 0, -2717650620}));

// ---------------------------------------------------------------------------
// The monotonic due time and the display text.

TEST(CronNextFireDue, WaitIsExactToTheNanosecond) {
  const FixedZone zone(0);
  const CronSpec cron_spec = cron("*/20 * * * *");
  const MonotonicTime mono{5000, 600'000'000};
  // 10:15:42.25 -> 10:20:00 is 257.75 s away.
  const LocalDateTime now = at(zone, utc(2024, 5, 10, 10, 15, 42), 250'000'000);
  const CronFire fire = cron_next_fire(cron_spec, mono, now, zone);
  EXPECT_EQ(fire.next_due, (MonotonicTime{5258, 350'000'000}));
  EXPECT_EQ(fire.next_run_at, std::to_string(utc(2024, 5, 10, 10, 20)));
}

TEST(CronNextFireDue, RealElapsedTimeAcrossFallBack) {
  ScopedTimeZone tz("America/New_York");
  // From 00:30 EDT, 02:15 EST lies 2 h 45 min of real time ahead.
  const CronFire fire = cron_next_fire(cron("15 2 * * *"), MonotonicTime{100, 0},
                                       at(system_zone(), 1636259400), system_zone());
  EXPECT_EQ(fire.next_due, (MonotonicTime{100 + 9900, 0}));
  EXPECT_EQ(fire.next_run_at, "1636269300");
}

TEST(CronNextFireDue, NegativeUnixSecondsKeepTheirSign) {
  const FixedZone zone(0);
  const CronFire fire =
      cron_next_fire(cron("0 0 * * *"), MonotonicTime{0, 0}, at(zone, utc(1969, 12, 30, 12)), zone);
  EXPECT_EQ(fire.next_run_at, "-86400");
  EXPECT_EQ(fire.next_due, (MonotonicTime{12 * 3600, 0}));
}

TEST(CronNextFireDue, NoFireParksForAYearWithoutText) {
  const FixedZone zone(3600);
  const MonotonicTime mono{7, 123};
  const CronFire fire = cron_next_fire(cron("0 0 31 2 *"), mono, at(zone, utc(2024, 1, 1)), zone);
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
                const ZoneRules& fast_zone, const ZoneRules& scan_zone, LocalDateTime now,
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
  const std::int64_t first = utc(z.first_year, 1, 1);
  const std::int64_t last = utc(z.last_year, 1, 1);
  const TabulatedZone table(zone, first - 86'400, last + 1465 * 86'400);
  const std::vector<std::int64_t> transitions = table.transitions();

  std::uint64_t seed = 0x5eed;  // FNV-1a of the zone's name: fixed per zone
  for (const char* c = z.name; *c; ++c) {
    seed = (seed ^ static_cast<unsigned char>(*c)) * 0x100000001b3;
  }
  std::mt19937_64 rng(seed);
  auto uniform = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  // Half of the starts fall within three hours of a change of offset, a
  // few exactly on one or a second either side, the rest anywhere.
  auto random_start = [&]() -> LocalDateTime {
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
      const LocalDateTime now = at(zone, uniform(-4'000'000'000, 8'000'000'000),
                                   static_cast<std::uint32_t>(uniform(0, 999'999'999)));
      check_from(cron(text.c_str()), "synthetic", text.c_str(), zone, zone, now, stats);
    }
  }
}

}  // namespace
}  // namespace tickloom
