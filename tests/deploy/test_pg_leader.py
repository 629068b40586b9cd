"""Three hosts, one leader through a PostgreSQL advisory lock: a minute without a
firing run twice, then the leader is killed and a standby takes over. And the lock
session's time-outs, read back from both of its ends."""

from __future__ import annotations

import os
import re
import signal
import socket
import sys
import threading
import time

import pg_leader
import psycopg
import pytest
import tickloom
from conftest import HERE, wait_for
from lossy_proxy import lossy_proxy
from psycopg.conninfo import conninfo_to_dict, make_conninfo

HOSTS = ("a", "b", "c")


@pytest.fixture
def firings_table(postgres):
    with psycopg.connect(postgres, autocommit=True) as conn:
        conn.execute("DROP TABLE IF EXISTS firings")
        conn.execute(
            "CREATE TABLE firings (job text, fire_time timestamptz, host text,"
            " runs int NOT NULL DEFAULT 1, PRIMARY KEY (job, fire_time))"
        )
    return postgres


def rows(dsn: str, since: float = 0.0) -> list[tuple[str, float, str, int]]:
    with psycopg.connect(dsn) as conn:
        return conn.execute(
            "SELECT job, extract(epoch FROM fire_time)::float8, host, runs FROM firings"
            " WHERE fire_time >= to_timestamp(%s) ORDER BY fire_time",
            (since,),
        ).fetchall()


def leaders(hosts) -> list[tuple[str, float]]:
    found = []
    for process in hosts.values():
        for name, at in re.findall(r"^leader (\w+) ([\d.]+)$", process.output(), re.M):
            found.append((name, float(at)))
    return sorted(found, key=lambda leader: leader[1])


def test_one_leader_for_a_minute_then_a_standby_takes_over(firings_table, spawn, figure):
    dsn = firings_table
    hosts = {
        name: spawn([sys.executable, str(HERE / "apps" / "pg_host.py"), name], name, DSN=dsn)
        for name in HOSTS
    }
    wait_for(lambda: all("standby" in p.output() for p in hosts.values()), 30, "hosts up")
    ((first, led_at),) = wait_for(lambda: leaders(hosts), 30, "a leader")

    # A minute, so that the every-minute job fires as well.
    wait_for(lambda: time.time() > led_at + 62, 70, "a minute of leadership", interval=0.5)
    before = rows(dsn)
    assert leaders(hosts) == [(first, led_at)]
    assert {host for _, _, host, _ in before} == {first}
    assert [row for row in before if row[3] != 1] == []  # no firing ran twice
    secondly = [row for row in before if row[0] == "secondly"]
    assert len(secondly) >= 55, before
    assert any(row[0] == "minutely" for row in before), before

    killed_at = time.time()
    hosts[first].popen.send_signal(signal.SIGKILL)
    (_, (second, took_over_at)) = wait_for(
        lambda: (found := leaders(hosts))[1:] and found, 60, "a new leader"
    )
    assert second != first
    first_firing = wait_for(
        lambda: [row for row in rows(dsn, killed_at) if row[2] == second], 30, "a new firing"
    )[0][1]
    figure(
        f"PostgreSQL advisory-lock leader: standby led {took_over_at - killed_at:.2f}s after"
        f" SIGKILL of the leader, first firing {first_firing - killed_at:.2f}s after it"
    )
    wait_for(lambda: len(rows(dsn, killed_at)) >= 5, 30, "five more firings")

    after = rows(dsn, killed_at)
    assert len(leaders(hosts)) == 2
    assert {host for _, _, host, _ in after} == {second}
    assert [row for row in rows(dsn) if row[3] != 1] == []
    for name, process in hosts.items():
        if name != first:
            assert process.stop(signal.SIGTERM) == 0, process.output()
            assert f"stopped {name}" in process.output()
            assert "Traceback" not in process.output(), process.output()


def test_a_leader_that_loses_its_connection_stops_and_one_host_leads_again(
    firings_table, spawn, figure
):
    dsn = firings_table
    hosts = {
        name: spawn([sys.executable, str(HERE / "apps" / "pg_host.py"), name], name, DSN=dsn)
        for name in HOSTS
    }
    ((first, _),) = wait_for(lambda: leaders(hosts), 30, "a leader")
    wait_for(lambda: len(rows(dsn)) >= 3, 30, "three firings")

    # What a database restart or a network cut does to the leader's session.
    with psycopg.connect(dsn, autocommit=True) as conn:
        (terminated,) = conn.execute(
            "SELECT pg_terminate_backend(pid) FROM pg_locks"
            " WHERE locktype = 'advisory' AND objid = 4242 AND granted"
        ).fetchone()
    cut_at = time.time()
    assert terminated
    (_, (second, led_at)) = wait_for(
        lambda: (found := leaders(hosts))[1:] and found, 30, "a leader again"
    )
    wait_for(lambda: len(rows(dsn, led_at)) >= 4, 30, "four firings under the new leader")
    assert {host for _, _, host, _ in rows(dsn, led_at)} == {second}
    assert [row for row in rows(dsn) if row[3] != 1] == []
    assert len(leaders(hosts)) == 2
    assert led_at - cut_at < 5
    figure(f"PostgreSQL advisory-lock leader: a host led {led_at - cut_at:.2f}s after the cut")
    for process in hosts.values():
        assert process.alive(), process.output()
        assert "Traceback" not in process.output(), process.output()


SERVER_SETTINGS = ("tcp_keepalives_idle", "tcp_keepalives_interval", "tcp_keepalives_count")
SERVER_SETTINGS += ("tcp_user_timeout",)


def lock_session_ends(dsn: str, monkeypatch) -> tuple[dict[str, int], dict[str, int]]:
    """Runs the recipe here until it leads, and reads both ends of its lock session.

    The server's end with SHOW in that session, the leader's from its socket."""
    opened: list[psycopg.Connection] = []
    connect = psycopg.connect

    def recording(*args, **kwargs):
        opened.append(connect(*args, **kwargs))
        return opened[-1]

    monkeypatch.setattr(pg_leader.psycopg, "connect", recording)
    server: dict[str, int] = {}
    client: dict[str, int] = {}
    stop = threading.Event()

    def read_back() -> None:  # on the recipe's thread, while it holds the lock
        (conn,) = opened
        server.update(
            {name: int(conn.execute(f"SHOW {name}").fetchone()[0]) for name in SERVER_SETTINGS}
        )
        with socket.socket(fileno=os.dup(conn.fileno())) as sock:
            for name in ("TCP_USER_TIMEOUT", "TCP_KEEPIDLE", "TCP_KEEPINTVL", "TCP_KEEPCNT"):
                client[name] = sock.getsockopt(socket.IPPROTO_TCP, getattr(socket, name))
        stop.set()

    leader = threading.Thread(
        target=pg_leader.run_as_leader,
        args=(dsn, 4_343, lambda lease: tickloom.Scheduler()),
        kwargs={"stop": stop, "on_leader": read_back},
    )
    leader.start()
    leader.join(30)
    stop.set()
    leader.join(30)
    assert server and client, "the recipe never led"
    return server, client


def test_the_lock_session_ends_give_up_in_the_order_the_rule_needs(postgres, monkeypatch, figure):
    server, client = lock_session_ends(postgres, monkeypatch)
    # Left at the kernel's defaults, the server would hold a cut-off leader's lock for
    # hours (keep-alive after 2 h, no user time-out), and no standby would lead.
    assert server["tcp_user_timeout"] > 0, server
    assert all(server[name] > 0 for name in SERVER_SETTINGS), server
    assert server["tcp_keepalives_idle"] < 7200, server
    assert client["TCP_USER_TIMEOUT"] > 0, client

    # Linux drops a connection whose user time-out has run out at its next keep-alive
    # probe: the server frees the lock no sooner than its user time-out (or its first
    # probe) after the last packet it had, and no later than a probe after that.
    interval = server["tcp_keepalives_interval"]
    server_soonest = max(
        server["tcp_user_timeout"] / 1000, server["tcp_keepalives_idle"] + interval
    )
    server_latest = server_soonest + interval
    release = client["TCP_USER_TIMEOUT"] / 1000
    timeouts = pg_leader.Timeouts()
    poll, shutdown = timeouts.poll, timeouts.shutdown
    stopped_within = poll + timeouts.client + shutdown
    # The leader stops before the server frees the lock of its own accord...
    assert stopped_within < server_soonest - poll, (client, server)
    assert server_latest + poll <= timeouts.takeover, (server, timeouts)
    # ...and before its own host gives the connection up: the reset it then sends, if
    # the network lets it through, frees the lock at once.
    assert release > timeouts.client + shutdown, (client, timeouts)
    figure(
        f"PostgreSQL leader time-outs: a cut-off leader stops within"
        f" {stopped_within:g} s, its host keeps the lock's connection {release:g} s, a"
        f" standby leads {server_soonest - poll:g}"
        f"-{timeouts.takeover:g} s after the cut"
    )


def test_a_deposed_leaders_late_write_is_refused(postgres):
    """Leader a's job is still running when its session ends and b takes the lock; its
    write, made afterwards in a's lease, must not land."""
    with psycopg.connect(postgres, autocommit=True) as conn:
        conn.execute("DROP TABLE IF EXISTS fenced_writes")
        conn.execute("CREATE TABLE fenced_writes (host text, epoch bigint)")
    lock_key = 4_444
    a_running, a_may_write = threading.Event(), threading.Event()
    outcomes: dict[str, list[tuple[str, int]]] = {"a": [], "b": []}
    leading: dict[str, threading.Event] = {"a": threading.Event(), "b": threading.Event()}

    def build_for(host: str):
        def build(lease: pg_leader.Lease) -> tickloom.Scheduler:
            def write() -> None:
                if host == "a":
                    a_running.set()
                    a_may_write.wait(60)
                with lease.connect() as conn:
                    try:
                        with lease.fenced(conn):
                            conn.execute(
                                "INSERT INTO fenced_writes VALUES (%s, %s)", (host, lease.epoch)
                            )
                        outcomes[host].append(("written", lease.epoch))
                    except pg_leader.Deposed:
                        outcomes[host].append(("refused", lease.epoch))

            scheduler = tickloom.Scheduler()
            scheduler.every("1s", write)
            return scheduler

        return build

    stop = threading.Event()
    threads = [
        threading.Thread(
            target=pg_leader.run_as_leader,
            args=(postgres, lock_key, build_for(host)),
            kwargs={"stop": stop, "on_leader": leading[host].set},
        )
        for host in ("a", "b")
    ]
    try:
        threads[0].start()
        wait_for(a_running.is_set, 30, "a's job running")
        threads[1].start()
        with psycopg.connect(postgres, autocommit=True) as conn:
            (ended,) = conn.execute(
                "SELECT pg_terminate_backend(pid) FROM pg_locks"
                " WHERE locktype = 'advisory' AND objid = %s AND granted",
                (lock_key,),
            ).fetchone()
        assert ended
        wait_for(lambda: outcomes["b"], 30, "b leads and writes")
        a_may_write.set()
        wait_for(lambda: outcomes["a"], 30, "a's late write")
    finally:
        a_may_write.set()
        stop.set()
        for thread in threads:
            if thread.is_alive():
                thread.join(30)
    ((a_said, a_epoch),) = outcomes["a"][:1]
    b_said, b_epoch = outcomes["b"][0]
    assert (a_said, b_said) == ("refused", "written")
    assert b_epoch > a_epoch
    with psycopg.connect(postgres) as conn:
        written = conn.execute("SELECT DISTINCT host, epoch FROM fenced_writes").fetchall()
    assert written == [("b", b_epoch)]


def advisory_holders(dsn: str, lock_key: int) -> int:
    with psycopg.connect(dsn) as conn:
        (count,) = conn.execute(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = %s AND granted",
            (lock_key,),
        ).fetchone()
        return count


def test_a_leader_whose_check_goes_unanswered_stops_before_it_lets_the_lock_go(postgres, figure):
    """Between the leader and the database, a proxy that swallows everything: its
    host's kernel never sees a packet go unanswered, so only the leader's own deadline
    for its check can end the spell; and the lock must still be its own when it does."""
    lock_key = 4_545
    timeouts = pg_leader.Timeouts()
    led, stood_down = threading.Event(), threading.Event()
    held_at_stand_down: list[int] = []

    def on_standby() -> None:
        held_at_stand_down.append(advisory_holders(postgres, lock_key))
        stood_down.set()

    stop = threading.Event()
    port = int(conninfo_to_dict(postgres)["port"])
    with lossy_proxy(port) as proxy:
        proxied = make_conninfo(postgres, port=proxy.port)
        leader = threading.Thread(
            target=pg_leader.run_as_leader,
            args=(proxied, lock_key, lambda lease: tickloom.Scheduler()),
            kwargs={"stop": stop, "on_leader": led.set, "on_standby": on_standby},
        )
        leader.start()
        try:
            wait_for(led.is_set, 30, "the leader leads")
            proxy.cut()
            cut_at = time.monotonic()
            bound = timeouts.poll + timeouts.client + timeouts.shutdown
            wait_for(stood_down.is_set, bound + 10, "the leader stands down")
            took = time.monotonic() - cut_at
            # Then it lets the connection go, and the server the lock, cut or not.
            wait_for(lambda: advisory_holders(postgres, lock_key) == 0, 10, "the lock freed")
            freed = time.monotonic() - cut_at
        finally:
            stop.set()
    leader.join(30)
    assert not leader.is_alive()
    assert held_at_stand_down == [1]
    assert took < bound
    figure(
        f"PostgreSQL leader, answers swallowed: it stood down {took:.2f}s after the cut"
        f" (bound {bound:g}s) with the lock still its own, which it let go {freed:.2f}s in"
    )
