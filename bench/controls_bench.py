"""Cost of the scheduling controls, and how soon run_job() starts a run, against APScheduler.

Run alone:  python bench/controls_bench.py [--quick] [--json out.json] [--report]

- pause_job(), resume_job() and run_job() per call, each over every job of a 10,000-job table
  (run_job() once with no loop running, where the request only waits, and once with a loop
  running, which each call wakes); APScheduler's pause_job(), resume_job() and
  modify_job(next_run_time=now) on a started BackgroundScheduler of as many jobs.
- run_job() lateness: from the call to the callable's first line, with the loop running and the
  caller then waiting (so the interpreter lock is free); the loop is asleep at each call.
  APScheduler's "run now" (modify_job(next_run_time=now)) is measured the same way.

`--report` also writes the section "Scheduling controls" of bench/REPORT.md, in the form
bench/run_all.py gives every section, so that these figures can be refreshed without the whole
`make bench`.
"""

from __future__ import annotations

import argparse
import datetime
import logging
import os
import random
import sys
import threading
import time
from collections.abc import Callable

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from benchutil import (  # noqa: E402
    Figure,
    alternate,
    per_call_seconds,
    percentile,
    print_figures,
    rounds_wanted,
    write_json,
)

TITLE = "Scheduling controls"
APS = "APScheduler 3.x BackgroundScheduler, started"


def noop() -> None:
    pass


def aps_scheduler():
    from apscheduler.executors.pool import ThreadPoolExecutor
    from apscheduler.schedulers.background import BackgroundScheduler

    logging.getLogger("apscheduler").setLevel(logging.ERROR)
    return BackgroundScheduler(executors={"default": ThreadPoolExecutor(4)}, timezone="UTC")


def load_average() -> str:
    return " / ".join(f"{x:.2f}" for x in os.getloadavg())


def now_utc() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


Setup = Callable[[], Callable[[], int]]
_teardowns: list[Callable[[], None]] = []


def timed(setup: Setup, repeats: int) -> float:
    """Per-call microseconds, median of `repeats` fresh setups."""
    try:
        return per_call_seconds(setup, repeats) * 1e6
    finally:
        while _teardowns:
            _teardowns.pop()()


# --- per call ------------------------------------------------------------------------------------


def tickloom_control(method: str, count: int, paused: bool = False, loop: bool = False) -> Setup:
    import tickloom

    def setup():
        scheduler = tickloom.Scheduler()
        ids = [scheduler.every("1h", noop, max_instances=2) for _ in range(count)]
        if paused:
            for job_id in ids:
                scheduler.pause_job(job_id)
        if loop:
            scheduler.start_background()
            _teardowns.append(scheduler.shutdown)
        call = getattr(scheduler, method)

        def body():
            for job_id in ids:
                call(job_id)
            return count

        return body

    return setup


def aps_control(method: str, count: int, paused: bool = False) -> Setup:
    def setup():
        scheduler = aps_scheduler()
        ids = [scheduler.add_job(noop, "interval", seconds=3600).id for _ in range(count)]
        scheduler.start()
        # Waiting, so that no run the calls asked for is still going (and taking the
        # interpreter lock) when the next figure is measured.
        _teardowns.append(lambda: scheduler.shutdown(wait=True))
        if paused:
            for job_id in ids:
                scheduler.pause_job(job_id)
        if method == "run_now":

            def call(job_id: str) -> None:
                scheduler.modify_job(job_id, next_run_time=now_utc())

        else:
            call = getattr(scheduler, method)

        def body():
            for job_id in ids:
                call(job_id)
            return count

        return body

    return setup


# --- run_job() lateness --------------------------------------------------------------------------


def lateness_ms(library: str, samples: int) -> list[float]:
    """Milliseconds from the call asking for a run to the callable's first line, per sample."""
    started = threading.Event()
    began = [0.0]

    def job() -> None:
        began[0] = time.perf_counter()
        started.set()

    if library == "floor":
        # The same hand-over from one Python thread to another that nothing but an Event
        # stands between: what the machine and the interpreter allow any scheduler.
        go = threading.Event()
        quit_ = [False]

        def waiter() -> None:
            while True:
                go.wait()
                go.clear()
                if quit_[0]:
                    return
                job()

        thread = threading.Thread(target=waiter, daemon=True)
        thread.start()
        job_id = ""

        def run_now(job_id: str) -> None:
            go.set()

        def stop() -> None:
            quit_[0] = True
            go.set()
            thread.join()

    elif library == "tickloom":
        import tickloom

        scheduler = tickloom.Scheduler()
        job_id = scheduler.every("1h", job, max_instances=samples + 1)
        scheduler.start_background()
        run_now = scheduler.run_job
        stop = scheduler.shutdown
    else:
        scheduler = aps_scheduler()
        job_id = scheduler.add_job(job, "interval", seconds=3600, max_instances=samples + 1).id
        scheduler.start()

        def run_now(job_id: str) -> None:
            scheduler.modify_job(job_id, next_run_time=now_utc())

        def stop() -> None:
            scheduler.shutdown(wait=True)

    late = []
    try:
        for _ in range(samples):
            # Long enough for the loop to have gone back to sleep, and at random so that the
            # calls do not fall into step with anything periodic.
            time.sleep(random.uniform(0.002, 0.006))
            started.clear()
            called = time.perf_counter()
            run_now(job_id)
            if not started.wait(10):
                raise RuntimeError(f"{library}: the requested run did not start within 10 s")
            late.append((began[0] - called) * 1e3)
    finally:
        stop()
    return late


# --- the report ----------------------------------------------------------------------------------


def measure(quick: bool) -> list[Figure]:
    n = 2_000 if quick else 10_000
    n_aps = 300 if quick else 1_000  # APScheduler on a started scheduler is slow
    repeats = 3 if quick else 5
    samples = 100 if quick else 400
    rounds = rounds_wanted()

    plan: dict[str, list[tuple[str, Callable[[], float | list[float]]]]] = {
        "tickloom": [
            ("pause", lambda: timed(tickloom_control("pause_job", n), repeats)),
            ("resume", lambda: timed(tickloom_control("resume_job", n, paused=True), repeats)),
            ("run", lambda: timed(tickloom_control("run_job", n), repeats)),
            ("run_loop", lambda: timed(tickloom_control("run_job", n, loop=True), repeats)),
            ("late", lambda: lateness_ms("tickloom", samples)),
        ],
        "apscheduler": [
            ("aps_pause", lambda: timed(aps_control("pause_job", n_aps), repeats)),
            ("aps_resume", lambda: timed(aps_control("resume_job", n_aps, paused=True), repeats)),
            ("aps_run", lambda: timed(aps_control("run_now", n_aps), repeats)),
            ("aps_late", lambda: lateness_ms("apscheduler", samples // 4)),
        ],
        "floor": [("floor_late", lambda: lateness_ms("floor", samples))],
    }
    res: dict[str, list] = {}
    for r in range(rounds):
        for lib in alternate(tuple(plan), r):
            for key, measure_once in plan[lib]:
                res.setdefault(key, []).append(measure_once())

    def p(key: str, q: float) -> list[float]:
        return [percentile(samples, q) for samples in res[key]]

    def median_p50(key: str) -> float:
        return sorted(p(key, 50))[len(res[key]) // 2]

    p50, aps_p50, floor_p50 = (median_p50(k) for k in ("late", "aps_late", "floor_late"))
    return [
        Figure.from_rounds(
            "pause_call",
            "pause_job() per call",
            "µs",
            res["pause"],
            "≤ 2 µs",
            2.0,
            peers={f"{APS}, pause_job()": res["aps_pause"]},
            note=f"pausing every job of a {n:,}-job table, median of {repeats} tables per round; "
            f"APScheduler: {n_aps:,} jobs",
        ),
        Figure.from_rounds(
            "resume_call",
            "resume_job() per call",
            "µs",
            res["resume"],
            "≤ 2 µs",
            2.0,
            peers={f"{APS}, resume_job()": res["aps_resume"]},
            note=f"resuming every job of a {n:,}-job table of paused jobs",
        ),
        Figure.from_rounds(
            "run_call",
            "run_job() per call, no loop running",
            "µs",
            res["run"],
            "≤ 2 µs",
            2.0,
            peers={f"{APS}, modify_job(next_run_time=now)": res["aps_run"]},
            note=f"one request for every job of a {n:,}-job table; the requests wait for a loop",
        ),
        Figure.from_rounds(
            "run_call_loop",
            "run_job() per call, loop running",
            "µs",
            res["run_loop"],
            "≤ 2 µs",
            2.0,
            note="as above with start_background(): each call may wake the loop, which admits "
            "the firings and runs them on its 4 workers while the calls go on",
        ),
        Figure.from_rounds(
            "run_late_p99",
            "run_job() lateness p99, call to callable start, loop running",
            "ms",
            p("late", 99),
            "≤ 1 ms",
            1.0,
            peers={
                f"{APS}, modify_job(next_run_time=now)": p("aps_late", 99),
                "floor: a Python thread woken through a threading.Event": p("floor_late", 99),
            },
            note=f"{samples} calls per round, each 2-6 ms after the last run, the caller then "
            f"waiting on an Event; p50 {p50:.3f} ms (APScheduler {aps_p50:.2f} ms, "
            f"{samples // 4} calls per round; floor {floor_p50:.3f} ms)",
        ),
    ]


def write_report(path: str, figures: list[Figure], loads: tuple[str, str]) -> None:
    """Puts the section into REPORT.md in place of an older one, else before the Cron section.

    Measured apart from the rest of the report, the section says when and under what load.
    """
    from run_all import table

    when = datetime.datetime.now(datetime.timezone.utc)
    measured = (
        f"Measured {when:%Y-%m-%d %H:%M} UTC on its own, with `python bench/controls_bench.py "
        f"--report`; load average (1/5/15 min) at start: {loads[0]}; at end: {loads[1]}."
    )
    section = "\n".join([f"## {TITLE}", "", measured, "", *table(figures), ""]) + "\n"
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.find(f"## {TITLE}")
    if start == -1:
        start = end = text.find("## Cron")
        if start == -1:
            start = end = len(text)
    else:
        end = text.find("\n## ", start + 1)
        end = len(text) if end == -1 else end + 1
    text = text[:start] + section + text[end:]
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller batches, for a smoke run")
    parser.add_argument("--json", metavar="PATH", help="also write the figures as JSON")
    parser.add_argument(
        "--report", action="store_true", help=f"write the {TITLE!r} section of bench/REPORT.md"
    )
    args = parser.parse_args()
    loads_start = load_average()
    figures = measure(args.quick)
    print_figures(TITLE, figures)
    if args.json:
        write_json(args.json, figures)
    if args.report:
        write_report(os.path.join(HERE, "REPORT.md"), figures, (loads_start, load_average()))


if __name__ == "__main__":
    main()
