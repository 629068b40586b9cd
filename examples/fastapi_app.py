"""A FastAPI application that runs a scheduler beside its routes.

Run with `uvicorn fastapi_app:app --app-dir examples` and open http://127.0.0.1:8000/jobs.

The scheduler starts in the lifespan, that is inside the server process after any
fork, and stops when the server does. With several worker processes every worker runs
the lifespan and so its own scheduler; see the README for running it in exactly one.
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from typing import TYPE_CHECKING

import tickloom
from fastapi import FastAPI

if TYPE_CHECKING:
    from tickloom import JobInfo  # a name for type checkers only

scheduler = tickloom.Scheduler(max_workers=2)
heartbeats = 0


@scheduler.every("1s")
def heartbeat() -> None:
    global heartbeats
    heartbeats += 1


@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncIterator[None]:
    scheduler.start_background()  # returns at once: the event loop is never blocked
    try:
        yield
    finally:
        # shutdown() waits for running jobs; a thread keeps the event loop free meanwhile,
        # which matters when a job waits on a coroutine submitted to this loop.
        await asyncio.to_thread(scheduler.shutdown)


app = FastAPI(lifespan=lifespan)


@app.get("/jobs", response_model=None)  # plain dicts, served as they are
def jobs() -> list[JobInfo]:
    return scheduler.list_jobs()


@app.get("/heartbeats")
def heartbeat_count() -> dict[str, int]:
    return {"heartbeats": heartbeats}
