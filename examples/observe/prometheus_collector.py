"""Prometheus metrics for a scheduler: a custom collector built from `stats()` and a listener.

From the listener, kept as the runs end:

    tickloom_runs_total{job_name, outcome}        counter; outcome is succeeded, failed
                                                  or timed_out
    tickloom_run_duration_seconds{job_name}       histogram; first attempt's start to the
                                                  last attempt's end, retries included
    tickloom_lateness_seconds{job_name}           histogram; due time to first start
    tickloom_running_runs                         gauge; runs started and not yet ended

From `stats()`, read at each scrape (it takes none of the scheduler's locks, so a scrape
answers even while the loop is wedged): tickloom_loop_running, tickloom_seconds_since_pass,
tickloom_workers, tickloom_busy_workers, tickloom_queued, tickloom_jobs, and the counters
tickloom_passes_total, tickloom_errors_total, tickloom_timeouts_total,
tickloom_coalesced_total, tickloom_listener_errors_total, tickloom_events_dropped_total,
tickloom_missed_total.
Alert on `tickloom_seconds_since_pass > 2` for a wedged loop, as examples/observe/healthz.py
does.

Run `python examples/observe/prometheus_collector.py --port 8000` and scrape
http://127.0.0.1:8000/metrics; it runs two demonstration jobs, one failing every other
time, until Ctrl-C or SIGTERM. In an application, `SchedulerCollector(scheduler)` and
register it with `prometheus_client.REGISTRY.register()` (or the registry your web
framework's exporter serves).
"""

from __future__ import annotations

import argparse
import bisect
import random
import signal
import threading
import time
from collections import defaultdict
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field

import tickloom
from prometheus_client import CollectorRegistry, start_http_server
from prometheus_client.core import (
    CounterMetricFamily,
    GaugeMetricFamily,
    HistogramMetricFamily,
    Metric,
)
from prometheus_client.registry import Collector

DURATION_BUCKETS = (0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0)
LATENESS_BUCKETS = (0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 5.0)
ENDINGS = ("succeeded", "failed", "timed_out")

# (metric name, stats() key, help) for what stats() holds as a gauge or as a total.
STATS_GAUGES = (
    ("workers", "workers", "Worker threads running."),
    ("busy_workers", "busy_workers", "Worker threads running jobs or listeners."),
    ("queued", "queued", "Firings handed to the workers and not yet taken."),
    ("jobs", "jobs", "Registered jobs."),
)
STATS_COUNTERS = (
    ("passes", "passes", "Passes of the dispatch loop completed."),
    ("errors", "errors", "Runs that failed or timed out."),
    ("timeouts", "timeouts", "Runs that outlived their time-out."),
    ("coalesced", "coalesced", "Firings skipped at max_instances."),
    ("listener_errors", "listener_errors", "Listener calls that raised."),
    ("events_dropped", "events_dropped", "Coalesced events dropped."),
    ("missed", "missed", "Firings not run for being later than their misfire_grace."),
)


@dataclass
class _Histogram:
    bounds: Sequence[float]
    counts: list[int] = field(default_factory=list)  # per bucket, not cumulative; +Inf last
    total: float = 0.0

    def observe(self, value: float) -> None:
        if not self.counts:
            self.counts = [0] * (len(self.bounds) + 1)
        self.counts[bisect.bisect_left(self.bounds, value)] += 1
        self.total += value

    def buckets(self) -> list[tuple[str, float]]:
        cumulative: list[tuple[str, float]] = []
        running = 0
        for bound, count in zip([*map(str, self.bounds), "+Inf"], self.counts, strict=True):
            running += count
            cumulative.append((bound, running))
        return cumulative


class SchedulerCollector(Collector):
    """Adds a listener to `scheduler`; collects its metrics at each scrape."""

    def __init__(self, scheduler: tickloom.Scheduler, prefix: str = "tickloom") -> None:
        self.scheduler = scheduler
        self.prefix = prefix
        # The listener runs on the workers, the scrape on the HTTP server's thread.
        self._lock = threading.Lock()
        self._runs: dict[tuple[str, str], int] = defaultdict(int)
        self._durations: dict[str, _Histogram] = {}
        self._lateness: dict[str, _Histogram] = {}
        self._running = 0
        scheduler.add_listener(
            self._on_event, events=["started", "succeeded", "failed", "timed_out"]
        )

    def _on_event(self, event: tickloom.Event) -> None:
        if event.event == "started":
            if event.attempt == 1:
                with self._lock:
                    self._running += 1
            return
        lateness = event.lateness or 0.0
        duration = None
        if event.started_at is not None and event.duration is not None:
            # lateness is from the due time to the first attempt's start.
            first_start = event.scheduled_at + lateness
            duration = max(0.0, event.started_at + event.duration - first_start)
        with self._lock:
            # A run that began before the listener was added ends without its start.
            self._running = max(0, self._running - 1)
            self._runs[(event.name, event.event)] += 1
            self._lateness.setdefault(event.name, _Histogram(LATENESS_BUCKETS)).observe(lateness)
            if duration is not None:
                hist = self._durations.setdefault(event.name, _Histogram(DURATION_BUCKETS))
                hist.observe(duration)

    def collect(self) -> Iterator[Metric]:
        p = self.prefix
        stats = self.scheduler.stats()
        yield GaugeMetricFamily(
            f"{p}_loop_running", "1 while a loop runs.", value=int(stats["loop_running"])
        )
        age = stats["seconds_since_pass"]
        if age is not None:  # no sample before the first pass: absent, not zero
            yield GaugeMetricFamily(
                f"{p}_seconds_since_pass", "Seconds since the loop completed a pass.", value=age
            )
        for name, key, text in STATS_GAUGES:
            yield GaugeMetricFamily(f"{p}_{name}", text, value=stats[key])  # type: ignore[literal-required]
        for name, key, text in STATS_COUNTERS:
            yield CounterMetricFamily(f"{p}_{name}", text, value=stats[key])  # type: ignore[literal-required]

        with self._lock:
            runs = dict(self._runs)
            durations = {k: (h.buckets(), h.total) for k, h in self._durations.items()}
            lateness = {k: (h.buckets(), h.total) for k, h in self._lateness.items()}
            running = self._running
        counter = CounterMetricFamily(
            f"{p}_runs", "Runs that ended, by outcome.", labels=["job_name", "outcome"]
        )
        for (job_name, outcome), count in sorted(runs.items()):
            counter.add_metric([job_name, outcome], count)
        yield counter
        for metric, text, hists in (
            ("run_duration_seconds", "First attempt's start to last attempt's end.", durations),
            ("lateness_seconds", "Due time to the first attempt's start.", lateness),
        ):
            family = HistogramMetricFamily(f"{p}_{metric}", text, labels=["job_name"])
            for job_name, (buckets, total) in sorted(hists.items()):
                family.add_metric([job_name], buckets, sum_value=total)
            yield family
        yield GaugeMetricFamily(f"{p}_running_runs", "Runs started, not yet ended.", value=running)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()

    scheduler = tickloom.Scheduler(max_workers=2)
    registry = CollectorRegistry()
    registry.register(SchedulerCollector(scheduler))
    calls = 0

    @scheduler.every("1s")
    def report() -> None:
        time.sleep(random.uniform(0.01, 0.1))

    @scheduler.every("1s")
    def flaky_sync() -> None:
        nonlocal calls
        calls += 1
        if calls % 2 == 0:
            raise ConnectionError("upstream not ready")

    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    server, server_thread = start_http_server(args.port, addr=args.host, registry=registry)
    scheduler.start_background()
    print(f"serving http://{args.host}:{args.port}/metrics", flush=True)
    try:
        while not stop.wait(0.5):  # a short wait in Python code: signals get through
            pass
    finally:
        scheduler.shutdown()
        server.shutdown()
        server_thread.join()


if __name__ == "__main__":
    main()
