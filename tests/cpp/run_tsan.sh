#!/usr/bin/env bash
# Builds the core and its GoogleTest suites with ThreadSanitizer in build-tsan
# and runs every suite that may exercise threads. Exits non-zero on any test
# failure and on any ThreadSanitizer report.
#
# Usage: tests/cpp/run_tsan.sh [extra gtest arguments]
# Environment: BUILD_DIR (default build-tsan), JOBS (default 2).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD_DIR:-$root/build-tsan}"
jobs="${JOBS:-2}"

# Every suite runs except these, which neither start threads nor share state
# between them (pure parsing, calendar and arithmetic; the seccomp test, a
# single-threaded child process). A new suite therefore runs under
# ThreadSanitizer unless it is added here.
single_threaded=(
  '*BackoffDelayRange' '*UuidText' JobId NewJobRecord '*JobIdWithoutRandomness'
  '*DurationFromSecsF64' '*DurationText' DurationArithmetic MonotonicArithmetic SystemClock
  '*ErrorMessage' InternalFailure OsErrorText '*TimeoutMessage'
  CivilCalendar '*LocalOffset' InZone '*ResolveLocal' '*ResolveLocalRoundTrip' '*UnixSecondsText'
  DecimalText ParseUnsignedDecimal TrimUnicodeWhitespace
  '*ParseIntervalAccepts' '*ParseIntervalRejects' IntervalText IntervalFirstDue
  '*IntervalAdvanceDue' IntervalAdvanceDueProperty ScheduleDue ScheduleText
  '*CronParse' '*CronParseRejects' '*CronFieldSet' '*CronFieldRejects' CronMatches
  '*CronNextFire' CronNextFireDue '*CronSweep' CronSyntheticZoneSweep
  '*PosixTzParse' '*PosixTzParseInvalid' '*PosixTzChanges' PosixTzOffset
  Tzif '*TzifFooter' '*TzifRefuses' TzifSystemFiles '*TzifAgainstLibc' '*ZoneName' ZoneDatabaseSystem
  LocalTime ControlsFirstDue ControlsNextDue Jitter Misfire Upcoming
)
filter="-$(printf '%s.*:' "${single_threaded[@]}")"
filter="${filter%:}"

generator=()
command -v ninja > /dev/null && generator=(-G Ninja)

cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTICKLOOM_SANITIZE=thread -DTICKLOOM_WERROR=ON \
  -DTICKLOOM_BUILD_MODULE=OFF \
  -DTICKLOOM_BUILD_TESTS=ON > /dev/null
cmake --build "$build" --target tickloom_tests -j "$jobs"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT

# halt_on_error: the first report ends the run with exitcode 66.
status=0
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$build/tickloom_tests" --gtest_filter="$filter" "$@" 2>&1 | tee "$log" || status=$?

if grep -q "WARNING: ThreadSanitizer" "$log"; then
  echo "run_tsan.sh: ThreadSanitizer reported a problem" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "run_tsan.sh: the sanitized suites failed (exit status $status)" >&2
  exit "$status"
fi
echo "run_tsan.sh: no ThreadSanitizer reports"
