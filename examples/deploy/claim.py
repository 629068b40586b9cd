"""Claim each firing, no leader: every process runs the same cron jobs, and at each
firing the first process to claim (job, fire time) in a shared store runs it.

    claim = postgres_claim("host=db.internal dbname=app")  # or redis_claim(redis.Redis(...))
    scheduler.cron("0 * * * *", claimed(claim, "hourly_report", hourly_report))

The guarantee is at most once: a process that dies after its claim and before the
work is done loses that run, and no other process makes it up. The fire time is the
firing's minute on the process's own clock, so the hosts' clocks must agree (NTP)
to well under a minute, and the job's schedule must fire at most once a minute,
which every cron expression does.
"""

from __future__ import annotations

import socket
import time
from collections.abc import Callable
from datetime import datetime, timezone

import psycopg
import redis

Claim = Callable[[str, int], bool]  # (job name, fire time in epoch seconds) -> won
OWNER = socket.gethostname()


def claimed(claim: Claim, job_name: str, work: Callable[[], object]) -> Callable[[], None]:
    """A job that runs `work` only where `claim` wins this firing."""

    def run() -> None:
        fire_time = int(time.time() // 60 * 60)  # the cron firing's minute
        if claim(job_name, fire_time):
            work()

    run.__name__ = job_name
    return run


def postgres_claim(conninfo: str) -> Claim:
    """Claims in the table tickloom_claims: the one INSERT that goes in wins."""
    with psycopg.connect(conninfo) as conn, conn.transaction():
        # Hosts that start together would race to create the table; one at a time.
        conn.execute("SELECT pg_advisory_xact_lock(hashtext('tickloom_claims'))")
        conn.execute(
            "CREATE TABLE IF NOT EXISTS tickloom_claims (job text, fire_time timestamptz,"
            " owner text, PRIMARY KEY (job, fire_time))"
        )

    def claim(job_name: str, fire_time: int) -> bool:
        with psycopg.connect(conninfo, autocommit=True) as conn:
            inserted = conn.execute(
                "INSERT INTO tickloom_claims VALUES (%s, %s, %s) ON CONFLICT DO NOTHING",
                (job_name, datetime.fromtimestamp(fire_time, timezone.utc), OWNER),
            )
            return inserted.rowcount == 1

    return claim


def redis_claim(client: redis.Redis, keep_seconds: int = 24 * 3600) -> Claim:
    """Claims with SET NX: the one SET that finds no key wins; the key expires later."""

    def claim(job_name: str, fire_time: int) -> bool:
        key = f"tickloom:claim:{job_name}:{fire_time}"
        return bool(client.set(key, OWNER, nx=True, ex=keep_seconds))

    return claim
