"""Memory under churn: one process registering, removing, running and listing jobs for minutes.

The load, all at once in one interpreter:

- a scheduler (8 workers) with a pool of ~2,000 jobs of mixed kinds: interval jobs of 1-5 s,
  cron jobs, jobs that always fail (half with retries and a short back-off), flaky jobs that
  fail every third attempt (one retry), jobs whose `timeout` they always outlive, jobs that
  remove themselves on their first run, and jobs allowed two overlapping runs;
- one thread removing a random job and registering a new one, ~40 times a second each;
- two threads calling `list_jobs()` and checking that no job's counters ever go down;
- one thread running start_background()/shutdown() cycles of a second scheduler (a shut-down
  scheduler stays shut down, so each cycle makes a fresh one);
- one thread making throw-away schedulers whose jobs refer back to them (reference cycles),
  some started and shut down, left for the cycle collector (their cron job registered through
  the decorator form).

Every ~10 s the main thread samples the C heap in use from glibc's allocator (mallinfo2():
uordblks + hblkhd, which sums every arena) and the RSS; after a warm-up it fits the slope of
each in KB/min by least squares. Along the way each job's own count of calls is checked
against its `run_count`, `error_count` and `running`; at the end the threads and file
descriptors must be back to where they were.

`--control` runs the same shape against a small pure-Python scheduler instead of tickloom (no
tickloom import at all), so that growth of the interpreter itself can be told from ours.

Environment: CHURN_MINUTES (default 12), CHURN_WARMUP_MINUTES (2), CHURN_SAMPLE_SECONDS (10),
CHURN_POOL (2000), CHURN_RATE (40 registrations and 40 removals per second); CHURN_HARD_EXIT=1
ends the process at the last sample, without the final checks, for a heap profiler.
"""

from __future__ import annotations

import argparse
import ctypes
import datetime
import gc
import heapq
import itertools
import json
import os
import random
import sys
import threading
import time
import traceback
import tracemalloc
import types

HERE = os.path.dirname(os.path.abspath(__file__))
KB = 1024.0


def env_float(name: str, default: float) -> float:
    value = os.environ.get(name, "")
    return float(value) if value else default


# --- measuring ------------------------------------------------------------------------------


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _MallInfo2
_libc.mallinfo2.argtypes = []


def heap_in_use() -> int:
    """Bytes handed out by malloc and not yet freed: small blocks plus mmapped ones."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def settled_heap_in_use(window: float = 1.0, step: float = 0.02) -> int:
    """The least heap in use seen over `window` seconds.

    At any instant some list_jobs() result, run or traceback is in flight, worth up to a
    megabyte or two; their least over a second is the memory that stays, which is what a
    slope should follow.
    """
    least = heap_in_use()
    end = time.monotonic() + window
    while time.monotonic() < end:
        time.sleep(step)
        least = min(least, heap_in_use())
    return least


def rss() -> int:
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def os_threads() -> int:
    return len(os.listdir("/proc/self/task"))


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def slope_per_minute(points: list[tuple[float, float]]) -> float:
    """Least-squares slope of y over x (x in minutes)."""
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    sxy = sum((x - mx) * (y - my) for x, y in points)
    return sxy / sxx if sxx else float("nan")


class _Sink:
    """Stands in for sys.stderr: failing jobs print a traceback per attempt."""

    def __init__(self) -> None:
        self.writes = 0

    def write(self, text: str) -> int:
        self.writes += 1
        return len(text)

    def flush(self) -> None:
        pass


# --- the pure-Python stand-in for the control run --------------------------------------------


class _PyJob:
    __slots__ = (
        "id",
        "name",
        "callback",
        "period",
        "max_retries",
        "retry_backoff",
        "timeout",
        "max_instances",
        "run_count",
        "error_count",
        "timeout_count",
        "coalesced_count",
        "running",
        "last_error",
        "last_run_at",
        "next_due",
        "schedule",
    )


class PyScheduler:
    """A small scheduler in pure Python with tickloom's surface, for the control run.

    Due times in a heap, a dispatcher thread and a pool of worker threads fed by a queue;
    retries with back-off, a time-out recorded when a run returns late, overlapping runs
    coalesced, tracebacks printed to sys.stderr: the same Python objects come and go as with
    tickloom, but no native code of ours runs.
    """

    _ids = itertools.count(1)

    def __init__(self, max_workers: int = 4) -> None:
        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)
        self._jobs: dict[str, _PyJob] = {}
        self._heap: list[tuple[float, int, str]] = []
        self._tie = itertools.count()
        self._work: list = []
        self._work_ready = threading.Condition(self._lock)
        self._threads: list[threading.Thread] = []
        self._max_workers = max(1, max_workers)
        self._stopped = False

    def _register(self, schedule: str, period: float, callback, **options) -> str:
        job = _PyJob()
        job.id = f"job-{next(self._ids)}"
        job.name = getattr(callback, "__name__", "job")
        job.callback = callback
        job.period = period
        job.schedule = schedule
        job.max_retries = options.get("max_retries", 0)
        job.retry_backoff = options.get("retry_backoff", 0.5)
        job.timeout = options.get("timeout")
        job.max_instances = options.get("max_instances", 1)
        job.run_count = job.error_count = job.timeout_count = job.coalesced_count = 0
        job.running = 0
        job.last_error = job.last_run_at = None
        job.next_due = time.monotonic() + period
        with self._lock:
            self._jobs[job.id] = job
            heapq.heappush(self._heap, (job.next_due, next(self._tie), job.id))
            self._wake.notify()
        return job.id

    def every(self, interval: str, callback=None, **options):
        secs = int(interval[:-1]) * {"s": 1, "m": 60, "h": 3600}[interval[-1]]
        if callback is None:
            return lambda f: (self._register(f"every {secs}s", secs, f, **options), f)[1]
        return self._register(f"every {secs}s", secs, callback, **options)

    def cron(self, expression: str, callback=None, **options):
        if callback is None:
            return lambda f: (self._register(f"cron {expression}", 60.0, f, **options), f)[1]
        return self._register(f"cron {expression}", 60.0, callback, **options)

    def remove_job(self, job_id: str) -> None:
        with self._lock:
            if self._jobs.pop(job_id, None) is None:
                raise KeyError(job_id)

    def list_jobs(self) -> list[dict]:
        with self._lock:
            jobs = sorted(self._jobs.values(), key=lambda j: j.id)
            return [
                {
                    "id": j.id,
                    "name": j.name,
                    "schedule": j.schedule,
                    "enabled": True,
                    "run_count": j.run_count,
                    "error_count": j.error_count,
                    "last_run_at": j.last_run_at,
                    "next_run_at": str(int(time.time() + j.next_due - time.monotonic())),
                    "max_retries": j.max_retries,
                    "last_error": j.last_error,
                    "retry_backoff": j.retry_backoff,
                    "timeout": j.timeout,
                    "max_instances": j.max_instances,
                    "running": j.running,
                    "coalesced_count": j.coalesced_count,
                    "timeout_count": j.timeout_count,
                }
                for j in jobs
            ]

    def start_background(self) -> None:
        with self._lock:
            if self._stopped or self._threads:
                return
            self._threads = [threading.Thread(target=self._dispatch, name="tickloom")]
            self._threads += [
                threading.Thread(target=self._worker, name=f"worker-{i}")
                for i in range(self._max_workers)
            ]
        for t in self._threads:
            t.start()

    def shutdown(self) -> None:
        with self._lock:
            self._stopped = True
            self._wake.notify_all()
            self._work_ready.notify_all()
            threads, self._threads = self._threads, []
        for t in threads:
            if t is not threading.current_thread():
                t.join()

    def _dispatch(self) -> None:
        with self._lock:
            while not self._stopped:
                now = time.monotonic()
                while self._heap and self._heap[0][0] <= now:
                    _, _, job_id = heapq.heappop(self._heap)
                    job = self._jobs.get(job_id)
                    if job is None:
                        continue
                    if job.running >= job.max_instances:
                        job.coalesced_count += 1
                    else:
                        job.running += 1
                        self._work.append(job)
                        self._work_ready.notify()
                    while job.next_due <= now:
                        job.next_due += job.period
                    heapq.heappush(self._heap, (job.next_due, next(self._tie), job.id))
                wait = min(0.2, self._heap[0][0] - now) if self._heap else 0.2
                self._wake.wait(max(wait, 0.0))

    def _worker(self) -> None:
        while True:
            with self._lock:
                while not self._work and not self._stopped:
                    self._work_ready.wait()
                if self._stopped:
                    return
                job = self._work.pop(0)
            started = time.monotonic()
            ok, error = False, None
            for attempt in range(job.max_retries + 1):
                try:
                    job.callback()
                    ok = True
                    break
                except Exception as exc:  # noqa: BLE001 - a job's failure is recorded
                    traceback.print_exc()
                    error = f"{type(exc).__name__}: {exc}"
                    if attempt < job.max_retries and job.retry_backoff > 0:
                        time.sleep(job.retry_backoff * 2**attempt * random.uniform(0.5, 1))
            late = job.timeout is not None and time.monotonic() - started > job.timeout
            with self._lock:
                job.running -= 1
                job.last_run_at = str(int(time.time()))
                if late:
                    job.timeout_count += 1
                    job.error_count += 1
                    job.last_error = "execution exceeded its timeout"
                elif ok:
                    job.run_count += 1
                    job.last_error = None
                else:
                    job.error_count += 1
                    job.last_error = error


# --- the load -------------------------------------------------------------------------------


class Failure(Exception):
    pass


class JobState:
    """A job's own view of its calls, kept by the bench for the consistency checks."""

    __slots__ = ("id", "kind", "calls", "attempts_per_firing", "may_vanish")

    def __init__(self, kind: str, attempts_per_firing: int) -> None:
        self.id = ""
        self.kind = kind
        self.calls = 0
        self.attempts_per_firing = attempts_per_firing
        self.may_vanish = kind == "self_removing"


class Churn:
    def __init__(self, module, control: bool, pool: int, rate: float) -> None:
        self.module = module
        self.control = control
        self.pool_target = pool
        self.rate = rate
        self.scheduler = module.Scheduler(max_workers=8)
        self.lock = threading.Lock()  # guards jobs and ids
        self.jobs: dict[str, JobState] = {}
        self.ids: list[str] = []
        self.stop = threading.Event()
        self.errors: list[str] = []
        self.counts = dict.fromkeys(
            (
                "registered",
                "removed",
                "self_removed",
                "list_jobs",
                "cycles",
                "throwaways",
                "checked",
                "calls_of_removed",
            ),
            0,
        )
        self.rng = random.Random(1)

    def error(self, text: str) -> None:
        with self.lock:
            if len(self.errors) < 50:
                self.errors.append(text)

    # The kinds of job, by weight.
    def register_one(self) -> None:
        s = self.scheduler
        roll = self.rng.random()
        interval = f"{self.rng.randint(1, 5)}s"
        if roll < 0.45:
            state = JobState("plain", 1)

            def plain(state=state):
                state.calls += 1

            job_id = s.every(interval, plain)
        elif roll < 0.60:
            state = JobState("cron", 1)

            def on_cron(state=state):
                state.calls += 1

            job_id = s.cron(self.rng.choice(["* * * * *", "*/2 * * * *", "0 3 * * *"]), on_cron)
        elif roll < 0.70:
            retries = self.rng.choice([0, 2])
            state = JobState("failing", 1 + retries)

            def failing(state=state):
                state.calls += 1
                raise Failure(f"attempt {state.calls}")

            job_id = s.every(interval, failing, max_retries=retries, retry_backoff=0.02)
        elif roll < 0.80:
            state = JobState("flaky", 2)

            def flaky(state=state):
                state.calls += 1
                if state.calls % 3 == 0:
                    raise Failure("every third attempt")

            job_id = s.every(interval, flaky, max_retries=1, retry_backoff=0.01)
        elif roll < 0.84:
            state = JobState("timeout", 1)

            def outlives(state=state):
                state.calls += 1
                time.sleep(0.15)

            job_id = s.every("5s", outlives, timeout=0.03)
        elif roll < 0.90:
            state = JobState("self_removing", 1)

            def removes_itself(state=state, s=s):
                state.calls += 1
                try:
                    s.remove_job(state.id)
                except KeyError:
                    pass  # the churn thread removed it first

            job_id = s.every(interval, removes_itself)
        else:
            state = JobState("overlapping", 1)

            def overlapping(state=state):
                state.calls += 1

            job_id = s.every(interval, overlapping, max_instances=2)
        state.id = job_id
        with self.lock:
            self.jobs[job_id] = state
            self.ids.append(job_id)
            self.counts["registered"] += 1

    def remove_one(self) -> None:
        with self.lock:
            if not self.ids:
                return
            i = self.rng.randrange(len(self.ids))
            self.ids[i], self.ids[-1] = self.ids[-1], self.ids[i]
            job_id = self.ids.pop()
            state = self.jobs.pop(job_id)
            self.counts["calls_of_removed"] += state.calls
        try:
            self.scheduler.remove_job(job_id)
            with self.lock:
                self.counts["removed"] += 1
        except KeyError:
            if not state.may_vanish:
                self.error(f"remove_job({job_id}) of a {state.kind} job: KeyError")
            with self.lock:
                self.counts["self_removed"] += 1

    def churn_thread(self) -> None:
        period = 1.0 / self.rate
        next_at = time.monotonic()
        while not self.stop.is_set():
            with self.lock:
                size = len(self.ids)
            if size >= self.pool_target:
                self.remove_one()
            self.register_one()
            next_at += period
            delay = next_at - time.monotonic()
            if delay > 0:
                self.stop.wait(delay)
            elif delay < -1.0:
                next_at = time.monotonic()  # fell behind: do not burst to catch up

    def lister_thread(self) -> None:
        seen: dict[str, tuple[int, int, int, int]] = {}
        while not self.stop.is_set():
            jobs = self.scheduler.list_jobs()
            current = {}
            for job in jobs:
                counters = (
                    job["run_count"],
                    job["error_count"],
                    job["timeout_count"],
                    job["coalesced_count"],
                )
                before = seen.get(job["id"])
                if before is not None and any(a < b for a, b in zip(counters, before, strict=True)):
                    self.error(f"counters went down for {job['id']}: {before} -> {counters}")
                current[job["id"]] = counters
            seen = current  # only jobs that still exist: the bench itself must not grow
            with self.lock:
                self.counts["list_jobs"] += 1
            self.stop.wait(0.05)

    def check_counts(self) -> None:
        """Each job's own calls against the scheduler's counters, around one snapshot."""
        with self.lock:
            states = list(self.jobs.values())
        calls_before = {state.id: state.calls for state in states}
        listed = {job["id"]: job for job in self.scheduler.list_jobs()}
        for state in states:
            job = listed.get(state.id)
            if job is None:
                continue  # removed meanwhile
            firings = job["run_count"] + job["error_count"]
            most = state.attempts_per_firing * (firings + job["running"])
            if calls_before[state.id] > most:
                self.error(
                    f"{state.kind} job {state.id}: {calls_before[state.id]} calls before a "
                    f"snapshot showing only {firings} firings and {job['running']} running"
                )
            if state.kind != "timeout" and state.calls < firings:
                self.error(f"{state.kind} job {state.id}: {state.calls} calls < {firings} firings")
            if state.kind == "failing" and job["run_count"] != 0:
                self.error(f"failing job {state.id} has run_count {job['run_count']}")
            if state.kind in ("plain", "cron") and job["error_count"] != 0:
                self.error(f"{state.kind} job {state.id} has error_count {job['error_count']}")
        with self.lock:
            self.counts["checked"] += len(states)

    def second_scheduler_thread(self) -> None:
        while not self.stop.is_set():
            second = self.module.Scheduler(max_workers=2)
            ran = threading.Event()
            second.every("1s", ran.set)
            second.cron("* * * * *", lambda: None)
            second.start_background()
            if not ran.wait(10):
                self.error("second scheduler: its 1 s job did not run within 10 s")
            second.shutdown()
            second.shutdown()  # a second shutdown is a no-op
            with self.lock:
                self.counts["cycles"] += 1
            self.stop.wait(0.2)

    def throwaway_thread(self) -> None:
        n = 0
        while not self.stop.is_set():
            t = self.module.Scheduler(max_workers=1)
            t.every("1h", lambda t=t: t.list_jobs())  # the job refers back to its scheduler
            t.cron("0 0 1 1 *")(lambda t=t: t)
            if n % 4 == 0:
                t.start_background()
                t.shutdown()
            del t
            n += 1
            with self.lock:
                self.counts["throwaways"] += 1
            self.stop.wait(0.1)


def run(
    control: bool,
    minutes: float,
    warmup: float,
    every: float,
    pool: int,
    rate: float,
    trace: bool = False,
):
    if control:
        module = types.SimpleNamespace(Scheduler=PyScheduler)
        where = "pure-Python stand-in (control)"
    else:
        import tickloom

        module = tickloom
        where = tickloom.__file__

    sink = _Sink()
    real_stderr = sys.stderr
    gc.collect()
    baseline = {"threads": threading.active_count(), "tasks": os_threads(), "fds": open_fds()}
    started_wall = datetime.datetime.now(datetime.timezone.utc)

    churn = Churn(module, control, pool, rate)
    sys.stderr = sink
    for _ in range(pool):
        churn.register_one()
    churn.scheduler.start_background()
    threads = [
        threading.Thread(target=churn.churn_thread, name="churn"),
        threading.Thread(target=churn.lister_thread, name="lister-1"),
        threading.Thread(target=churn.lister_thread, name="lister-2"),
        threading.Thread(target=churn.second_scheduler_thread, name="second"),
        threading.Thread(target=churn.throwaway_thread, name="throwaway"),
    ]
    for t in threads:
        t.start()

    samples = []
    first_trace = None
    if trace:
        tracemalloc.start(8)
    start = time.monotonic()
    deadline = start + minutes * 60
    next_sample = start
    while True:
        now = time.monotonic()
        if now >= next_sample:
            churn.check_counts()
            with churn.lock:
                counts = dict(churn.counts)
                size = len(churn.ids)
            samples.append(
                {
                    "minute": (now - start) / 60,
                    "heap_kb": settled_heap_in_use() / KB,
                    "rss_kb": rss() / KB,
                    "py_objects": len(gc.get_objects()),
                    "pool": size,
                    **counts,
                }
            )
            s = samples[-1]
            if trace and first_trace is None and s["minute"] >= warmup:
                first_trace = tracemalloc.take_snapshot()
            print(
                f"  {s['minute']:6.2f} min  heap {s['heap_kb']:9.0f} KB"
                f"  rss {s['rss_kb']:9.0f} KB  objects {s['py_objects']:7d}  pool {size:5d}"
                f"  registered {counts['registered']}",
                flush=True,
            )
            next_sample += every
        if now >= deadline:
            break
        time.sleep(min(0.5, max(0.0, min(next_sample, deadline) - now)))

    if os.environ.get("CHURN_HARD_EXIT"):
        # For a heap profiler: end here, so that what it reports as never freed is what was in
        # use at the last sample. Two runs of different lengths, compared, show what grows.
        sys.stdout.flush()
        os._exit(0)
    if first_trace is not None:
        # What the interpreter's allocator holds now that it did not after the warm-up, by
        # the line that allocated it (native allocations of the module are not traced).
        grown = tracemalloc.take_snapshot().compare_to(first_trace, "traceback")
        tracemalloc.stop()
        print("tracemalloc, largest growth since the warm-up:")
        for stat in grown[:12]:
            print(f"  {stat.size_diff / KB:+8.1f} KB {stat.count_diff:+6d} blocks")
            for line in stat.traceback.format()[-6:]:
                print("      " + line)
    churn.stop.set()
    for t in threads:
        t.join()
    churn.scheduler.shutdown()
    elapsed = time.monotonic() - start
    calls = churn.counts["calls_of_removed"] + sum(st.calls for st in churn.jobs.values())
    churn.check_counts()
    sys.stderr = real_stderr
    del churn.scheduler
    gc.collect()

    # Threads and descriptors back to where they were, with a deadline.
    end_by = time.monotonic() + 30
    while time.monotonic() < end_by:
        after = {"threads": threading.active_count(), "tasks": os_threads(), "fds": open_fds()}
        if after == baseline:
            break
        time.sleep(0.1)
    if after != baseline:
        churn.error(f"threads/fds not back to baseline: {baseline} -> {after}")

    kept = [s for s in samples if s["minute"] >= warmup]
    heap_slope = slope_per_minute([(s["minute"], s["heap_kb"]) for s in kept])
    rss_slope = slope_per_minute([(s["minute"], s["rss_kb"]) for s in kept])
    # Growth that slows down shows as a smaller slope over the second half of the fit.
    late = kept[len(kept) // 2 :]
    heap_slope_late = slope_per_minute([(s["minute"], s["heap_kb"]) for s in late])
    objects_slope = slope_per_minute([(s["minute"], s["py_objects"]) for s in kept])
    result = {
        "what": where,
        "control": control,
        "date": started_wall.strftime("%Y-%m-%d %H:%M UTC"),
        "minutes": elapsed / 60,
        "warmup_minutes": warmup,
        "sample_seconds": every,
        "pool": pool,
        "rate": rate,
        "heap_slope_kb_per_min": heap_slope,
        "heap_slope_late_kb_per_min": heap_slope_late,
        "rss_slope_kb_per_min": rss_slope,
        "objects_slope_per_min": objects_slope,
        # The first `pool` registrations came before the clock started.
        "rates_per_s": {
            "registered": (churn.counts["registered"] - pool) / elapsed,
            "job_calls": calls / elapsed,
            **{
                k: churn.counts[k] / elapsed
                for k in ("removed", "self_removed", "list_jobs", "cycles", "throwaways")
            },
        },
        "tracebacks_written": sink.writes,
        "baseline": baseline,
        "after": after,
        "load_average": os.getloadavg(),
        "errors": churn.errors,
        "samples": samples,
    }
    return result


def report_section(results: list[dict]) -> str:
    main = next((r for r in results if not r["control"]), None)
    control = next((r for r in results if r["control"]), None)
    lead = main or control
    out = [
        "## Memory under churn (bench/churn.py)",
        "",
        f"Measured {lead['date']} with `make bench-churn` on a shared 2-vCPU VM (other work ran "
        f"alongside; load average at the end {lead['load_average'][0]:.2f}). One process for "
        f"{lead['minutes']:.1f} minutes: a pool of ~{lead['pool']:,} jobs (interval 1-5 s, cron, "
        "always failing with and without retries, flaky with a retry, outliving their timeout, "
        f"removing themselves, allowed to overlap), ~{lead['rate']:.0f} registrations and "
        "removals per second each, 2 threads calling list_jobs(), "
        "start_background()/shutdown() cycles of a second scheduler, and throw-away "
        "schedulers in reference cycles. Heap in use is glibc's mallinfo2() uordblks + "
        "hblkhd, sampled every "
        f"{lead['sample_seconds']:.0f} s; slopes are least-squares fits after a "
        f"{lead['warmup_minutes']:.0f}-minute warm-up. The control runs the same shape against a "
        "pure-Python stand-in scheduler, without tickloom.",
        "",
        "| Run | Heap in use, slope | Heap in use, after warm-up → end | RSS, slope "
        "| Python objects, slope | Job calls/s | Registrations/s | Removals/s | list_jobs()/s "
        "| Second-scheduler cycles/s | Throw-aways/s | Checks |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in (main, control):
        if r is None:
            continue
        rates = r["rates_per_s"]
        kept = [s for s in r["samples"] if s["minute"] >= r["warmup_minutes"]]
        out.append(
            f"| {'control (pure Python)' if r['control'] else 'tickloom'} "
            f"| {r['heap_slope_kb_per_min']:+.1f} KB/min "
            f"({r['heap_slope_late_kb_per_min']:+.1f} over the second half) "
            f"| {kept[0]['heap_kb']:,.0f} → {kept[-1]['heap_kb']:,.0f} KB "
            f"| {r['rss_slope_kb_per_min']:+.1f} KB/min "
            f"| {r['objects_slope_per_min']:+.1f} /min "
            f"| {rates['job_calls']:.0f} | {rates['registered']:.1f} "
            f"| {rates['removed'] + rates['self_removed']:.1f} "
            f"| {rates['list_jobs']:.1f} | {rates['cycles']:.2f} | {rates['throwaways']:.2f} "
            f"| {'passed' if not r['errors'] else 'FAILED: ' + '; '.join(r['errors'][:3])} |"
        )
    if main:
        verdict = "met" if main["heap_slope_kb_per_min"] <= 10 else "missed"
        out += [
            "",
            f"Target: heap in use grows by at most 10 KB/min under churn: {verdict} "
            f"({main['heap_slope_kb_per_min']:+.1f} KB/min over {main['minutes']:.1f} min).",
        ]
    return "\n".join(out) + "\n"


NOTES = "### Where the growth is"


def write_report(path: str, section: str) -> None:
    """Puts the section into REPORT.md in place of an older one, or at the end.

    The old section's NOTES subsection, written by hand from a profiler's findings, stays.
    """
    with open(path, encoding="utf-8") as f:
        text = f.read()
    heading = "## Memory under churn"
    start = text.find(heading)
    if start == -1:
        text = text.rstrip("\n") + "\n\n" + section
    else:
        end = text.find("\n## ", start + len(heading))
        old = text[start : end + 1] if end != -1 else text[start:]
        notes = old.find(NOTES)
        if notes != -1:
            section += "\n" + old[notes:].rstrip("\n") + "\n"
        text = text[:start] + section + (text[end + 1 :] if end != -1 else "")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control", action="store_true", help="pure-Python stand-in, no tickloom")
    parser.add_argument("--json", help="write the result, samples included, to this file")
    parser.add_argument(
        "--tracemalloc",
        action="store_true",
        help="print what Python allocations grew after the warm-up (slows the run down)",
    )
    parser.add_argument(
        "--report",
        nargs="+",
        metavar="JSON",
        help="only write the section of bench/REPORT.md from these results and exit",
    )
    args = parser.parse_args()
    if args.report:
        results = []
        for path in args.report:
            with open(path, encoding="utf-8") as f:
                results.append(json.load(f))
        write_report(os.path.join(HERE, "REPORT.md"), report_section(results))
        print(report_section(results))
        return 0

    minutes = env_float("CHURN_MINUTES", 12)
    warmup = env_float("CHURN_WARMUP_MINUTES", min(2, minutes / 5))
    every = env_float("CHURN_SAMPLE_SECONDS", 10)
    pool = int(env_float("CHURN_POOL", 2000))
    rate = env_float("CHURN_RATE", 40)
    kind = "control (pure Python)" if args.control else "tickloom"
    print(f"churn, {kind}: {minutes:g} min, warm-up {warmup:g} min, pool {pool}, {rate:g}/s")
    result = run(args.control, minutes, warmup, every, pool, rate, args.tracemalloc)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
    rates = ", ".join(f"{k} {v:.2f}/s" for k, v in result["rates_per_s"].items())
    print(f"rates: {rates}")
    print(f"threads and fds: baseline {result['baseline']}, after {result['after']}")
    print(
        f"heap in use slope: {result['heap_slope_kb_per_min']:+.1f} KB/min "
        f"({result['heap_slope_late_kb_per_min']:+.1f} KB/min over the second half); "
        f"RSS slope: {result['rss_slope_kb_per_min']:+.1f} KB/min; "
        f"Python objects slope: {result['objects_slope_per_min']:+.1f} /min "
        f"(after {warmup:g} min of warm-up)"
    )
    if result["errors"]:
        print("CHECKS FAILED:")
        for e in result["errors"]:
            print("  " + e)
        return 1
    print("checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
