"""One of several processes: `python claim_host.py NAME`. Every minute each of its two
jobs tries to claim the firing, one through PostgreSQL and one through Redis; the
winner records its run in the table `runs`."""

from __future__ import annotations

import os
import signal
import sys
import threading
import time

import psycopg
import tickloom
from claim import Claim, claimed, postgres_claim, redis_claim

DSN = os.environ["DSN"]
HOST = sys.argv[1]


def logged(claim: Claim) -> Claim:
    def attempt(job_name: str, fire_time: int) -> bool:
        won = claim(job_name, fire_time)
        print(f"attempt {job_name} {fire_time} {'won' if won else 'lost'}", flush=True)
        return won

    return attempt


def work(job_name: str):
    def run() -> None:
        with psycopg.connect(DSN, autocommit=True) as conn:
            conn.execute(
                "INSERT INTO runs VALUES (%s, date_trunc('minute', now()), %s)", (job_name, HOST)
            )

    return run


scheduler = tickloom.Scheduler()
claims = {
    "postgres": logged(postgres_claim(DSN)),
    "redis": logged(redis_claim(os.environ["REDIS_URL"])),
}
for name, claim in claims.items():
    scheduler.cron("* * * * *", claimed(claim, name, work(name)))

stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
scheduler.start_background()
print(f"ready {HOST} {time.time():.3f}", flush=True)
stop.wait()
scheduler.shutdown()
print(f"stopped {HOST}", flush=True)
