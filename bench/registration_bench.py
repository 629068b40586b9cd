"""Cost of registering, removing and listing jobs: tickloom against APScheduler 3.x and schedule.

Run alone:  python bench/registration_bench.py [--quick] [--json out.json]

Every per-call figure is the median over several fresh schedulers of one timed batch (garbage
collector off, as timeit does). Memory per job is the RSS growth over 100,000 interval jobs,
measured in a fresh interpreter per library so that one library's heap does not hide another's.
"""

from __future__ import annotations

import argparse
import gc
import json
import logging
import os
import subprocess
import sys
from collections.abc import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from benchutil import (  # noqa: E402
    Figure,
    alternate,
    per_call_seconds,
    print_figures,
    rounds_wanted,
    rss_bytes,
    write_json,
)

CRON_TEXT = "*/5 * * * *"
APS_BEFORE = "APScheduler add_job, before start()"
APS_AFTER = "APScheduler add_job, after start()"
SCHEDULE = "schedule every().seconds.do()"


def noop() -> None:
    pass


def aps_scheduler():
    from apscheduler.executors.pool import ThreadPoolExecutor
    from apscheduler.schedulers.background import BackgroundScheduler

    logging.getLogger("apscheduler").setLevel(logging.ERROR)
    return BackgroundScheduler(executors={"default": ThreadPoolExecutor(4)}, timezone="UTC")


Setup = Callable[[], Callable[[], int]]


def timed(setup: Setup, repeats: int) -> float:
    """Per-call microseconds; the setups register teardowns in `_teardowns` when they need one."""
    try:
        return per_call_seconds(setup, repeats) * 1e6
    finally:
        while _teardowns:
            _teardowns.pop()()


_teardowns: list[Callable[[], None]] = []


# --- tickloom -----------------------------------------------------------------------------------


def tickloom_every(count: int) -> Setup:
    import tickloom

    def setup():
        every = tickloom.Scheduler().every

        def body():
            for _ in range(count):
                every("1h", noop)
            return count

        return body

    return setup


def tickloom_cron(count: int) -> Setup:
    import tickloom

    def setup():
        cron = tickloom.Scheduler().cron

        def body():
            for _ in range(count):
                cron(CRON_TEXT, noop)
            return count

        return body

    return setup


def tickloom_remove(count: int) -> Setup:
    import tickloom

    def setup():
        scheduler = tickloom.Scheduler()
        ids = [scheduler.every("1h", noop) for _ in range(count)]
        remove = scheduler.remove_job

        def body():
            for job_id in ids:
                remove(job_id)
            return count

        return body

    return setup


def tickloom_list(count: int) -> Setup:
    import tickloom

    def setup():
        scheduler = tickloom.Scheduler()
        for _ in range(count):
            scheduler.every("1h", noop)
        kept: list = []

        def body():
            # Kept past the timed span: the figure is the call, not freeing its result.
            kept.append(scheduler.list_jobs())
            return 1

        return body

    return setup


# --- APScheduler 3.x ----------------------------------------------------------------------------


def aps_add(count: int, started: bool, cron: bool = False) -> Setup:
    from apscheduler.triggers.cron import CronTrigger

    def setup():
        scheduler = aps_scheduler()
        if started:
            scheduler.start()
            _teardowns.append(lambda: scheduler.shutdown(wait=False))
        add = scheduler.add_job

        def body():
            if cron:
                for _ in range(count):
                    add(noop, CronTrigger.from_crontab(CRON_TEXT, timezone="UTC"))
            else:
                for _ in range(count):
                    add(noop, "interval", seconds=3600)
            return count

        return body

    return setup


def aps_remove(table: int, count: int) -> Setup:
    def setup():
        scheduler = aps_scheduler()
        ids = [scheduler.add_job(noop, "interval", seconds=3600).id for _ in range(table)]
        scheduler.start()
        _teardowns.append(lambda: scheduler.shutdown(wait=False))
        remove = scheduler.remove_job

        def body():
            for job_id in ids[:count]:
                remove(job_id)
            return count

        return body

    return setup


def aps_list(count: int) -> Setup:
    def setup():
        scheduler = aps_scheduler()
        for _ in range(count):
            scheduler.add_job(noop, "interval", seconds=3600)
        scheduler.start()
        _teardowns.append(lambda: scheduler.shutdown(wait=False))

        def body():
            scheduler.get_jobs()
            return 1

        return body

    return setup


# --- schedule -----------------------------------------------------------------------------------


def schedule_add(count: int) -> Setup:
    import schedule

    def setup():
        every = schedule.Scheduler().every

        def body():
            for _ in range(count):
                every(3600).seconds.do(noop)
            return count

        return body

    return setup


def schedule_remove(count: int) -> Setup:
    import schedule

    def setup():
        scheduler = schedule.Scheduler()
        jobs = [scheduler.every(3600).seconds.do(noop) for _ in range(count)]
        cancel = scheduler.cancel_job

        def body():
            for job in jobs:
                cancel(job)
            return count

        return body

    return setup


def schedule_list(count: int) -> Setup:
    import schedule

    def setup():
        scheduler = schedule.Scheduler()
        for _ in range(count):
            scheduler.every(3600).seconds.do(noop)

        def body():
            scheduler.get_jobs()
            return 1

        return body

    return setup


# --- memory, one fresh interpreter per library --------------------------------------------------


def rss_child(library: str, count: int) -> None:
    """Prints the RSS growth per job when `count` interval jobs are registered in this process."""
    if library == "tickloom":
        import tickloom

        scheduler = tickloom.Scheduler()

        def register():
            for _ in range(count):
                scheduler.every("1h", noop)

    elif library == "apscheduler":
        scheduler = aps_scheduler()

        def register():
            for _ in range(count):
                scheduler.add_job(noop, "interval", seconds=3600)
            # start() moves the pending jobs into the job store, where a running scheduler
            # keeps them; paused so that nothing runs while we measure.
            scheduler.start(paused=True)

    elif library == "schedule":
        import schedule

        scheduler = schedule.Scheduler()

        def register():
            for _ in range(count):
                scheduler.every(3600).seconds.do(noop)

    else:
        raise SystemExit(f"unknown library {library!r}")
    gc.collect()
    before = rss_bytes()
    register()
    gc.collect()
    after = rss_bytes()
    print(json.dumps({"bytes_per_job": (after - before) / count}))
    if library == "apscheduler":
        scheduler.shutdown(wait=False)


def rss_per_job_kb(library: str, count: int) -> float:
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--rss-child", library, "--count", str(count)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])["bytes_per_job"] / 1024.0


# --- the report ---------------------------------------------------------------------------------


def measure(quick: bool) -> list[Figure]:
    n = 2_000 if quick else 10_000  # calls per timed batch
    n_started = 300 if quick else 1_000  # APScheduler after start() is slow; fewer calls
    repeats = 3 if quick else 5
    memory_jobs = 20_000 if quick else 100_000
    rounds = rounds_wanted()

    # Per contender, what one round measures; each value is the median of `repeats` batches.
    plan: dict[str, list[tuple[str, Callable[[], float]]]] = {
        "tickloom": [
            ("every", lambda: timed(tickloom_every(n), repeats)),
            ("cron", lambda: timed(tickloom_cron(n), repeats)),
            ("remove", lambda: timed(tickloom_remove(n), repeats)),
            ("list", lambda: timed(tickloom_list(10_000), repeats) / 1000),
        ],
        "apscheduler": [
            ("aps_before", lambda: timed(aps_add(n, started=False), repeats)),
            ("aps_after", lambda: timed(aps_add(n_started, started=True), repeats)),
            ("aps_cron_before", lambda: timed(aps_add(n, started=False, cron=True), repeats)),
            (
                "aps_cron_after",
                lambda: timed(aps_add(n_started, started=True, cron=True), repeats),
            ),
            ("aps_remove", lambda: timed(aps_remove(10_000, n_started), repeats)),
            ("aps_list", lambda: timed(aps_list(10_000), repeats) / 1000),
        ],
        "schedule": [
            ("sched_add", lambda: timed(schedule_add(n), repeats)),
            ("sched_remove", lambda: timed(schedule_remove(n), repeats)),
            ("sched_list", lambda: timed(schedule_list(10_000), repeats) / 1000),
        ],
    }
    res: dict[str, list[float]] = {}
    for r in range(rounds):
        for lib in alternate(tuple(plan), r):
            for key, measure_once in plan[lib]:
                res.setdefault(key, []).append(measure_once())
            res.setdefault(f"mem_{lib}", []).append(rss_per_job_kb(lib, memory_jobs))

    return [
        Figure.from_rounds(
            "every_call",
            "every() per call",
            "µs",
            res["every"],
            "≤ 1.5 µs",
            1.5,
            peers={
                APS_BEFORE: res["aps_before"],
                APS_AFTER: res["aps_after"],
                SCHEDULE: res["sched_add"],
            },
            note=f"median of {repeats} batches of {n} calls into a fresh scheduler, per round",
        ),
        Figure.from_rounds(
            "cron_call",
            "cron() per call",
            "µs",
            res["cron"],
            "≤ 3 µs",
            3.0,
            peers={
                "APScheduler add_job(CronTrigger.from_crontab()), before start()": res[
                    "aps_cron_before"
                ],
                "APScheduler add_job(CronTrigger.from_crontab()), after start()": res[
                    "aps_cron_after"
                ],
            },
            note=f"expression {CRON_TEXT!r}",
        ),
        Figure.from_rounds(
            "remove_call",
            "remove_job() per call",
            "µs",
            res["remove"],
            "≤ 1 µs",
            1.0,
            peers={
                "APScheduler remove_job, started, 10,000 jobs": res["aps_remove"],
                "schedule cancel_job": res["sched_remove"],
            },
            note=f"removing every job of a {n}-job table",
        ),
        Figure.from_rounds(
            "list_10k",
            "list_jobs() for 10,000 jobs",
            "ms",
            res["list"],
            "≤ 10 ms",
            10.0,
            peers={
                "APScheduler get_jobs()": res["aps_list"],
                "schedule get_jobs()": res["sched_list"],
            },
            note="the peers return their job objects; tickloom builds 16-key dicts",
        ),
        Figure.from_rounds(
            "rss_per_job",
            f"Memory: RSS growth per interval job ({memory_jobs:,} jobs)",
            "KB",
            res["mem_tickloom"],
            "≤ 0.6 KB",
            0.6,
            peers={
                "APScheduler (started, paused)": res["mem_apscheduler"],
                "schedule": res["mem_schedule"],
            },
            note="fresh interpreter per library and round; KB = 1024 bytes",
        ),
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller batches, for a smoke run")
    parser.add_argument("--json", metavar="PATH", help="also write the figures as JSON")
    parser.add_argument("--rss-child", metavar="LIBRARY", help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, default=100_000, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rss_child:
        rss_child(args.rss_child, args.count)
        return
    figures = measure(args.quick)
    print_figures("Registration, removal, listing, memory", figures)
    if args.json:
        write_json(args.json, figures)


if __name__ == "__main__":
    main()
