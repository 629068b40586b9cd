"""Timeliness and cost of running jobs: tickloom against APScheduler 3.x's BackgroundScheduler,
with `schedule` for capacity and the interpreter's and the machine's floor measured alongside.

Run alone:  python bench/execution_bench.py [--quick] [--json out.json]

Both schedulers run 4 workers (APScheduler: a ThreadPoolExecutor of 4). Each case runs in a fresh
interpreter so that no case inherits another's threads or heap. Every figure but drift and idle
CPU is measured over at least three rounds (BENCH_ROUNDS asks for more); within a figure the
contenders take turns at going first, and the figure is the median of the rounds, reported with
the least and greatest of them.

Due times. A tickloom interval job first comes due one interval after registration, on the
monotonic clock that time.monotonic() reads, then every whole interval after that. The benchmark
reads time.monotonic() just before each every() call, so the registration instant it assumes is a
little early and the lateness it reports a little high (by the cost of one call, about 1 µs).
APScheduler jobs get an explicit start_date, so their due times are known exactly; they are timed
with time.time(), the wall clock APScheduler schedules on.

Cases:
- staggered: 200 one-second jobs whose due times are spread evenly over the second;
- floor: one Python thread sleeping to the same due times, the lateness the machine itself allows;
- instant: 200 jobs due together, and 2,000 (tickloom: registered back to back, so their due
  times lie within the time the every() calls take, which the output reports as the spread);
- throughput: more no-op one-second jobs than the scheduler can run, completed runs counted over
  a window, with process CPU: capacity and CPU per run (also for `schedule`, one thread);
- calls: the interpreter's floor per run: a native thread that takes the interpreter lock, calls a
  no-op and releases it (bench/floor/benchfloor.c), and one Python thread calling the same no-op;
- wakeups: an idle loop thread's wake-ups per second and CPU per wake-up, from /proc, against a
  Python thread that waits with a 200 ms time-out;
- idle: hour-long jobs, nothing due, process CPU over a window;
- drift: one 1 s job for 60 runs; whether the late runs start later after their ticks than the
  early ones (and whether any tick is lost).
"""

from __future__ import annotations

import argparse
import gc
import itertools
import json
import logging
import math
import os
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor as Pool
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from benchutil import (  # noqa: E402
    Figure,
    alternate,
    build_floor_module,
    percentile,
    print_figures,
    rounds_wanted,
    wait_for,
    write_json,
)

WORKERS = 4
LIBRARIES = ("tickloom", "apscheduler")
APS = "APScheduler BackgroundScheduler"
SCHEDULE = "schedule (one thread, run_pending)"
FLOOR = "machine floor"
PYTHREAD = "Python thread waiting with a 200 ms time-out"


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
        # No misfire grace limit: a run that starts late is measured, not dropped unseen.
        self.scheduler.add_job(
            fn,
            IntervalTrigger(seconds=seconds, start_date=start, timezone=timezone.utc),
            misfire_grace_time=None,
        )
        return start.timestamp()

    def stop(self) -> None:
        self.scheduler.shutdown(wait=True)


class Schedule:
    """`schedule` has no thread of its own: one thread calls run_pending() and, between calls,
    waits as long as idle_seconds says (capped at 200 ms). Every job runs on that one thread."""

    clock = staticmethod(time.monotonic)

    def __init__(self) -> None:
        import schedule

        self.scheduler = schedule.Scheduler()
        self.stopping = threading.Event()
        self.thread: threading.Thread | None = None

    def start(self) -> None:
        def loop() -> None:
            run_pending = self.scheduler.run_pending
            while not self.stopping.is_set():
                run_pending()
                idle = self.scheduler.idle_seconds
                if idle is not None and idle > 0:
                    self.stopping.wait(min(idle, 0.2))

        self.thread = threading.Thread(target=loop, name="schedule", daemon=True)
        self.thread.start()

    def add(self, seconds: int, fn, due: float | None = None) -> float:
        assert due is None, "schedule jobs are due one interval after registration"
        registered = time.monotonic()
        self.scheduler.every(seconds).seconds.do(fn)
        return registered + seconds

    def stop(self) -> None:
        self.stopping.set()
        if self.thread is not None:
            self.thread.join()


def make(library: str):
    return {"tickloom": Tickloom, "apscheduler": Aps, "schedule": Schedule}[library]()


def noop() -> None:
    pass


# --- cases (each runs in its own interpreter) ---------------------------------------------------


def recorder(clock, starts: list[float]):
    append = starts.append

    def job() -> None:
        append(clock())

    return job


# A run never starts before its due time; this much allows for the due time the benchmark
# assumes for a tickloom job, read just before the every() call, and for clock reading noise.
EARLY_TOLERANCE = 1e-3


def tick_of(start: float, due: float) -> int:
    """The 1 s tick a start belongs to: the latest one at or before it. A run that is more than
    half a second late (APScheduler under a burst, any scheduler on a busy machine) still counts
    against its own tick, not as early for the next one."""
    return math.floor(start - due + EARLY_TOLERANCE)


def lateness_of(first_due: list[float], starts: list[list[float]]) -> list[float]:
    """Lateness of every recorded start against the 1 s tick it belongs to (ticks are whole
    seconds after the first due time)."""
    out = []
    for due, runs in zip(first_due, starts, strict=True):
        for start in runs:
            out.append(start - (due + tick_of(start, due)))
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


def case_instant(library: str, jobs: int, ticks: int) -> dict:
    lib = make(library)
    starts: list[list[float]] = [[] for _ in range(jobs)]
    lib.start()
    due = lib.clock() + 1.0 if library == "apscheduler" else None
    # Everything but the registrations themselves is done first, and the collector kept out of
    # the way, so that tickloom's due times (one interval after each registration) lie as close
    # together as back-to-back calls allow.
    jobs_to_add = [recorder(lib.clock, runs) for runs in starts]
    gc.disable()
    try:
        first_due = [lib.add(1, job, due) for job in jobs_to_add]
    finally:
        gc.enable()
    wait_for(lambda: all(len(s) >= ticks for s in starts), timeout=ticks + 10.0)
    lib.stop()
    starts = [s[:ticks] for s in starts]
    # Also measured from the group's earliest due time, which charges tickloom's registration
    # spread to its lateness: an upper bound for jobs due at exactly one instant.
    earliest = min(first_due)
    from_group = lateness_of([earliest] * jobs, starts)
    return {
        "lateness": lateness_of(first_due, starts),
        "from_group": from_group,
        "spread": max(first_due) - earliest,
    }


def case_throughput(
    library: str, jobs: int, warmup: float, window: float, listener: bool = False
) -> dict:
    """`listener`: tickloom with one no-op listener of every event (the cost of events)."""
    lib = make(library)
    if listener:
        lib.scheduler.add_listener(lambda event: None)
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
    # No stop(): with demand above capacity the backlog would be worked off first; the process
    # ends right after reporting instead.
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
    ticks = [tick_of(s, due) for s in starts]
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


def case_calls(library: str, calls: int, floor_dir: str | None) -> dict:
    """The interpreter's floor per run: a native thread that takes the interpreter lock, calls a
    no-op and releases it (one thread, and four at once as a pool of four workers would), and
    one Python thread calling the same no-op in a loop. Per call: wall time and CPU time."""
    del library
    out: dict[str, dict[str, float]] = {}
    if floor_dir:
        sys.path.insert(0, floor_dir)
        import benchfloor

        for threads in (1, WORKERS):
            wall, cpu, failed = benchfloor.native_calls(noop, calls, threads)
            assert failed == 0
            out[f"native{threads}"] = {
                "wall": wall / (calls * threads),
                "cpu": cpu / (calls * threads),
            }
    fn = noop
    loop = range(calls)
    cpu0, wall0 = time.thread_time(), time.perf_counter()
    for _ in loop:
        fn()
    wall, cpu = time.perf_counter() - wall0, time.thread_time() - cpu0
    out["python"] = {"wall": wall / calls, "cpu": cpu / calls}
    return out


def thread_stats(tid: int) -> tuple[float, int]:
    """CPU seconds and voluntary context switches (its wake-ups from a wait) of one thread."""
    with open(f"/proc/self/task/{tid}/schedstat", encoding="ascii") as f:
        cpu = int(f.read().split()[0]) * 1e-9
    with open(f"/proc/self/task/{tid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return cpu, int(line.split()[1])
    raise RuntimeError("no voluntary_ctxt_switches in /proc status")


def thread_named(name: str) -> int:
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/comm", encoding="utf-8") as f:
            if f.read().strip() == name:
                return int(tid)
    raise RuntimeError(f"no thread named {name!r}")


def case_wakeups(library: str, window: float) -> dict:
    """What an idle scheduler's loop thread costs: its wake-ups per second and CPU per wake-up,
    read from /proc for that one thread. 'pythread' is the reference: a plain Python thread that
    waits on an Event with a 200 ms time-out, over and over."""
    if library == "tickloom":
        lib = make("tickloom")
        for _ in range(10):
            lib.add(3600, noop)
        lib.start()
        wait_for(lambda: any(name_of(t) == "tickloom" for t in os.listdir("/proc/self/task")), 5)
        tid = thread_named("tickloom")
        stop = lib.stop
    else:
        stopping = threading.Event()
        ids: list[int] = []

        def waiter() -> None:
            ids.append(threading.get_native_id())
            while not stopping.wait(0.2):
                pass

        thread = threading.Thread(target=waiter, daemon=True)
        thread.start()
        wait_for(lambda: bool(ids), 5)
        tid = ids[0]

        def stop() -> None:
            stopping.set()
            thread.join()

    time.sleep(0.5)
    cpu0, switches0 = thread_stats(tid)
    wall0 = time.monotonic()
    time.sleep(window)
    cpu1, switches1 = thread_stats(tid)
    wall1 = time.monotonic()
    stop()
    wakeups = switches1 - switches0
    return {
        "wakeups_per_second": wakeups / (wall1 - wall0),
        "cpu_per_wakeup": (cpu1 - cpu0) / wakeups if wakeups else None,
    }


def name_of(tid: str) -> str:
    try:
        with open(f"/proc/self/task/{tid}/comm", encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


CASES = {
    "floor": case_floor,
    "staggered": case_staggered,
    "instant": case_instant,
    "throughput": case_throughput,
    "idle": case_idle,
    "drift": case_drift,
    "calls": case_calls,
    "wakeups": case_wakeups,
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
    burst = 2_000
    rounds = rounds_wanted()
    ticks = 2 if quick else 3
    capacity_jobs = {
        "tickloom": 400_000 if quick else 2_000_000,
        "apscheduler": 30_000,
        "schedule": 30_000,
    }
    warmup, window = (1.0, 2.0) if quick else (2.0, 3.0)
    idle_window = 3.0 if quick else 10.0
    wake_window = 2.0 if quick else 4.0
    drift_runs = 10 if quick else 60
    floor_dir = build_floor_module()

    # per case, per contender: one result per round
    res: dict[str, dict[str, list[dict]]] = {}

    def record(case: str, lib: str, result: dict) -> None:
        res.setdefault(case, {}).setdefault(lib, []).append(result)

    # Lateness rounds. The two drift runs take a minute each and use almost no CPU: they run
    # alongside, before the CPU-bound capacity rounds start.
    with Pool(2) as pool:
        drift_futures = {
            lib: pool.submit(run_case, "drift", lib, runs=drift_runs) for lib in LIBRARIES
        }
        for r in range(rounds):
            for lib in alternate(LIBRARIES, r):
                record("staggered", lib, run_case("staggered", lib, jobs=jobs, seconds=ticks))
            record("staggered", FLOOR, run_case("floor", "tickloom", jobs=jobs, seconds=ticks))
            for lib in alternate(LIBRARIES, r):
                record("instant", lib, run_case("instant", lib, jobs=jobs, ticks=ticks))
            for lib in alternate(LIBRARIES, r):
                record("burst", lib, run_case("instant", lib, jobs=burst, ticks=ticks))
        drift = {lib: f.result() for lib, f in drift_futures.items()}

    # Capacity, CPU per run, the interpreter's floor and the idle loop's wake-ups.
    peers = (*LIBRARIES, "schedule")
    for r in range(rounds):
        for lib in alternate(peers, r):
            record(
                "capacity",
                lib,
                run_case("throughput", lib, jobs=capacity_jobs[lib], warmup=warmup, window=window),
            )
        record("calls", "floor", run_case("calls", "floor", calls=300_000, floor_dir=floor_dir))
        for lib in alternate(("tickloom", "pythread"), r):
            record("wakeups", lib, run_case("wakeups", lib, window=wake_window))
    idle_10k = both("idle", jobs=10_000, window=idle_window)
    idle_100k = both("idle", jobs=100_000, window=idle_window)

    def late(case: str, lib: str, q: float, key: str = "lateness") -> list[float]:
        return [ms(percentile(result[key], q)) for result in res[case][lib]]

    def per_round(case: str, lib: str, key: str, scale: float = 1.0) -> list[float]:
        return [result[key] * scale for result in res[case][lib] if result[key] is not None]

    calls = res["calls"]["floor"]

    def floor_calls(kind: str, key: str, scale: float) -> list[float]:
        return [c[kind][key] * scale for c in calls if kind in c]

    def floor_rate(kind: str) -> list[float]:
        return [1.0 / c[kind]["wall"] for c in calls if kind in c]

    native1, native4 = "floor: native thread, lock+call+release", "floor: 4 native threads"
    python1 = "floor: one Python thread calling it"
    floor_note = (
        "'floor: native thread' is one native thread that takes the interpreter lock, calls a "
        "no-op Python function and releases the lock, per call (bench/floor/benchfloor.c); "
        "'4 native threads' is four such threads at once; 'one Python thread' calls the same "
        "no-op in a Python loop"
    )
    if floor_dir is None:
        floor_note += "; the native helper could not be built, so its rows are missing"

    t_capacity = res["capacity"]["tickloom"]
    capped = any(c["runs_per_second"] >= 0.97 * c["demand"] for c in t_capacity)
    stag_floor_p99 = statistics.median(late("staggered", FLOOR, 99))
    first = res["instant"]["tickloom"][0]
    first_burst = res["burst"]["tickloom"][0]
    figures = [
        Figure.from_rounds(
            "capacity",
            "Capacity: no-op runs per second, demand above capacity",
            "runs/s",
            per_round("capacity", "tickloom", "runs_per_second"),
            "≥ 500,000 /s",
            500_000,
            higher_is_better=True,
            peers={
                APS: per_round("capacity", "apscheduler", "runs_per_second"),
                SCHEDULE: per_round("capacity", "schedule", "runs_per_second"),
                native1: floor_rate("native1"),
                native4: floor_rate(f"native{WORKERS}"),
                python1: floor_rate("python"),
            },
            note=(
                f"{capacity_jobs['tickloom']:,} one-second jobs for tickloom"
                + (
                    " (in some round it kept up with all of them: the figure is then the "
                    "offered load, not the capacity)"
                    if capped
                    else ""
                )
                + f", {capacity_jobs['apscheduler']:,} for APScheduler and "
                f"{capacity_jobs['schedule']:,} for schedule (more than either can run); "
                f"completed runs over a {window:g} s window after {warmup:g} s of warm-up; "
                + floor_note
            ),
        ),
        Figure.from_rounds(
            "cpu_per_run",
            "CPU per run (process CPU time / runs)",
            "µs",
            per_round("capacity", "tickloom", "cpu_per_run", 1e6),
            "≤ 2 µs",
            2.0,
            peers={
                APS: per_round("capacity", "apscheduler", "cpu_per_run", 1e6),
                SCHEDULE: per_round("capacity", "schedule", "cpu_per_run", 1e6),
                native1: floor_calls("native1", "cpu", 1e6),
                native4: floor_calls(f"native{WORKERS}", "cpu", 1e6),
                python1: floor_calls("python", "cpu", 1e6),
            },
            note="all threads of the process during the capacity window; the floors: CPU time "
            "of the calling threads per call",
        ),
        Figure.from_rounds(
            "late_inst_p99",
            f"Lateness p99, {jobs} jobs due at one instant",
            "ms",
            late("instant", "tickloom", 99),
            "≤ 0.5 ms",
            0.5,
            peers={APS: late("instant", "apscheduler", 99)},
            note=(
                f"{ticks} ticks per round; tickloom's due times span "
                f"{ms(first['spread']):.2f} ms (back-to-back registration; first round), "
                "measured from the earliest of them its p99 is "
                f"{statistics.median(late('instant', 'tickloom', 99, 'from_group')):.2f} ms; "
                f"p50 {statistics.median(late('instant', 'tickloom', 50)):.3f} ms "
                f"(APScheduler {statistics.median(late('instant', 'apscheduler', 50)):.2f} ms)"
            ),
        ),
        Figure.from_rounds(
            "late_burst_p99",
            f"Lateness p99, {burst:,} jobs due at one instant",
            "ms",
            late("burst", "tickloom", 99),
            "≤ 3 ms",
            3.0,
            peers={APS: late("burst", "apscheduler", 99)},
            note=(
                f"tickloom's due times span {ms(first_burst['spread']):.2f} ms (first round); "
                "from the earliest of them its p99 is "
                f"{statistics.median(late('burst', 'tickloom', 99, 'from_group')):.2f} ms; "
                f"p50 {statistics.median(late('burst', 'tickloom', 50)):.3f} ms "
                f"(APScheduler {statistics.median(late('burst', 'apscheduler', 50)):.2f} ms)"
            ),
        ),
        Figure.from_rounds(
            "late_stag_p50",
            f"Lateness p50, {jobs} staggered 1 s jobs",
            "ms",
            late("staggered", "tickloom", 50),
            "≤ 0.2 ms",
            0.2,
            peers={
                APS: late("staggered", "apscheduler", 50),
                FLOOR: late("staggered", FLOOR, 50),
            },
            note=(
                f"{ticks} ticks of every job per round; '{FLOOR}' is one Python thread calling "
                "time.sleep() to the same due times in the same round, the lateness this "
                "machine imposes on any thread at that moment"
            ),
        ),
        Figure.from_rounds(
            "late_stag_p99",
            f"Lateness p99, {jobs} staggered 1 s jobs",
            "ms",
            late("staggered", "tickloom", 99),
            f"≤ machine floor's p99 ({stag_floor_p99:.2f} ms)",
            stag_floor_p99,
            peers={
                APS: late("staggered", "apscheduler", 99),
                FLOOR: late("staggered", FLOOR, 99),
            },
        ),
        Figure.from_rounds(
            "wake_cpu",
            "Idle loop: CPU per wake-up",
            "µs",
            per_round("wakeups", "tickloom", "cpu_per_wakeup", 1e6),
            "≤ 120 µs",
            120.0,
            peers={PYTHREAD: per_round("wakeups", "pythread", "cpu_per_wakeup", 1e6)},
            note=(
                "CPU time of the loop thread alone (/proc schedstat) over its wake-ups "
                f"(voluntary context switches), 10 hour-long jobs, {wake_window:g} s; "
                f"{statistics.median(per_round('wakeups', 'tickloom', 'wakeups_per_second')):.1f}"
                " wake-ups/s (a Python thread waiting with a 200 ms time-out: "
                f"{statistics.median(per_round('wakeups', 'pythread', 'wakeups_per_second')):.1f}"
                "/s)"
            ),
        ),
        Figure.from_rounds(
            "wake_rate",
            "Idle loop: wake-ups per second",
            "/s",
            per_round("wakeups", "tickloom", "wakeups_per_second"),
            "≤ 5 /s (the 200 ms cap)",
            5.0 * 1.05,
            peers={PYTHREAD: per_round("wakeups", "pythread", "wakeups_per_second")},
        ),
        Figure(
            "idle_10k",
            f"Idle CPU, 10,000 hour-long jobs, over {idle_window:.0f} s",
            "ms",
            ms(idle_10k["tickloom"]["cpu"]),
            "≤ 2 ms" if not quick else "",
            2.0 if not quick else None,
            peers={APS: ms(idle_10k["apscheduler"]["cpu"])},
            note="one round",
        ),
        Figure(
            "idle_100k",
            "Idle CPU, 100,000 hour-long jobs",
            "% of a core",
            100 * idle_100k["tickloom"]["cpu"] / idle_100k["tickloom"]["wall"],
            "≤ 1 %",
            1.0,
            peers={APS: 100 * idle_100k["apscheduler"]["cpu"] / idle_100k["apscheduler"]["wall"]},
            note="one round",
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

    def pooled(case: str) -> dict[str, list[float]]:
        return {
            lib: [x for result in results for x in result["lateness"]]
            for lib, results in res[case].items()
        }

    by_key = {f.key: f for f in figures}
    samples = {
        "rounds": rounds,
        "staggered": pooled("staggered"),
        "instant": pooled("instant"),
        "burst": pooled("burst"),
        "jobs": {"instant": jobs, "burst": burst},
        "staggered_target": stag_floor_p99,
        "cpu_per_run": {
            "tickloom": by_key["cpu_per_run"].value,
            **by_key["cpu_per_run"].peers,
        },
        "capacity": {"tickloom": by_key["capacity"].value, **by_key["capacity"].peers},
    }
    return figures, samples


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter runs (drift over 10 runs)")
    parser.add_argument("--json", metavar="PATH", help="also write figures and lateness samples")
    parser.add_argument("--case", choices=sorted(CASES), help=argparse.SUPPRESS)
    parser.add_argument("--library", help=argparse.SUPPRESS)
    parser.add_argument("--params", default="{}", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        print(json.dumps(CASES[args.case](args.library, **json.loads(args.params))), flush=True)
        # A scheduler left with a backlog (the capacity case) would otherwise work it off first.
        os._exit(0)
    figures, samples = measure(args.quick)
    print_figures("Execution: lateness, throughput, CPU, drift", figures)
    if args.json:
        write_json(args.json, figures, lateness_samples=samples)


if __name__ == "__main__":
    main()
