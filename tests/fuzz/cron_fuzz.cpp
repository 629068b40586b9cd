// Fuzzes the cron parser and the next-fire search.
//
// Every input is parsed; a parsed expression must display as its trimmed
// text and parse again to the same sets. The search then runs in a fixed or
// synthetic daylight-saving zone (offsets with seconds, changes of up to 26
// hours, changes three days apart or more) from a start near a change, and
// must agree with the minute-by-minute scan over its first 20,000
// candidates.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "cron/cron.hpp"
#include "cron_reference.hpp"
#include "test_support.hpp"

namespace {

using tickloom::CronSpec;
using tickloom::ZonedInstant;
using tickloom::ZoneRules;
using tickloom::testing::FixedZone;

constexpr std::int64_t kBoundedCandidates = 20'000;
constexpr std::int64_t kMinGap = 72 * 3600;

[[noreturn]] void fail(const char* what, const std::string& text, std::int64_t now) {
  std::fprintf(stderr, "cron_fuzz: %s for '%s' from %lld\n", what, text.c_str(),
               static_cast<long long>(now));
  std::abort();
}

void check_search(const CronSpec& cron_spec, const ZoneRules& zone, std::int64_t now_secs,
                  std::uint32_t nanos) {
  const ZonedInstant now = tickloom::in_zone(zone, tickloom::WallTime{now_secs, nanos});
  const auto fast = tickloom::cron_next_fire_instant(cron_spec, now, zone);
  const auto scan =
      tickloom::testing::reference_next_fire(cron_spec, now, zone, kBoundedCandidates);
  if (scan) {
    if (fast != scan) fail("fast search differs from the scan", cron_spec.expression, now_secs);
  } else if (fast &&
             *fast < tickloom::testing::reference_start(now, zone) + 60 * kBoundedCandidates) {
    fail("fast search found a fire the scan missed", cron_spec.expression, now_secs);
  }
  if (fast) {
    if (*fast <= now_secs) fail("fire not after now", cron_spec.expression, now_secs);
    if (!tickloom::testing::reference_matches(cron_spec, *fast + zone.offset_at(*fast))) {
      fail("fire does not match", cron_spec.expression, now_secs);
    }
  }
  const auto due = tickloom::cron_next_fire(cron_spec, tickloom::MonotonicTime{1, 0}, now, zone);
  if (due.next_run_at.has_value() != fast.has_value()) {
    fail("next_run_at disagrees with the search", cron_spec.expression, now_secs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRandomLengthString(64);

  auto parsed = tickloom::parse_cron(text);
  if (!parsed.ok()) {
    if (parsed.error().kind != tickloom::ErrorKind::InvalidCron || parsed.error().payload != text) {
      fail("wrong error", text, 0);
    }
    return 0;
  }
  const CronSpec& cron_spec = parsed.value();
  if (cron_spec.expression != tickloom::trim_unicode_whitespace(text)) fail("bad display", text, 0);
  auto again = tickloom::parse_cron(cron_spec.expression);
  if (!again.ok() || !(again.value() == cron_spec)) fail("display does not parse back", text, 0);

  const std::int64_t now_hint =
      input.ConsumeIntegralInRange<std::int64_t>(-10'000'000'000, 10'000'000'000);
  const auto nanos = input.ConsumeIntegralInRange<std::uint32_t>(0, 999'999'999);
  if (input.ConsumeBool()) {
    const FixedZone zone(input.ConsumeIntegralInRange<std::int32_t>(-16 * 3600, 16 * 3600));
    check_search(cron_spec, zone, now_hint, nanos);
    return 0;
  }
  const auto standard = input.ConsumeIntegralInRange<std::int32_t>(-16 * 3600, 16 * 3600);
  const auto delta = input.ConsumeIntegralInRange<std::int32_t>(-26 * 3600, 26 * 3600);
  const auto period = input.ConsumeIntegralInRange<std::int64_t>(2 * kMinGap, 800 * 86'400);
  const auto on = input.ConsumeIntegralInRange<std::int64_t>(kMinGap, period - kMinGap);
  const tickloom::testing::PeriodicZone zone(standard, delta, period, on, now_hint);
  // Start near one of the zone's changes (at now_hint and now_hint + on).
  const auto near = input.ConsumeIntegralInRange<std::int64_t>(-2 * 86'400, 2 * 86'400);
  check_search(cron_spec, zone, now_hint + (input.ConsumeBool() ? on : 0) + near, nanos);
  return 0;
}
