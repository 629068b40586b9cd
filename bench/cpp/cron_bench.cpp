// Next-fire computation: the fast search against the minute-by-minute scan
// it must agree with, per expression and zone, in local time (the C
// library's rules, as TZ sets them) and in the same zone named
// ("named/...": the zone's TZif file read by our own reader, as a job with
// `tz=` has it). bench/cron_bench.py runs this with croniter alongside and
// prints the ratios.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cron/cron.hpp"
#include "cron_reference.hpp"
#include "time/zone_database.hpp"

namespace {

using tickloom::CronSpec;
using tickloom::ZonedInstant;

constexpr const char* kExpressions[] = {"*/5 * * * *", "0 9 * * 1-5", "0 0 29 2 *", "0 0 31 2 *"};
constexpr const char* kZones[] = {"UTC", "America/New_York"};

// Starts spread over 2024-2026 with sub-second parts, the same for every
// contender (bench/cron_bench.py draws croniter's from the same formula).
std::vector<std::int64_t> start_instants() {
  std::vector<std::int64_t> starts;
  for (std::int64_t i = 0; i < 64; ++i) {
    starts.push_back(1'704'067'200 + i * 1'000'003 * 17 % 94'608'000);
  }
  return starts;
}

void use_zone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

enum class Search { Fast, Scan, Named };

template <Search kSearch>
void next_fire(benchmark::State& state, const char* zone_name, const char* expression) {
  use_zone(zone_name);
  const std::string folders[] = {"/usr/share/zoneinfo"};
  const tickloom::ZoneRules& zone = kSearch == Search::Named
                                        ? tickloom::find_zone(zone_name, folders).value()->rules
                                        : tickloom::system_zone();
  const CronSpec cron_spec = tickloom::parse_cron(expression).value();
  std::vector<ZonedInstant> starts;
  for (const std::int64_t t : start_instants()) {
    starts.push_back(tickloom::in_zone(zone, tickloom::WallTime{t, 250'000'000}));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const ZonedInstant& now = starts[i++ % starts.size()];
    if constexpr (kSearch == Search::Scan) {
      benchmark::DoNotOptimize(tickloom::testing::reference_next_fire(cron_spec, now, zone));
    } else {
      benchmark::DoNotOptimize(tickloom::cron_next_fire_instant(cron_spec, now, zone));
    }
  }
}

int register_all() {
  for (const char* zone : kZones) {
    for (const char* expression : kExpressions) {
      const std::string suffix = std::string(zone) + "/" + expression;
      benchmark::RegisterBenchmark(("fast/" + suffix).c_str(), next_fire<Search::Fast>, zone,
                                   expression)
          ->Unit(benchmark::kNanosecond);
      benchmark::RegisterBenchmark(("named/" + suffix).c_str(), next_fire<Search::Named>, zone,
                                   expression)
          ->Unit(benchmark::kNanosecond);
      benchmark::RegisterBenchmark(("scan/" + suffix).c_str(), next_fire<Search::Scan>, zone,
                                   expression)
          ->Unit(benchmark::kNanosecond)
          ->MinTime(0.05);
    }
  }
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
