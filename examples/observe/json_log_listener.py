"""Structured logging: one JSON line per job event, through the `logging` module.

Add the listener to a scheduler and every attempt of every job logs a line such as

    {"event": "retrying", "job_id": "...", "name": "sync_orders", "attempt": 1,
     "duration": 0.0021, "lateness": 0.0004, "error": "ConnectionError: database not ready"}

(on one line), at INFO for "started" and "succeeded", WARNING for "retrying" and
"coalesced", ERROR for "failed" and "timed_out". The message itself is the JSON, so a
plain `%(message)s` handler writes JSON lines that a log shipper parses as they are; the
same fields travel on the record as `record.tickloom`, for a formatter that merges them
into a JSON document of its own (with the time, the logger and the thread, say).

Run `python examples/observe/json_log_listener.py` to see the lines of a job that fails
once and succeeds on its retry.
"""

from __future__ import annotations

import json
import logging
import sys
import threading
from typing import Any

import tickloom

LEVELS = {
    "started": logging.INFO,
    "succeeded": logging.INFO,
    "retrying": logging.WARNING,
    "coalesced": logging.WARNING,
    "failed": logging.ERROR,
    "timed_out": logging.ERROR,
}


def event_fields(event: tickloom.Event) -> dict[str, Any]:
    """The event as a dict of JSON values; `error` is "Type: message" or None."""
    error = event.error
    return {
        "event": event.event,
        "job_id": event.job_id,
        "name": event.name,
        "attempt": event.attempt,
        "duration": event.duration,
        "lateness": event.lateness,
        "error": None if error is None else f"{type(error).__name__}: {error}",
    }


class JsonLogListener:
    """A listener for `Scheduler.add_listener()` that logs each event as one JSON line.

    It runs on the scheduler's worker threads, as every listener does: a handler that
    blocks (a network handler with the collector down) holds a worker. Put a
    `logging.handlers.QueueHandler` in front of such a handler.
    """

    def __init__(self, logger: logging.Logger | None = None) -> None:
        self.logger = logger or logging.getLogger("tickloom.events")

    def __call__(self, event: tickloom.Event) -> None:
        level = LEVELS.get(event.event, logging.INFO)
        if not self.logger.isEnabledFor(level):
            return  # skips the JSON encoding of lines nobody keeps
        fields = event_fields(event)
        # default=str: a field this recipe does not know yet still logs, as text.
        self.logger.log(level, json.dumps(fields, default=str), extra={"tickloom": fields})


def main() -> None:
    logging.basicConfig(stream=sys.stdout, level=logging.INFO, format="%(message)s")
    scheduler = tickloom.Scheduler(max_workers=2)
    scheduler.add_listener(JsonLogListener())
    done = threading.Event()
    calls = 0

    def sync_orders() -> None:
        nonlocal calls
        calls += 1
        if calls == 1:
            raise ConnectionError("database not ready")

    def on_end(event: tickloom.Event) -> None:
        if event.event in ("succeeded", "failed", "timed_out"):
            done.set()

    scheduler.add_listener(on_end)
    scheduler.every("1s", sync_orders, max_retries=1, retry_backoff=0.1)
    scheduler.start_background()
    try:
        done.wait(timeout=30)
    finally:
        scheduler.shutdown()


if __name__ == "__main__":
    main()
