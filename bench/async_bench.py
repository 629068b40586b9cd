"""Lateness of `async def` jobs on the application's event loop, against the loop's own floor.

Run alone:  python bench/async_bench.py [--quick] [--json out.json]

One asyncio loop runs, at the same time:
- tickloom: JOBS `async def` jobs on Scheduler(loop=...), each every 1 s on a grid anchored with
  `start=` and staggered evenly over the second; a job's lateness is the time from its due instant
  to its coroutine's first line, on the wall clock the grid is anchored on;
- the floor: as many loop.call_at() callbacks at the same offsets in the second, re-armed each
  second; a callback's lateness is loop.time() at its start minus the time it asked for.

Both share the loop, the interpreter and the machine, so the floor is what the loop itself allows
any scheduler that hands it work. Each round is a fresh interpreter; the figure is the median of
the rounds' percentiles, with their least and greatest.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from benchutil import Figure, percentile, print_figures, rounds_wanted, write_json  # noqa: E402

TITLE = "Async jobs (lateness on the event loop)"
FLOOR = "floor: loop.call_at() on the same loop"
JOBS = 100


async def one_round(seconds: float) -> dict[str, list[float]]:
    import tickloom

    loop = asyncio.get_running_loop()
    scheduler = tickloom.Scheduler(max_workers=4, loop=loop)
    ours: list[float] = []
    floor: list[float] = []
    first = int(time.time()) + 2  # a whole second ahead, leaving time to register
    until = first + seconds

    def make_job(offset: float):
        async def job() -> None:
            now = time.time()
            due = offset + round(now - offset)
            if first <= due < until:
                ours.append(now - due)

        return job

    for k in range(JOBS):
        offset = first + k / JOBS
        scheduler.every("1s", make_job(offset), start=datetime.fromtimestamp(offset, timezone.utc))

    # The floor's grid: the same offsets in the loop's own clock.
    base = loop.time() + (first - time.time())

    def arm(at: float) -> None:
        def fire() -> None:
            floor.append(loop.time() - at)
            if at + 1 < base + seconds:
                arm(at + 1)

        loop.call_at(at, fire)

    for k in range(JOBS):
        arm(base + k / JOBS)
    scheduler.start_background()
    await asyncio.sleep(until - time.time() + 0.5)
    await asyncio.to_thread(scheduler.shutdown)
    return {"tickloom": ours, "floor": floor}


def child(seconds: float) -> None:
    print(json.dumps(asyncio.run(one_round(seconds))))


def measure(quick: bool) -> list[Figure]:
    rounds = 1 if quick else rounds_wanted()
    seconds = 3.0 if quick else 10.0
    samples: dict[str, dict[str, list[float]]] = {"p50": {}, "p99": {}}
    for _ in range(rounds):
        out = subprocess.run(
            [sys.executable, __file__, "--child", str(seconds)],
            capture_output=True,
            text=True,
            check=True,
        )
        lateness = json.loads(out.stdout)
        for who, values in lateness.items():
            values.sort()
            for p in ("p50", "p99"):
                q = 50 if p == "p50" else 99
                samples[p].setdefault(who, []).append(percentile(values, q))
    figures = []
    for p, target in (("p50", ""), ("p99", "≤ 2× the floor")):
        floor = samples[p]["floor"]
        figures.append(
            Figure.from_rounds(
                f"async_lateness_{p}",
                f"Async job lateness {p} ({JOBS} jobs every 1 s, staggered)",
                "s",
                samples[p]["tickloom"],
                target,
                2 * sorted(floor)[len(floor) // 2] if target else None,
                peers={FLOOR: floor},
                note="lateness from the due instant to the coroutine's first line",
            )
        )
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one short round")
    parser.add_argument("--json", metavar="PATH", help="also write the figures as JSON")
    parser.add_argument("--child", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child)
        return
    figures = measure(args.quick)
    print_figures(TITLE, figures)
    if args.json:
        write_json(args.json, figures)


if __name__ == "__main__":
    main()
