"""The clock: `python rq_clock_host.py NAME`. Under the PostgreSQL leader, queues
`record(NAME)` every second. The queue is reached through CLOCK_REDIS_URL (REDIS_URL
if unset)."""

from __future__ import annotations

import os
import signal
import sys
import threading
import time

import redis
import tickloom
from pg_leader import Lease, run_as_leader
from redis.backoff import NoBackoff
from redis.retry import Retry
from rq import Queue
from rq_clock import enqueue_each_firing

HOST = sys.argv[1] if len(sys.argv) > 1 else "clock"
url = os.environ.get("CLOCK_REDIS_URL") or os.environ["REDIS_URL"]
client = redis.Redis.from_url(
    url, socket_timeout=0.5, socket_connect_timeout=0.5, retry=Retry(NoBackoff(), 0)
)
queue = Queue("tickloom", connection=client)


def build(lease: Lease) -> tickloom.Scheduler:
    scheduler = tickloom.Scheduler()
    scheduler.every("1s", enqueue_each_firing(lease, queue, "rq_tasks.record", HOST, period=1))
    return scheduler


def say(what: str) -> None:
    print(f"{what} {HOST} {time.time():.3f}", flush=True)


stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
say("standby")
run_as_leader(
    os.environ["DSN"],
    77,
    build,
    stop=stop,
    on_leader=lambda: say("leader"),
    on_standby=lambda: say("stepped-down"),
)
