"""`async def` jobs on a FastAPI application's own event loop.

Run with `uvicorn async_jobs:app --app-dir examples` and open http://127.0.0.1:8000/counts.

The scheduler is made in the lifespan, where the server's event loop is running, and is given
that loop: each run of an `async def` job is a task on it, so the job may use the application's
own asyncio objects (here a queue and a lock) and holds no worker thread while it awaits.
"""

from __future__ import annotations

import asyncio
import threading
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager

import tickloom
from fastapi import FastAPI

counts = {"produced": 0, "consumed": 0, "off_the_loop": 0}


@asynccontextmanager
async def lifespan(app: FastAPI) -> AsyncIterator[None]:
    loop = asyncio.get_running_loop()
    loop_thread = threading.get_ident()
    queue: asyncio.Queue[int] = asyncio.Queue()
    lock = asyncio.Lock()
    scheduler = tickloom.Scheduler(max_workers=2, loop=loop)

    @scheduler.every("1s", timeout=5)
    async def produce() -> None:
        if threading.get_ident() != loop_thread:
            counts["off_the_loop"] += 1
        async with lock:
            counts["produced"] += 1
            await queue.put(counts["produced"])

    async def consume() -> None:
        while True:
            await queue.get()
            async with lock:
                counts["consumed"] += 1

    consumer = asyncio.create_task(consume())
    scheduler.start_background()
    try:
        yield
    finally:
        # Called on the event loop's thread: it waits for the dispatch loop and any plain job,
        # and cancels the coroutine runs still on this loop instead of waiting for them.
        scheduler.shutdown()
        consumer.cancel()


app = FastAPI(lifespan=lifespan)


@app.get("/counts")
def read_counts() -> dict[str, int]:
    return counts
