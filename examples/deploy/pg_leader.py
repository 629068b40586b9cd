"""Several hosts, one leader: a PostgreSQL session advisory lock picks the host that
runs the scheduler, and a standby takes over when the leader dies or is cut off.

Every host runs `run_as_leader()`. The lock belongs to one dedicated connection:
when the leader's process dies, the server closes that connection and frees the
lock, and the first standby to ask for it again (each asks every `poll` seconds,
on a connection of its own) builds and starts its own scheduler. The leader checks
its connection every `poll` seconds and stops its scheduler when it is lost, since
the lock is then no longer its own.

    def build(lease: Lease) -> tickloom.Scheduler:
        def hourly_report() -> None:
            with lease.connect() as conn, lease.fenced(conn):
                conn.execute("INSERT INTO reports ...")

        scheduler = tickloom.Scheduler()
        scheduler.cron("0 * * * *", hourly_report)
        return scheduler

    run_as_leader("host=db.internal dbname=app", LOCK_KEY, build)  # blocks

`shutdown()` does not stop a run in progress, so a deposed leader's job may still be
running when a standby leads. Writes made in `lease.fenced(conn)` are refused
(Deposed) once a newer leader has taken the lock: each leader bumps an epoch in the
table tickloom_leader as it takes the lock, and the fenced transaction checks it.

A leader whose host or network fails, rather than its process, holds the lock until
the server gives up on its silent connection. Both ends of that connection are
bounded here: the leader steps down once a check of its connection has gone `client`
seconds without an answer, and the server drops the session after `server` seconds
without a packet, set for this one session through the connection's `options` (any
database user may set them). The leader stops before a standby can take the lock as
long as

    client + poll + shutdown < server - poll

where `shutdown` is the longest `scheduler.shutdown()` waits for runs in progress.
The server's side counts from the last packet it received, which can be a whole
`poll` before the cut; the leader's from its first unanswered check, which can be a
`poll` after it. `Timeouts` refuses settings that break the rule.

The leader lets the connection go only once it has stopped; its own host's kernel
keeps it until `client + poll + shutdown` seconds after the first unanswered packet.
A host that gave up sooner would send the server a reset, which a lossy link (unlike
a cut) often delivers: the server would free the lock at once, and a standby lead
while the old leader's jobs still ran.
"""

from __future__ import annotations

import contextlib
import logging
import math
import os
import socket
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, replace

import psycopg
import tickloom
from psycopg.conninfo import conninfo_to_dict

log = logging.getLogger(__name__)


@dataclass(frozen=True)
class Timeouts:
    """How soon each end of the lock's connection gives up on the other, in seconds.

    With the defaults a cut-off leader stops within 0.5 + 3 + 2 = 5.5 s of the cut,
    and the server frees its lock no sooner than 12 - 0.5 = 11.5 s after it, so a
    standby leads 11.5 to `takeover` = 13.5 s after the cut, and never beside it.
    """

    poll: float = 0.5  # the leader checks its connection, a standby asks for the lock
    client: float = 3.0  # the leader steps down when a check goes unanswered this long
    server: float = 12.0  # the server drops a session it has not heard from
    shutdown: float = 2.0  # the longest a job may run on once its leader is cut off
    # (Lease.connect() bounds a job's database calls by it)
    probe: float = 1.0  # between keep-alive probes, both ends

    def __post_init__(self) -> None:
        if not self.client + self.poll + self.shutdown < self.server - self.poll:
            raise ValueError(
                f"client + poll + shutdown ({self.client + self.poll + self.shutdown:g} s) must"
                f" be less than server - poll ({self.server - self.poll:g} s), or a cut-off"
                " leader may still run when a standby takes the lock"
            )

    @property
    def takeover(self) -> float:
        """The longest a standby waits to lead after the leader's host falls silent.

        The server's keep-alive timer checks once per probe, so it frees the lock up to
        one probe after `server`; a standby asks within `poll` of that.
        """
        return self.server + self.probe + self.poll

    @property
    def release(self) -> float:
        """How long the leader's host keeps the lock's connection without an answer.

        Long enough for the leader to have stopped (a check's `client`, then up to
        `shutdown`, with a `poll` to spare), which then lets the connection go itself:
        the reset the host sends when it gives up frees the lock on the server at once,
        if the network lets it through.
        """
        return self.client + self.poll + self.shutdown

    def connect_kwargs(
        self, conninfo: str = "", client: float | None = None, hold: float | None = None
    ) -> dict[str, object]:
        """psycopg.connect() arguments that bound both ends of a connection.

        The client gives up connecting after `client` seconds (`self.client` by
        default), and on an unanswered connection after `hold` (`client` by default).
        The server's settings go into `options`, after any the conninfo has. With a
        user time-out set, Linux drops a silent connection at the first keep-alive probe
        that falls `server` seconds after the last packet, so probes start half-way
        there.
        """
        client = client or self.client
        hold = hold or client
        idle = max(1, round(self.server / 2))
        server = {
            "tcp_keepalives_idle": idle,
            "tcp_keepalives_interval": max(1, round(self.probe)),
            "tcp_keepalives_count": max(1, math.ceil((self.server - idle) / self.probe)),
            "tcp_user_timeout": round(self.server * 1000),
        }
        options = conninfo_to_dict(conninfo).get("options") or ""
        options += "".join(f" -c {name}={value}" for name, value in server.items())
        return {
            "keepalives": 1,
            "keepalives_idle": 1,
            "keepalives_interval": max(1, round(self.probe)),
            "keepalives_count": max(1, math.ceil(hold / self.probe)),
            "tcp_user_timeout": round(hold * 1000),
            "connect_timeout": max(2, math.ceil(client)),  # libpq's least is 2 s
            "options": options.strip(),
        }


class Deposed(Exception):
    """A newer leader has taken the lock: a write fenced by an older lease is refused."""


class Lease:
    """One spell of leadership, handed to `build()` for the jobs of that spell.

    `epoch` numbers the spells: the leader bumps it in the table tickloom_leader as it
    takes the lock. `shutdown()` does not stop a run in progress, so a deposed
    leader's job can still write after a standby leads; a write made in
    `fenced(conn)` commits only while its epoch is the newest.

    `ending` is set once the leadership is over, before `shutdown()` waits for the
    runs in progress: a job that waits or retries waits on it, so that it lets go.
    """

    def __init__(self, conninfo: str, lock_key: int, epoch: int, timeouts: Timeouts):
        self.conninfo = conninfo
        self.lock_key = lock_key
        self.epoch = epoch
        self.timeouts = timeouts
        self.ending = threading.Event()
        self.rest = 0.0
        self._stepping_down = threading.Event()

    def connect(self) -> psycopg.Connection:
        """A connection for the jobs' writes, with both ends bounded.

        The client gives up within `timeouts.shutdown`, so that a job caught by a cut
        ends within the time its leader's shutdown may take. The server's end is the
        lock's: a session the server gave up on drops its locks, so a cut-off job
        cannot keep the next leader's `fenced()` writes waiting for long.
        """
        kwargs = self.timeouts.connect_kwargs(self.conninfo, client=self.timeouts.shutdown)
        return psycopg.connect(self.conninfo, **kwargs)

    @contextmanager
    def fenced(self, conn: psycopg.Connection) -> Iterator[psycopg.Connection]:
        """A transaction that commits only while this lease's epoch is the newest.

        Raises Deposed, and rolls back, once a newer leader has taken the lock. The
        epoch's row stays share-locked until the transaction ends, and a new leader's
        bump waits for it: every write of an older epoch commits before the next
        leader's jobs start, or not at all. Keep these transactions short; one left
        idle for longer than the server's time-out ends its session.
        """
        if self.ending.is_set():
            raise Deposed(f"lease {self.epoch} of lock {self.lock_key} is ending")
        with conn.transaction():
            idle = round(self.timeouts.server * 1000)
            conn.execute(f"SET LOCAL idle_in_transaction_session_timeout = {idle}")
            (newest,) = conn.execute(
                "SELECT epoch FROM tickloom_leader WHERE lock_key = %s FOR SHARE",
                (self.lock_key,),
            ).fetchone()
            if newest != self.epoch:
                raise Deposed(f"lease {self.epoch} of lock {self.lock_key} is over: {newest} leads")
            yield conn

    def step_down(self, rest: float = 5.0) -> None:
        """Gives up the lock at the leader's next check, and leaves it to the standbys
        for `rest` seconds before this host asks for it again.

        For a leader that cannot do its work (its queue is out of its reach, say)
        while a standby may well be able to.
        """
        self.rest = max(self.rest, rest)
        self._stepping_down.set()

    @property
    def stepping_down(self) -> bool:
        return self._stepping_down.is_set()


def _next_epoch(conn: psycopg.Connection, lock_key: int) -> int:
    """Bumps the lock's epoch; called by the one session that holds the lock."""
    with conn.transaction():
        # Leaders of other locks may create the table at the same moment: one at a time.
        conn.execute("SELECT pg_advisory_xact_lock(hashtext('tickloom_leader'))")
        conn.execute(
            "CREATE TABLE IF NOT EXISTS tickloom_leader"
            " (lock_key bigint PRIMARY KEY, epoch bigint NOT NULL)"
        )
        (epoch,) = conn.execute(
            "INSERT INTO tickloom_leader VALUES (%s, 1) ON CONFLICT (lock_key)"
            " DO UPDATE SET epoch = tickloom_leader.epoch + 1 RETURNING epoch",
            (lock_key,),
        ).fetchone()
    return epoch


class _CheckWatch:
    """Times the leader's checks of its connection, for a watchdog thread.

    A check blocks for as long as the network keeps its answer away; the watchdog
    calls `overdue()` once one has gone `limit` seconds unanswered, so that the leader
    steps down while its connection, and so the lock, still holds.
    """

    def __init__(self, limit: float):
        self.limit = limit
        self._began: float | None = None
        self._closed = False
        self._changed = threading.Condition()

    @contextmanager
    def check(self) -> Iterator[None]:
        with self._changed:
            self._began = time.monotonic()
            self._changed.notify_all()
        try:
            yield
        finally:
            with self._changed:
                self._began = None
                self._changed.notify_all()

    def close(self) -> None:
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    def watch(self, overdue: Callable[[], None]) -> None:
        with self._changed:
            while not self._closed:
                if self._began is None:
                    self._changed.wait()
                    continue
                left = self._began + self.limit - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(left)
            else:
                return
        overdue()


def _let_go(conn: psycopg.Connection) -> None:
    """Ends a connection whose check hangs, once its leader has stepped down: the
    check fails at once, the server frees the lock as soon as it hears, and this
    host waits for it again instead of for an answer that may never come."""
    with contextlib.suppress(OSError), socket.socket(fileno=os.dup(conn.fileno())) as sock:
        sock.shutdown(socket.SHUT_RDWR)


class _Spell:
    """The end of one spell of leadership, done once, by the watchdog or the leader's
    own thread, whichever comes first; the other waits until it is over."""

    def __init__(
        self,
        lease: Lease,
        scheduler: tickloom.Scheduler,
        conn: psycopg.Connection,
        on_standby: Callable[[], None],
        shutdown: float,
    ):
        self.lease = lease
        self.scheduler = scheduler
        self.conn = conn
        self.on_standby = on_standby
        self.shutdown = shutdown
        self._ended = threading.Event()
        self._ending = threading.Lock()

    @property
    def over(self) -> bool:
        return self._ended.is_set()

    def end(self) -> None:
        with self._ending:
            if self._ended.is_set():
                return
            self.lease.ending.set()
            began = time.monotonic()
            self.scheduler.shutdown()
            took = time.monotonic() - began
            self._ended.set()
            self.on_standby()
        if took > self.shutdown:
            log.warning(
                "shutdown() waited %.1f s for runs in progress, more than the %g s the"
                " time-outs allow: a standby may have led beside them",
                took,
                self.shutdown,
            )

    def give_up(self) -> None:
        """For a check left unanswered: ends the spell, then the lock's connection."""
        self.end()
        _let_go(self.conn)


def run_as_leader(
    conninfo: str,
    lock_key: int,
    build: Callable[[Lease], tickloom.Scheduler],
    poll: float | None = None,
    stop: threading.Event | None = None,
    on_leader: Callable[[], None] = lambda: None,
    on_standby: Callable[[], None] = lambda: None,
    timeouts: Timeouts | None = None,
) -> None:
    """Waits to hold `lock_key`, then runs the scheduler `build(lease)` returns while it does.

    Returns when `stop` is set. A lost connection or lock, a check of the connection
    left unanswered for `timeouts.client`, or `lease.step_down()`, stops the scheduler,
    calls `on_standby()` once `shutdown()` has returned, and puts this host back to
    waiting; `build()` makes a fresh scheduler each time it leads, since a scheduler
    once shut down stays shut down. `poll`, if given, replaces `timeouts.poll`.
    """
    timeouts = timeouts or Timeouts()
    if poll is not None:
        timeouts = replace(timeouts, poll=poll)
    stop = stop or threading.Event()
    connect_kwargs = timeouts.connect_kwargs(conninfo, hold=timeouts.release)
    while not stop.is_set():
        rest = 0.0
        try:
            with psycopg.connect(conninfo, autocommit=True, **connect_kwargs) as conn:
                try_lock = "SELECT pg_try_advisory_lock(%s)"
                while not conn.execute(try_lock, (lock_key,)).fetchone()[0]:
                    if stop.wait(timeouts.poll):
                        return
                lease = Lease(conninfo, lock_key, _next_epoch(conn, lock_key), timeouts)
                on_leader()
                scheduler = build(lease)
                scheduler.start_background()
                spell = _Spell(lease, scheduler, conn, on_standby, timeouts.shutdown)
                checks = _CheckWatch(timeouts.client)
                watchdog = threading.Thread(
                    target=checks.watch,
                    args=(spell.give_up,),
                    name="pg_leader-watchdog",
                )
                watchdog.start()
                try:
                    while (
                        not stop.wait(timeouts.poll) and not lease.stepping_down and not spell.over
                    ):
                        with checks.check():
                            conn.execute("SELECT 1")  # raises once the connection is gone
                finally:
                    # The connection, and with it the lock, goes only after this.
                    spell.end()
                    checks.close()
                    watchdog.join()
                    rest = lease.rest
            # Closing the connection has freed the lock.
            stop.wait(rest)
        except psycopg.OperationalError:
            stop.wait(timeouts.poll)  # the database is out of reach: wait, then try again
