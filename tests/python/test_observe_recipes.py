"""The observability recipes of examples/observe/ on a real scheduler: the JSON log lines,
the OpenTelemetry spans and the Prometheus collector's figures of runs that fail, retry,
succeed and time out. (A real Prometheus server scrapes the collector in tests/deploy.)"""

from __future__ import annotations

import json
import logging
import subprocess
import sys
import threading
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
import tickloom
from conftest import child_env, wait_for

OBSERVE = Path(__file__).resolve().parents[2] / "examples" / "observe"
sys.path.insert(0, str(OBSERVE))
import json_log_listener  # noqa: E402


class ConnectionTrouble(Exception):
    pass


def failing_times(n: int, message: str = "database\nnot ready") -> Callable[[], None]:
    """A job that raises on its first n calls, then returns."""
    calls: list[int] = []

    def run() -> None:
        calls.append(1)
        if len(calls) <= n:
            raise ConnectionTrouble(message)

    run.__name__ = "sync_orders"  # the job's name in events and list_jobs()
    return run


@pytest.fixture
def scheduler() -> Iterator[tickloom.Scheduler]:
    s = tickloom.Scheduler(max_workers=2)
    yield s
    s.shutdown()


class Lines(logging.Handler):
    """Keeps each record's formatted line and level."""

    def __init__(self) -> None:
        super().__init__()
        self.lines: list[tuple[int, str]] = []
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.lines.append((record.levelno, self.format(record)))
        self.records.append(record)


@pytest.fixture
def captured() -> Iterator[tuple[logging.Logger, Lines]]:
    logger = logging.getLogger(f"test.observe.{id(object())}")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    handler = Lines()
    logger.addHandler(handler)
    yield logger, handler
    logger.removeHandler(handler)


@pytest.mark.parametrize(
    ("failures", "max_retries", "expected"),
    [
        (
            1,
            1,
            [
                ("started", 1, logging.INFO),
                ("retrying", 1, logging.WARNING),
                ("started", 2, logging.INFO),
                ("succeeded", 2, logging.INFO),
            ],
        ),
        (
            3,
            1,
            [
                ("started", 1, logging.INFO),
                ("retrying", 1, logging.WARNING),
                ("started", 2, logging.INFO),
                ("failed", 2, logging.ERROR),
            ],
        ),
    ],
    ids=["fails-then-succeeds", "retries-exhausted"],
)
def test_json_lines_of_a_retried_run(scheduler, captured, failures, max_retries, expected):
    logger, handler = captured
    scheduler.add_listener(json_log_listener.JsonLogListener(logger))
    job_id = scheduler.every(
        "1s", failing_times(failures), max_retries=max_retries, retry_backoff=0
    )
    scheduler.start_background()
    wait_for(lambda: len(handler.lines) >= len(expected), timeout=30, what="the run's lines")

    lines = handler.lines[: len(expected)]
    # One line each, even for an error message with a line break in it.
    assert all("\n" not in text for _, text in lines), lines
    docs = [json.loads(text) for _, text in lines]
    assert [
        (d["event"], d["attempt"], level) for d, (level, _) in zip(docs, lines, strict=True)
    ] == expected
    assert {d["job_id"] for d in docs} == {job_id}
    assert {d["name"] for d in docs} == {"sync_orders"}
    assert set(docs[0]) == {"event", "job_id", "name", "attempt", "duration", "lateness", "error"}
    # Lateness belongs to the run: the same on each of its lines.
    assert len({d["lateness"] for d in docs}) == 1 and docs[0]["lateness"] >= 0
    for doc in docs:
        if doc["event"] == "started":
            assert doc["duration"] is None and doc["error"] is None
        else:
            assert doc["duration"] >= 0
    assert docs[1]["error"] == "ConnectionTrouble: database\nnot ready"
    assert docs[3]["error"] == (None if expected[3][0] == "succeeded" else docs[1]["error"])
    # The same fields ride on the record for a formatter of one's own.
    assert handler.records[0].tickloom == docs[0]


def test_json_lines_skip_levels_the_logger_drops(scheduler, captured):
    logger, handler = captured
    logger.setLevel(logging.WARNING)
    scheduler.add_listener(json_log_listener.JsonLogListener(logger))
    scheduler.every("1s", failing_times(1), max_retries=1, retry_backoff=0)
    scheduler.start_background()
    wait_for(lambda: scheduler.stats()["runs"] >= 1, timeout=30, what="a run")
    assert [json.loads(text)["event"] for _, text in handler.lines] == ["retrying"]


def test_json_log_example_runs_as_shipped():
    result = subprocess.run(
        [sys.executable, str(OBSERVE / "json_log_listener.py")],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    events = [json.loads(line)["event"] for line in result.stdout.splitlines()]
    assert events == ["started", "retrying", "started", "succeeded"], result.stdout


@pytest.fixture
def spans():
    """The OpenTelemetry SDK with an in-memory exporter; yields the provider and exporter."""
    pytest.importorskip("opentelemetry.sdk")
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    provider = TracerProvider()
    exporter = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield provider, exporter
    provider.shutdown()


def run_spans(exporter) -> list:
    return [s for s in exporter.get_finished_spans() if s.name.startswith("job ")]


@pytest.mark.parametrize(
    ("failures", "timeout", "attempts", "status", "exceptions"),
    [
        (0, None, 1, "UNSET", 0),
        (1, None, 2, "UNSET", 1),
        (5, None, 2, "ERROR", 2),
        (-1, 0.05, 1, "ERROR", 0),
    ],
    ids=["succeeds", "fails-then-succeeds", "retries-exhausted", "times-out"],
)
def test_one_span_per_run(
    scheduler, spans, caplog, failures, timeout, attempts, status, exceptions
):
    import otel_spans

    provider, exporter = spans
    tracer = provider.get_tracer("the job's own")
    release = threading.Event()
    job = failing_times(max(failures, 0))

    def sync_orders() -> None:
        with tracer.start_as_current_span("inner"):
            pass
        if failures < 0:
            release.wait(10)  # outlives its time-out, then returns
        job()

    scheduler.add_listener(otel_spans.RunSpans(provider))
    job_id = scheduler.every("1s", sync_orders, max_retries=1, retry_backoff=0, timeout=timeout)
    scheduler.start_background()
    if failures < 0:
        wait_for(lambda: scheduler.stats()["timeouts"] >= 1, timeout=30, what="a time-out")
        release.set()
    (span,) = wait_for(lambda: run_spans(exporter)[:1], timeout=30, what="a run's span")
    scheduler.shutdown()

    attrs = dict(span.attributes)
    assert span.name == "job sync_orders"
    assert attrs["tickloom.job.id"] == job_id
    assert attrs["tickloom.job.name"] == "sync_orders"
    assert attrs["tickloom.attempts"] == attempts
    assert attrs["tickloom.lateness"] >= 0
    assert span.status.status_code.name == status
    errors = [e for e in span.events if e.name == "exception"]
    assert len(errors) == exceptions
    for error in errors:
        assert error.attributes["exception.type"].endswith("ConnectionTrouble")
        assert error.attributes["exception.message"] == "database\nnot ready"
    if status == "ERROR" and exceptions:
        assert span.status.description == "ConnectionTrouble: database\nnot ready"
    assert span.end_time >= span.start_time
    # The job's own spans are children of its run's, one per attempt.
    inner = [s for s in exporter.get_finished_spans() if s.name == "inner"]
    mine = [s for s in inner if s.parent is not None and s.parent.span_id == span.context.span_id]
    assert len(mine) == attempts
    # Each run's context was detached where it was attached: on its worker.
    assert not [r for r in caplog.records if r.name.startswith("opentelemetry")], caplog.text


def test_otel_example_runs_as_shipped():
    pytest.importorskip("opentelemetry.sdk")
    result = subprocess.run(
        [sys.executable, str(OBSERVE / "otel_spans.py")],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert '"name": "job sync_orders"' in result.stdout, result.stdout
    assert '"tickloom.attempts": 2' in result.stdout, result.stdout


def test_prometheus_collector_counts_runs_in_progress_and_their_outcomes(scheduler):
    pytest.importorskip("prometheus_client")
    import prometheus_collector
    from prometheus_client import CollectorRegistry

    registry = CollectorRegistry()
    registry.register(prometheus_collector.SchedulerCollector(scheduler))
    release = threading.Event()

    def stuck() -> None:
        release.wait(10)  # outlives its time-out, then returns

    scheduler.every("1s", stuck, timeout=0.05)
    scheduler.every("1s", failing_times(1), max_retries=1, retry_backoff=0)
    scheduler.every("1s", failing_times(10))
    scheduler.start_background()

    def sample(name: str, **labels: str) -> float | None:
        return registry.get_sample_value(name, labels)

    wait_for(lambda: sample("tickloom_timeouts_total"), timeout=30, what="a time-out")
    # Timed out but still running: counted by stats() at once, as a run on its return.
    assert sample("tickloom_running_runs") >= 1
    assert sample("tickloom_runs_total", job_name="stuck", outcome="timed_out") is None
    release.set()
    outcomes = {
        ("stuck", "timed_out"),
        ("sync_orders", "succeeded"),  # on its retry
        ("sync_orders", "failed"),
    }
    wait_for(
        lambda: all(sample("tickloom_runs_total", job_name=j, outcome=o) for j, o in outcomes),
        timeout=30,
        what="each outcome",
    )
    # The stuck run's duration covers the wait, far beyond its time-out.
    assert sample("tickloom_run_duration_seconds_bucket", job_name="stuck", le="0.025") == 0
    assert sample("tickloom_run_duration_seconds_count", job_name="stuck") >= 1
    assert sample("tickloom_lateness_seconds_count", job_name="sync_orders") >= 2
    assert sample("tickloom_loop_running") == 1
    assert sample("tickloom_jobs") == 3
