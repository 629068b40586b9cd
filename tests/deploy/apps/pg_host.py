"""One of several hosts: `python pg_host.py NAME`. Leads through pg_leader, and records
each firing in the table `firings`, keyed by (job, fire time), through its lease: on a
connection bounded as the lock's is, in a transaction fenced by the lease's epoch."""

from __future__ import annotations

import math
import os
import signal
import sys
import threading
import time

import tickloom
from pg_leader import Lease, run_as_leader

DSN = os.environ["DSN"]
HOST = sys.argv[1]
LOCK_KEY = 4_242


def record(lease: Lease, job: str, fire_time: float) -> None:
    with lease.connect() as conn, lease.fenced(conn):
        conn.execute(
            "INSERT INTO firings (job, fire_time, host) VALUES (%s, to_timestamp(%s), %s)"
            " ON CONFLICT (job, fire_time) DO UPDATE SET runs = firings.runs + 1",
            (job, fire_time, HOST),
        )


def build(lease: Lease) -> tickloom.Scheduler:
    scheduler = tickloom.Scheduler()
    scheduler.cron("* * * * *", lambda: record(lease, "minutely", time.time() // 60 * 60))
    # Started a quarter past a whole second, the 1 s job's fire times round to whole
    # seconds, which makes them keys that two leaders would share.
    now = time.time()
    time.sleep(math.floor(now) + 1.25 - now)
    scheduler.every("1s", lambda: record(lease, "secondly", round(time.time())))
    return scheduler


def say(what: str) -> None:
    print(f"{what} {HOST} {time.time():.3f}", flush=True)


stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
print(f"standby {HOST}", flush=True)
run_as_leader(
    DSN,
    LOCK_KEY,
    build,
    stop=stop,
    on_leader=lambda: say("leader"),
    on_standby=lambda: say("stepped-down"),
)
print(f"stopped {HOST}", flush=True)
