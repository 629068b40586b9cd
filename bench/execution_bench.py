"""Timeliness and cost of running jobs: tickloom against APScheduler 3.x's BackgroundScheduler.

Run alone:  python bench/execution_bench.py [--quick] [--json out.json]

Both schedulers run 4 workers (APScheduler: a ThreadPoolExecutor of 4). Each case runs in a fresh
interpreter so that no case inherits another's threads or heap.

Due times. A tickloom interval job first comes due one interval after registration, on the
monotonic clock that time.monotonic() reads, then every whole interval after that. The benchmark
reads time.monotonic() just before each every() call, so the registration instant it assumes is a
little early and the lateness it reports a little high (by the cost of one call, about 1 µs).
APScheduler jobs get an explicit start_date, so their due times are known exactly; they are timed
with time.time(), the wall clock APScheduler schedules on.

Cases:
- staggered: 200 one-second jobs whose due times are spread evenly over the second;
- instant: the same 200 jobs due together (tickloom: registered back to back, so their due times
  lie within the time 200 every() calls take, which the output reports as the spread);
- throughput: many no-op one-second jobs, completed runs counted over a window, with process CPU;
- idle: hour-long jobs, nothing due, process CPU over a window;
- drift: one 1 s job for 60 runs; whether the late runs start later after their ticks than the
  early ones (and whether any tick is lost).
"""

from __future__ import annotations

import argparse
import itertools
import json
import logging
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor as Pool
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from benchutil import Figure, percentile, print_figures, wait_for, write_json  # noqa: E402

WORKERS = 4
LIBRARIES = ("tickloom", "apscheduler")
APS = "APScheduler BackgroundScheduler"
FLOOR = "machine floor"


# --- the two schedulers behind one small interface ----------------------------------------------


class Tickloom:
    clock = staticmethod(time.monotonic)

    def __init__(self) -> None:
        import tickloom

        self.scheduler = tickloom.Scheduler(max_workers=WORKERS)

    def start(self) -> None:
        self.scheduler.start_background()

    def add(self, seconds: int, fn, due: float | None = None) -> float:
        """Registers `fn` every `seconds`; returns its first due time on `clock`."""
        assert due is None, "tickloom jobs are due one interval after registration"
        registered = time.monotonic()
        self.scheduler.every(f"{seconds}s", fn)
        return registered + seconds

    def stop(self) -> None:
        self.scheduler.shutdown()


class Aps:
    clock = staticmethod(time.time)

    def __init__(self) -> None:
        from apscheduler.executors.pool import ThreadPoolExecutor
        from apscheduler.schedulers.background import BackgroundScheduler

        logging.getLogger("apscheduler").setLevel(logging.ERROR)
        self.scheduler = BackgroundScheduler(
            executors={"default": ThreadPoolExecutor(WORKERS)}, timezone=timezone.utc
        )

    def start(self) -> None:
        self.scheduler.start()

    def add(self, seconds: int, fn, due: float | None = None) -> float:
        from apscheduler.triggers.interval import IntervalTrigger

        if due is None:
            due = time.time() + seconds
        start = datetime.fromtimestamp(due, tz=timezone.utc)
        self.scheduler.add_job(
            fn, IntervalTrigger(seconds=seconds, start_date=start, timezone=timezone.utc)
        )
        return start.timestamp()

    def stop(self) -> None:
        self.scheduler.shutdown(wait=True)


def make(library: str):
    return Tickloom() if library == "tickloom" else Aps()


def noop() -> None:
    pass


# --- cases (each runs in its own interpreter) ---------------------------------------------------


def recorder(clock, starts: list[float]):
    append = starts.append

    def job() -> None:
        append(clock())

    return job


def lateness_of(first_due: list[float], starts: list[list[float]]) -> list[float]:
    """Lateness of every recorded start against the 1 s tick it belongs to (ticks are whole
    seconds after the first due time; a start is far less than half a second late)."""
    out = []
    for due, runs in zip(first_due, starts, strict=True):
        for start in runs:
            tick = round(start - due)
            out.append(start - (due + tick))
    return out


def case_staggered(library: str, jobs: int, seconds: float) -> dict:
    lib = make(library)
    starts: list[list[float]] = [[] for _ in range(jobs)]
    first_due = []
    lib.start()
    begin = lib.clock()
    for i in range(jobs):
        # Spread the registrations (hence the due times) evenly over one second.
        pause = begin + i / jobs - lib.clock()
        if pause > 0:
            time.sleep(pause)
        first_due.append(lib.add(1, recorder(lib.clock, starts[i])))
    time.sleep(max(0.0, first_due[-1] + seconds - lib.clock()))
    lib.stop()
    return {"lateness": lateness_of(first_due, starts)}


def case_instant(library: str, jobs: int, rounds: int) -> dict:
    lib = make(library)
    starts: list[list[float]] = [[] for _ in range(jobs)]
    lib.start()
    due = lib.clock() + 1.0 if library == "apscheduler" else None
    first_due = [lib.add(1, recorder(lib.clock, starts[i]), due) for i in range(jobs)]
    wait_for(lambda: all(len(s) >= rounds for s in starts), timeout=rounds + 10.0)
    lib.stop()
    starts = [s[:rounds] for s in starts]
    # Also measured from the group's earliest due time, which charges tickloom's registration
    # spread to its lateness: an upper bound for jobs due at exactly one instant.
    earliest = min(first_due)
    from_group = lateness_of([earliest] * jobs, starts)
    return {
        "lateness": lateness_of(first_due, starts),
        "from_group": from_group,
        "spread": max(first_due) - earliest,
    }


def case_throughput(library: str, jobs: int, warmup: float, window: float) -> dict:
    lib = make(library)
    counter = itertools.count()
    tick = counter.__next__

    def job() -> None:
        tick()

    for _ in range(jobs):
        lib.add(1, job)
    lib.start()
    time.sleep(warmup)
    runs0, cpu0, wall0 = next(counter), time.process_time(), time.monotonic()
    time.sleep(window)
    runs1, cpu1, wall1 = next(counter), time.process_time(), time.monotonic()
    lib.stop()
    runs = runs1 - runs0 - 1  # minus our own read
    return {
        "runs_per_second": runs / (wall1 - wall0),
        "cpu_per_run": (cpu1 - cpu0) / runs if runs else None,
        "demand": jobs,
    }


def case_idle(library: str, jobs: int, window: float) -> dict:
    lib = make(library)
    for _ in range(jobs):
        lib.add(3600, noop)
    lib.start()
    time.sleep(1.0)  # let start-up work (APScheduler moves pending jobs) finish
    cpu0, wall0 = time.process_time(), time.monotonic()
    time.sleep(window)
    cpu1, wall1 = time.process_time(), time.monotonic()
    lib.stop()
    return {"cpu": cpu1 - cpu0, "wall": wall1 - wall0}


def case_drift(library: str, runs: int) -> dict:
    lib = make(library)
    starts: list[float] = []
    lib.start()
    due = lib.add(1, recorder(lib.clock, starts))
    wait_for(lambda: len(starts) >= runs, timeout=runs + 10.0, poll=0.1)
    lib.stop()
    starts = starts[:runs]
    ticks = [round(s - due) for s in starts]
    late = [s - (due + k) for s, k in zip(starts, ticks, strict=True)]
    # Median lateness of the last few runs against the first few: a schedule that re-anchors on
    # each run's start creeps by its lateness every run; a fixed-rate one stays put. Medians keep
    # one run delayed by the machine from passing for drift.
    window = max(3, runs // 6)
    return {
        "drift": statistics.median(late[-window:]) - statistics.median(late[:window]),
        "window": window,
        "first_late": late[0],
        "last_late": late[-1],
        "max_late": max(late),
        "skipped_ticks": ticks[-1] - ticks[0] - (len(ticks) - 1),
        "runs": len(starts),
    }


def case_floor(library: str, jobs: int, seconds: float) -> dict:
    """What the machine itself allows: one Python thread sleeping to the staggered due times of
    the staggered case with time.sleep(). Lateness here is the operating system's and the other
    processes' share, which no scheduler in this process can beat."""
    del library
    late = []
    begin = time.monotonic() + 0.1
    for tick in range(int(seconds)):
        for i in range(jobs):
            due = begin + tick + i / jobs
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            late.append(time.monotonic() - due)
    return {"lateness": late}


CASES = {
    "floor": case_floor,
    "staggered": case_staggered,
    "instant": case_instant,
    "throughput": case_throughput,
    "idle": case_idle,
    "drift": case_drift,
}


def run_case(case: str, library: str, **params) -> dict:
    """Runs one case in a fresh interpreter and returns its result."""
    command = [sys.executable, os.path.abspath(__file__), "--case", case, "--library", library]
    command += ["--params", json.dumps(params)]
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def both(case: str, **params) -> dict[str, dict]:
    return {lib: run_case(case, lib, **params) for lib in LIBRARIES}


# --- the report ---------------------------------------------------------------------------------


def ms(seconds: float) -> float:
    return seconds * 1e3


def drift_ms(result: dict) -> float:
    """How far the last run wandered from where a fixed-rate schedule puts it; a lost tick
    counts as infinite drift, since the schedule did not keep its rate."""
    return abs(ms(result["drift"])) if result["skipped_ticks"] == 0 else float("inf")


def measure(quick: bool) -> tuple[list[Figure], dict]:
    jobs = 200
    rounds = 2 if quick else 5
    throughput_jobs = {"tickloom": 60_000 if quick else 200_000, "apscheduler": 30_000}
    idle_window = 3.0 if quick else 10.0
    drift_runs = 10 if quick else 60

    # The two drift runs take a minute each and use almost no CPU: run them alongside each other.
    with Pool(2) as pool:
        drift_futures = {
            lib: pool.submit(run_case, "drift", lib, runs=drift_runs) for lib in LIBRARIES
        }
        staggered = both("staggered", jobs=jobs, seconds=float(rounds))
        floor = run_case("floor", "tickloom", jobs=jobs, seconds=float(rounds))
        instant = both("instant", jobs=jobs, rounds=rounds)
        drift = {lib: f.result() for lib, f in drift_futures.items()}
    throughput = {
        lib: run_case("throughput", lib, jobs=throughput_jobs[lib], warmup=2.0, window=4.0)
        for lib in LIBRARIES
    }
    idle_10k = both("idle", jobs=10_000, window=idle_window)
    idle_100k = both("idle", jobs=100_000, window=idle_window)

    def pct(result: dict, q: float, key: str = "lateness") -> float:
        return ms(percentile(result[key], q))

    t_late, a_late = staggered["tickloom"], staggered["apscheduler"]
    t_inst, a_inst = instant["tickloom"], instant["apscheduler"]
    t_tp, a_tp = throughput["tickloom"], throughput["apscheduler"]
    t_rate = t_tp["runs_per_second"]
    capped = t_rate >= 0.97 * t_tp["demand"]
    figures = [
        Figure(
            "late_stag_p50",
            f"Lateness p50, {jobs} staggered 1 s jobs",
            "ms",
            pct(t_late, 50),
            "≤ 0.3 ms",
            0.3,
            peers={APS: pct(a_late, 50), FLOOR: pct(floor, 50)},
            note=(
                f"{len(t_late['lateness'])} tickloom runs, {len(a_late['lateness'])} APScheduler; "
                f"'{FLOOR}' is one Python thread calling time.sleep() to the same due times, "
                "the lateness this machine imposes on any thread at that moment"
            ),
        ),
        Figure(
            "late_stag_p99",
            f"Lateness p99, {jobs} staggered 1 s jobs",
            "ms",
            pct(t_late, 99),
            "≤ 1 ms",
            1.0,
            peers={APS: pct(a_late, 99), FLOOR: pct(floor, 99)},
        ),
        Figure(
            "late_inst_p99",
            f"Lateness p99, {jobs} jobs due at one instant, 4 workers",
            "ms",
            pct(t_inst, 99),
            "≤ 2 ms",
            2.0,
            peers={APS: pct(a_inst, 99)},
            note=(
                f"tickloom's due times span {ms(t_inst['spread']):.2f} ms (back-to-back "
                f"registration); measured from the earliest of them its p99 is "
                f"{pct(t_inst, 99, 'from_group'):.2f} ms; p50 {pct(t_inst, 50):.3f} ms "
                f"(APScheduler {pct(a_inst, 50):.2f} ms)"
            ),
        ),
        Figure(
            "throughput",
            "Throughput of no-op runs, 4 workers",
            "runs/s",
            t_rate,
            "≥ 100,000 /s",
            100_000,
            higher_is_better=True,
            peers={APS: a_tp["runs_per_second"]},
            note=(
                f"{t_tp['demand']:,} one-second jobs for tickloom"
                + (
                    " (it kept up with all of them: the figure is the offered load)"
                    if capped
                    else ""
                )
                + f", {a_tp['demand']:,} for APScheduler (more than it can run)"
            ),
        ),
        Figure(
            "cpu_per_run",
            "CPU per run (process CPU time / runs)",
            "µs",
            t_tp["cpu_per_run"] * 1e6,
            "≤ 10 µs",
            10.0,
            peers={APS: a_tp["cpu_per_run"] * 1e6},
            note="all threads of the process, during the throughput window",
        ),
        Figure(
            "idle_10k",
            f"Idle CPU, 10,000 hour-long jobs, over {idle_window:.0f} s",
            "ms",
            ms(idle_10k["tickloom"]["cpu"]),
            "≤ 2 ms" if not quick else "",
            2.0 if not quick else None,
            peers={APS: ms(idle_10k["apscheduler"]["cpu"])},
        ),
        Figure(
            "idle_100k",
            "Idle CPU, 100,000 hour-long jobs",
            "% of a core",
            100 * idle_100k["tickloom"]["cpu"] / idle_100k["tickloom"]["wall"],
            "≤ 1 %",
            1.0,
            peers={APS: 100 * idle_100k["apscheduler"]["cpu"] / idle_100k["apscheduler"]["wall"]},
        ),
        Figure(
            "drift",
            f"Drift over {drift_runs} runs of a 1 s job",
            "ms",
            drift_ms(drift["tickloom"]),
            "none (under 1 ms, no tick lost)",
            1.0,
            peers={APS: drift_ms(drift["apscheduler"])},
            note=(
                f"median lateness of the last {drift['tickloom']['window']} runs minus that of the "
                f"first {drift['tickloom']['window']}; tickloom: {drift['tickloom']['runs']} runs, "
                f"{drift['tickloom']['skipped_ticks']} ticks skipped, lateness first "
                f"{ms(drift['tickloom']['first_late']):.3f} ms, last "
                f"{ms(drift['tickloom']['last_late']):.3f} ms, max "
                f"{ms(drift['tickloom']['max_late']):.3f} ms; APScheduler: "
                f"{drift['apscheduler']['skipped_ticks']} skipped, max "
                f"{ms(drift['apscheduler']['max_late']):.3f} ms"
            ),
        ),
    ]
    samples = {
        "staggered": {lib: r["lateness"] for lib, r in staggered.items()},
        "instant": {lib: r["lateness"] for lib, r in instant.items()},
        "floor": floor["lateness"],
    }
    return figures, samples


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter runs (drift over 10 runs)")
    parser.add_argument("--json", metavar="PATH", help="also write figures and lateness samples")
    parser.add_argument("--case", choices=sorted(CASES), help=argparse.SUPPRESS)
    parser.add_argument("--library", choices=LIBRARIES, help=argparse.SUPPRESS)
    parser.add_argument("--params", default="{}", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        print(json.dumps(CASES[args.case](args.library, **json.loads(args.params))))
        return
    figures, samples = measure(args.quick)
    print_figures("Execution: lateness, throughput, CPU, drift", figures)
    if args.json:
        write_json(args.json, figures, lateness_samples=samples)


if __name__ == "__main__":
    main()
