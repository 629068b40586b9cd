"""A web application whose one job records each firing with the pid that ran it.

`asgi` serves uvicorn and starts the scheduler in its lifespan; `wsgi` serves
gunicorn, whose hooks start it. FIRINGS names the file each firing is appended to.
"""

from __future__ import annotations

import os
import tempfile
import time

import tickloom
from file_lock import start_in_one_process

scheduler = tickloom.Scheduler(max_workers=1)


@scheduler.every("1s")
def record_firing() -> None:
    with open(os.environ["FIRINGS"], "a") as out:
        out.write(f"{os.getpid()} {time.time():.3f}\n")


if os.environ.get("START_AT_IMPORT") == "1":
    scheduler.start_background()


def wsgi(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [str(os.getpid()).encode()]


async def asgi(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                lock = os.path.join(tempfile.gettempdir(), "firing_app-scheduler.lock")
                start_in_one_process(scheduler, lock)
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                scheduler.shutdown()
                await send({"type": "lifespan.shutdown.complete"})
                return
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": str(os.getpid()).encode()})
