"""The clock: under the PostgreSQL leader, queue `record(n)` every second, n = 1, 2, …"""

from __future__ import annotations

import itertools
import os
import signal
import threading

import redis
import tickloom
from pg_leader import run_as_leader
from rq import Queue
from rq_clock import enqueue_each_firing

queue = Queue("tickloom", connection=redis.Redis.from_url(os.environ["REDIS_URL"]))
numbers = itertools.count(1)


def build() -> tickloom.Scheduler:
    scheduler = tickloom.Scheduler()

    def fire() -> None:
        enqueue_each_firing(queue, "rq_tasks.record", f"firing-{next(numbers)}")()

    scheduler.every("1s", fire)
    return scheduler


stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
run_as_leader(
    os.environ["DSN"], 77, build, stop=stop, on_leader=lambda: print("leader", flush=True)
)
