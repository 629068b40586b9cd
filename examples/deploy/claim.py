"""Claim each firing, no leader: every process runs the same cron jobs, and at each
firing the first process to claim (job, fire time) in a shared store runs it.

    claim = postgres_claim("host=db.internal dbname=app")  # or redis_claim("redis://cache/0")
    scheduler.cron("0 * * * *", claimed(claim, "hourly_report", hourly_report))

A claim carries this process's token, so asking again recognises a claim of its own:
a claim whose answer was lost on the way back, and which the store did record, is
won by the retry instead of lost by everyone. Each attempt is bounded (connect,
statement and socket time-outs), and a claim that gets no answer is asked again
until the firing's deadline, `deadline` seconds after its minute starts. A firing
still unclaimed then is not run late: the job raises `FiringLost`, which the scheduler
prints and records as the run's error, since this process may hold the claim that
kept every other process from running it.

The guarantee is at most once: a process that dies after its claim and before the
work is done loses that run, and no other process makes it up. The fire time is the
firing's minute on the process's own clock, so the hosts' clocks must agree (NTP)
to well under a minute, and the job's schedule must fire at most once a minute,
which every cron expression does.
"""

from __future__ import annotations

import math
import os
import secrets
import socket
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from datetime import datetime, timezone

import psycopg
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

Claim = Callable[[str, int], bool]  # (job name, fire time in epoch seconds) -> won
# One token per process: a host with several processes runs each claim once.
OWNER = f"{socket.gethostname()}:{os.getpid()}:{secrets.token_hex(4)}"


class Unanswered(Exception):
    """The store did not answer a claim in time; it may or may not have recorded it."""


class FiringLost(Exception):
    """No answer to a firing's claim by its deadline: nobody may have run that firing."""


def claim_firing(claim: Claim, job_name: str, fire_time: int, deadline: float) -> bool:
    """Asks `claim` until it answers, and True if this process won the firing.

    Raises FiringLost if no answer came by `deadline` (epoch seconds), even if the
    answer that came too late was a win: the firing is then reported, not run late.
    """
    wait = 0.25
    while True:
        try:
            won = claim(job_name, fire_time)
            if won and time.time() > deadline:
                raise FiringLost(
                    f"{job_name} at {fire_time}: the claim was won"
                    f" {time.time() - deadline:.1f} s after the firing's deadline; not run"
                )
            return won
        except Unanswered as error:
            if time.time() + wait > deadline:
                raise FiringLost(
                    f"{job_name} at {fire_time}: no answer to its claim by the firing's"
                    f" deadline ({error}); it may be claimed here and run nowhere"
                ) from error
        time.sleep(wait)
        wait = min(wait * 2, 2.0)


def claimed(
    claim: Claim, job_name: str, work: Callable[[], object], deadline: float = 30.0
) -> Callable[[], None]:
    """A job that runs `work` only where `claim` wins this firing.

    The claim is asked again until `deadline` seconds after the firing's minute.
    """

    def run() -> None:
        fire_time = int(time.time() // 60 * 60)  # the cron firing's minute
        if claim_firing(claim, job_name, fire_time, fire_time + deadline):
            work()

    run.__name__ = job_name
    return run


@contextmanager
def _answered_within(conn: psycopg.Connection, seconds: float) -> Iterator[None]:
    """Shuts the connection's socket if the server has not answered within `seconds`.

    libpq waits for a reply for as long as TCP holds the connection up, and a reply
    lost at a proxy or a pooler never comes; a shut socket makes the wait fail.
    The socket is a duplicate, so it cannot outlive the connection's own.
    """
    sock = socket.socket(fileno=os.dup(conn.fileno()))
    timer = threading.Timer(seconds, sock.shutdown, (socket.SHUT_RDWR,))
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        timer.join()
        sock.close()


def postgres_claim(conninfo: str, attempt: float = 2.0) -> Claim:
    """Claims in the table tickloom_claims: the row's owner is the winner."""
    bounded = {
        "connect_timeout": max(2, math.ceil(attempt)),
        "keepalives": 1,
        "keepalives_idle": 1,
        "keepalives_interval": 1,
        "keepalives_count": max(1, math.ceil(attempt)),
        "tcp_user_timeout": round(attempt * 1000),
        "options": f"-c statement_timeout={round(attempt * 1000)}",
    }
    with psycopg.connect(conninfo, **bounded) as conn, conn.transaction():
        # Hosts that start together would race to create the table; one at a time.
        conn.execute("SELECT pg_advisory_xact_lock(hashtext('tickloom_claims'))")
        conn.execute(
            "CREATE TABLE IF NOT EXISTS tickloom_claims (job text, fire_time timestamptz,"
            " owner text, PRIMARY KEY (job, fire_time))"
        )

    def claim(job_name: str, fire_time: int) -> bool:
        key = (job_name, datetime.fromtimestamp(fire_time, timezone.utc))
        try:
            with psycopg.connect(conninfo, autocommit=True, **bounded) as conn:
                with _answered_within(conn, attempt):
                    conn.execute(
                        "INSERT INTO tickloom_claims VALUES (%s, %s, %s) ON CONFLICT DO NOTHING",
                        (*key, OWNER),
                    )
                    # A statement of its own, so that it sees a row another host's
                    # INSERT committed while ours waited on it.
                    (owner,) = conn.execute(
                        "SELECT owner FROM tickloom_claims WHERE job = %s AND fire_time = %s", key
                    ).fetchone()
        except psycopg.OperationalError as error:
            raise Unanswered(f"PostgreSQL: {error}".strip()) from error
        return owner == OWNER

    return claim


def redis_claim(url: str, keep_seconds: int = 24 * 3600, attempt: float = 2.0) -> Claim:
    """Claims with SET NX GET (Redis 7.0 or later): the key's value is the winner.

    The key expires after `keep_seconds`.
    """
    client = redis.Redis.from_url(
        url,
        socket_timeout=attempt,
        socket_connect_timeout=attempt,
        retry=Retry(NoBackoff(), 0),  # claim_firing retries, with the deadline in view
    )

    def claim(job_name: str, fire_time: int) -> bool:
        key = f"tickloom:claim:{job_name}:{fire_time}"
        try:
            holder = client.set(key, OWNER, nx=True, get=True, ex=keep_seconds)
        except (redis.ConnectionError, redis.TimeoutError) as error:
            raise Unanswered(f"Redis: {error}") from error
        return holder is None or holder.decode() == OWNER

    return claim
