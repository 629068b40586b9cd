"""OpenTelemetry tracing: one span per run of a job, from a listener.

The span of a run starts at its first attempt's "started" event and ends with the
run's last event ("succeeded", "failed" or "timed_out"), so it covers the retries and
their back-off. It carries the job's id and name, the number of attempts and the
lateness; each failed attempt's exception is recorded on it (`span.record_exception`),
and a run that failed or timed out ends with status ERROR. The span's times are the
scheduler's own: the first attempt's start, and the last attempt's end.

All events of a run come on the worker thread that runs it, in order, so the span is
also made the current span on that thread while the run lasts: spans the job opens
itself (an instrumented HTTP client's, a database driver's) become its children.

Run `python examples/observe/otel_spans.py` to see the spans of a job that fails once
and succeeds on its retry, printed by the SDK's console exporter. In an application,
configure the SDK (an OTLP exporter behind a BatchSpanProcessor) as usual and add
`RunSpans()` as a listener; it uses the global tracer provider unless given one.
"""

from __future__ import annotations

import threading
from contextvars import Token
from dataclasses import dataclass

import tickloom
from opentelemetry import context, trace
from opentelemetry.context import Context
from opentelemetry.trace import Span, Status, StatusCode

ENDINGS = ("succeeded", "failed", "timed_out")


def nanoseconds(unix_seconds: float) -> int:
    return int(unix_seconds * 1e9)


@dataclass
class _Run:
    span: Span
    token: Token[Context]  # from context.attach(), to restore the worker's context at the end


class RunSpans:
    """A listener for `Scheduler.add_listener()` that traces each run as one span."""

    def __init__(self, tracer_provider: trace.TracerProvider | None = None) -> None:
        self.tracer = trace.get_tracer(__name__, tracer_provider=tracer_provider)
        # Runs in progress, by worker thread: a worker runs one run at a time, and
        # two runs of one job (max_instances > 1) run on two workers.
        self._runs: dict[int, _Run] = {}
        self._lock = threading.Lock()

    def __call__(self, event: tickloom.Event) -> None:
        kind = event.event
        if kind == "coalesced":
            return  # a firing skipped, not a run
        worker = threading.get_ident()
        if kind == "started" and event.attempt == 1:
            self._start(worker, event)
            return
        with self._lock:
            run = self._runs.get(worker) if kind not in ENDINGS else self._runs.pop(worker, None)
        if run is None:
            return  # the run began before this listener was added
        span = run.span
        span.set_attribute("tickloom.attempts", event.attempt)
        if kind == "started":
            span.add_event("attempt started", {"tickloom.attempt": event.attempt})
        elif kind == "retrying" and event.error is not None:
            span.record_exception(event.error, {"tickloom.attempt": event.attempt})
        elif kind == "failed" and event.error is not None:
            span.record_exception(event.error, {"tickloom.attempt": event.attempt})
            reason = f"{type(event.error).__name__}: {event.error}"
            span.set_status(Status(StatusCode.ERROR, reason))
        elif kind == "timed_out":
            span.set_status(Status(StatusCode.ERROR, "timed out"))
        if kind in ENDINGS:
            self._end(run, event)

    def _start(self, worker: int, event: tickloom.Event) -> None:
        started_at = event.started_at if event.started_at is not None else event.scheduled_at
        span = self.tracer.start_span(
            f"job {event.name}",
            start_time=nanoseconds(started_at),
            attributes={
                "tickloom.job.id": event.job_id,
                "tickloom.job.name": event.name,
                "tickloom.attempts": 1,
                "tickloom.lateness": event.lateness or 0.0,
                "tickloom.scheduled_at": event.scheduled_at,
            },
        )
        token = context.attach(trace.set_span_in_context(span))
        with self._lock:
            self._runs[worker] = _Run(span, token)

    def _end(self, run: _Run, event: tickloom.Event) -> None:
        try:
            context.detach(run.token)
        finally:
            end = None
            if event.started_at is not None and event.duration is not None:
                end = nanoseconds(event.started_at + event.duration)
            run.span.end(end_time=end)


def main() -> None:
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import ConsoleSpanExporter, SimpleSpanProcessor

    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(ConsoleSpanExporter()))
    scheduler = tickloom.Scheduler(max_workers=2)
    scheduler.add_listener(RunSpans(provider))
    done = threading.Event()
    calls = 0

    def sync_orders() -> None:
        nonlocal calls
        calls += 1
        if calls == 1:
            raise ConnectionError("database not ready")

    def on_end(event: tickloom.Event) -> None:
        if event.event in ENDINGS:
            done.set()

    scheduler.add_listener(on_end)
    scheduler.every("1s", sync_orders, max_retries=1, retry_backoff=0.1)
    scheduler.start_background()
    try:
        done.wait(timeout=30)
    finally:
        scheduler.shutdown()
        provider.shutdown()


if __name__ == "__main__":
    main()
