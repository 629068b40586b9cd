"""A health check for a FastAPI application that runs a scheduler: `/healthz` answers 503
once the dispatch loop has not completed a pass for 2 seconds, or is not running.

Run with `uvicorn healthz:app --app-dir examples/observe` and point the orchestrator's
liveness probe at http://127.0.0.1:8000/healthz.

A healthy loop completes a pass at least every 200 ms, even with nothing due, so 2 s
without one means it is stuck (a pass that cannot get the scheduler's own lock, say)
rather than idle. `Scheduler.stats()` takes no lock and runs no job code, so the probe
answers even then, and costs microseconds. The answer carries the whole snapshot, for
a human who opens the page; a probe looks only at the status code.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from typing import TYPE_CHECKING

import tickloom
from fastapi import FastAPI
from fastapi.responses import JSONResponse

if TYPE_CHECKING:
    from tickloom import SchedulerStats  # a name for type checkers only

MAX_PASS_AGE = 2.0  # seconds

scheduler = tickloom.Scheduler(max_workers=2)
log = logging.getLogger("healthz")


@scheduler.every("1s")
def heartbeat() -> None:
    pass


def log_failures(event: tickloom.Event) -> None:
    # Runs on a scheduler worker: keep it short, and never block.
    log.warning("job %s %s (attempt %d): %r", event.name, event.event, event.attempt, event.error)


scheduler.add_listener(log_failures, events=["failed", "timed_out"])


@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncIterator[None]:
    scheduler.start_background()
    try:
        yield
    finally:
        await asyncio.to_thread(scheduler.shutdown)


app = FastAPI(lifespan=lifespan)


def healthy(stats: SchedulerStats) -> bool:
    age = stats["seconds_since_pass"]
    return stats["loop_running"] and age is not None and age <= MAX_PASS_AGE


@app.get("/healthz")
def healthz() -> JSONResponse:
    stats = scheduler.stats()
    return JSONResponse(dict(stats), status_code=200 if healthy(stats) else 503)
