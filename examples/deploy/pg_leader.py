"""Several hosts, one leader: a PostgreSQL session advisory lock picks the host that
runs the scheduler, and a standby takes over when the leader dies.

Every host runs `run_as_leader()`. The lock belongs to one dedicated connection:
when the leader's process dies, the server closes that connection and frees the
lock, and the first standby to ask for it again (each asks every `poll` seconds,
on a connection of its own) builds and starts its own scheduler. The leader checks
its connection every `poll` seconds and stops its scheduler when it is lost, since
the lock is then no longer its own.

    def build() -> tickloom.Scheduler:
        scheduler = tickloom.Scheduler()
        scheduler.cron("0 * * * *", hourly_report)
        return scheduler

    run_as_leader("host=db.internal dbname=app", LOCK_KEY, build)  # blocks
"""

from __future__ import annotations

import threading
from collections.abc import Callable

import psycopg
import tickloom

# A leader whose host or network dies holds the lock until the server notices the
# dead connection; these TCP settings bound that to about 10 s, and bound how long
# a cut-off leader goes on before its own check fails.
KEEPALIVES = {
    "keepalives": 1,
    "keepalives_idle": 5,
    "keepalives_interval": 1,
    "keepalives_count": 5,
    "tcp_user_timeout": 10_000,
    "connect_timeout": 5,
}


def run_as_leader(
    conninfo: str,
    lock_key: int,
    build: Callable[[], tickloom.Scheduler],
    poll: float = 0.5,
    stop: threading.Event | None = None,
    on_leader: Callable[[], None] = lambda: None,
) -> None:
    """Waits to hold `lock_key`, then runs the scheduler `build()` returns while it does.

    Returns when `stop` is set. A lost connection or lock stops the scheduler and puts
    this host back to waiting; `build()` makes a fresh scheduler each time it leads,
    since a scheduler once shut down stays shut down.
    """
    stop = stop or threading.Event()
    while not stop.is_set():
        try:
            with psycopg.connect(conninfo, autocommit=True, **KEEPALIVES) as conn:
                try_lock = "SELECT pg_try_advisory_lock(%s)"
                while not conn.execute(try_lock, (lock_key,)).fetchone()[0]:
                    if stop.wait(poll):
                        return
                on_leader()
                scheduler = build()
                scheduler.start_background()
                try:
                    while not stop.wait(poll):
                        conn.execute("SELECT 1")  # raises once the connection is gone
                finally:
                    scheduler.shutdown()
        except psycopg.OperationalError:
            stop.wait(poll)  # the database is out of reach: wait, then try again
