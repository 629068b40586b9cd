#!/usr/bin/env python3
"""Next-fire computation: tickloom's fast search, the minute-by-minute scan
it must agree with, and croniter's get_next, on the same expressions, zones
and start instants, in one run. Prints medians and ratios. "named" is the
fast search in the zone named through `tz=` (our TZif reader), against the
local-time figure "fast" (the C library's rules).

Usage: bench/cron_bench.py [--binary build/cron_bench] [--repetitions 5]
Needs the cron_bench binary (configure with -DTICKLOOM_BUILD_BENCH=ON) and
croniter (pip install croniter).
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time
from datetime import datetime
from pathlib import Path
from zoneinfo import ZoneInfo

EXPRESSIONS = ["*/5 * * * *", "0 9 * * 1-5", "0 0 29 2 *", "0 0 31 2 *"]
ZONES = ["UTC", "America/New_York"]
# Median targets for the fast search, in nanoseconds, and the least speed-up
# over croniter.
TARGET_NS = {"*/5 * * * *": 1000, "0 9 * * 1-5": 1000, "0 0 29 2 *": 5000, "0 0 31 2 *": 20000}
MIN_SPEEDUP = 30.0
# A job in a named zone may cost at most this much more than one in local time.
MAX_NAMED_RATIO = 1.5

ROOT = Path(__file__).resolve().parent.parent


def start_instants():
    # The same starts as bench/cpp/cron_bench.cpp, 0.25 s past the second.
    return [1_704_067_200 + i * 1_000_003 * 17 % 94_608_000 + 0.25 for i in range(64)]


def find_binary(explicit):
    if explicit:
        return Path(explicit)
    for build in sorted(ROOT.glob("build*")):
        candidate = build / "cron_bench"
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    sys.exit("cron_bench not found: build with -DTICKLOOM_BUILD_BENCH=ON or pass --binary")


def native_medians(binary, repetitions):
    out = subprocess.run(
        [
            str(binary),
            "--benchmark_format=json",
            f"--benchmark_repetitions={repetitions}",
            "--benchmark_report_aggregates_only=true",
        ],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    medians = {}
    for run in json.loads(out)["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        # Names are contender/zone/expression, plus options such as /min_time:0.050.
        name = re.sub(r"/(min_time|iterations|repeats):[^/]*", "", run["run_name"])
        contender, rest = name.split("/", 1)
        zone = next(z for z in ZONES if rest.startswith(z + "/"))
        medians[(contender, zone, rest[len(zone) + 1 :])] = (
            run["real_time"] * scale[run["time_unit"]]
        )
    return medians


def croniter_median(expression, zone_name, repetitions):
    from croniter import CroniterBadDateError, croniter

    zone = ZoneInfo(zone_name)
    starts = [datetime.fromtimestamp(t, zone) for t in start_instants()]
    iterator = croniter(expression, starts[0])

    def one(start):
        iterator.set_current(start)
        try:
            iterator.get_next(datetime)
        except CroniterBadDateError:
            pass  # croniter's answer for a date no year has

    # Size a batch to about 0.1 s, then take the median of per-call times.
    t0 = time.perf_counter()
    one(starts[0])
    per_call = max(time.perf_counter() - t0, 1e-7)
    batch = max(1, int(0.1 / per_call))
    samples = []
    for _ in range(max(repetitions, 5)):
        t0 = time.perf_counter()
        for i in range(batch):
            one(starts[i % len(starts)])
        samples.append((time.perf_counter() - t0) / batch * 1e9)
    return statistics.median(samples)


def fmt(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.1f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.0f} ns"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", help="path to the cron_bench executable")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()

    medians = native_medians(find_binary(args.binary), args.repetitions)
    header = (
        f"{'zone':<17} {'expression':<13} {'fast':>10} {'named':>10} {'scan':>10} {'croniter':>10}"
        f" {'named/fast':>10} {'scan/fast':>10} {'croniter/fast':>14}  target"
    )
    print(header)
    print("-" * len(header))
    ok = True
    for zone in ZONES:
        for expression in EXPRESSIONS:
            fast = medians[("fast", zone, expression)]
            named = medians[("named", zone, expression)]
            scan = medians[("scan", zone, expression)]
            cron = croniter_median(expression, zone, args.repetitions)
            met = (
                fast <= TARGET_NS[expression]
                and cron / fast >= MIN_SPEEDUP
                and named / fast <= MAX_NAMED_RATIO
            )
            ok &= met
            print(
                f"{zone:<17} {expression:<13} {fmt(fast):>10} {fmt(named):>10} {fmt(scan):>10}"
                f" {fmt(cron):>10} {named / fast:>9.2f}x {scan / fast:>9.0f}x"
                f" {cron / fast:>13.0f}x  {'met' if met else 'MISSED'}"
            )
    print(
        f"\ntargets: median <= 1 µs (first two), <= 5 µs (29 Feb), <= 20 µs (31 Feb); "
        f">= {MIN_SPEEDUP:.0f}x croniter; named zone <= {MAX_NAMED_RATIO}x local time"
    )
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
