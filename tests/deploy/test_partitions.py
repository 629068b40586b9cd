"""The recipes between hosts whose network fails: PostgreSQL, Redis and three scheduler
hosts, each in a network namespace of its own behind a router, with the faults made
as packet drops and delays in the router (netns.py).

Each test cuts, makes lossy, or slows and makes lossy the link between the leader and
a server, then heals it, and checks what the recipe promises: a standby leads within
the documented bound, the old leader stops before the new one takes the lock, one
host leads after the heal, and no firing runs twice. What each fault cost is printed
as measured figures. Needs root; skipped otherwise.
"""

from __future__ import annotations

import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import netns
import pg_leader
import psycopg
import pytest
import redis
from conftest import HERE, PG_USER, as_pg_user, pg_bin, venv_bin, wait_for

HOSTS = ("a", "b", "c")
TIMEOUTS = pg_leader.Timeouts()
# The documented bound, and room for a machine busy with other builds.
TAKEOVER_BOUND = TIMEOUTS.takeover
SLACK = 3.0


@pytest.fixture(scope="module")
def rig() -> Iterator[netns.Rig]:
    reason = netns.unavailable()
    if reason:
        pytest.skip(f"partition tests: {reason}")
    rig = netns.Rig(tag=f"tl{os.getpid()}")
    try:
        rig.start()
        for host in ("db", "queue", *HOSTS):
            rig.add_host(host)
        yield rig
    finally:
        rig.stop()


@dataclass
class Servers:
    dsn: str  # what the hosts use, across the router
    local_dsn: str  # the test's own, through the Unix socket: no fault reaches it
    redis_url: str
    local_redis_url: str


@pytest.fixture(scope="module")
def servers(rig: netns.Rig) -> Iterator[Servers]:
    """PostgreSQL on the host `db` and Redis on the host `queue`, each also on a Unix socket."""
    base = Path(tempfile.mkdtemp(prefix="tickloom-netns-"))
    data = base / "data"
    if os.geteuid() == 0:
        pw = pwd.getpwnam(PG_USER)
        os.chown(base, pw.pw_uid, pw.pw_gid)
    redis_server = None
    pg_ctl = as_pg_user([pg_bin("pg_ctl"), "-D", str(data)])
    try:
        subprocess.run(
            as_pg_user([pg_bin("initdb"), "-D", str(data), "-U", "tickloom", "-A", "trust"]),
            check=True,
            capture_output=True,
        )
        with open(data / "pg_hba.conf", "a") as hba:
            hba.write("host all all 198.18.0.0/15 trust\n")
        options = f"-c listen_addresses={rig.address('db')} -c unix_socket_directories={base}"
        subprocess.run(
            rig.run_in("db") + pg_ctl + ["-l", str(base / "pg.log"), "-o", options, "-w", "start"],
            check=True,
            capture_output=True,
        )
        socket_path = base / "redis.sock"
        args = [shutil.which("redis-server") or "/usr/bin/redis-server"]
        args += ["--bind", rig.address("queue"), "--port", "6379", "--dir", str(base)]
        args += ["--unixsocket", str(socket_path), "--unixsocketperm", "777"]
        args += ["--save", "", "--appendonly", "no", "--daemonize", "no"]
        args += ["--protected-mode", "no"]  # reached from the rig's own hosts alone
        with open(base / "redis.log", "wb") as log:
            redis_server = subprocess.Popen(rig.run_in("queue") + args, stdout=log, stderr=log)
        local_redis = f"unix://{socket_path}?db=0"
        wait_for(lambda: socket_path.exists(), 20, "redis-server up")
        yield Servers(
            dsn=f"host={rig.address('db')} port=5432 user=tickloom dbname=postgres",
            local_dsn=f"host={base} port=5432 user=tickloom dbname=postgres",
            redis_url=f"redis://{rig.address('queue')}:6379/0",
            local_redis_url=local_redis,
        )
    finally:
        if redis_server:
            redis_server.terminate()
            redis_server.wait(10)
        subprocess.run(pg_ctl + ["-m", "immediate", "-w", "stop"], capture_output=True)
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def net(rig: netns.Rig, servers: Servers) -> Iterator[netns.Rig]:
    """The rig, healed after the test whatever it did, with no host holding a lock."""
    with psycopg.connect(servers.local_dsn, autocommit=True) as conn:
        conn.execute(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
            " WHERE client_addr IS NOT NULL AND pid <> pg_backend_pid()"
        )
    try:
        yield rig
    finally:
        rig.heal()


def events(hosts: dict, word: str) -> list[tuple[str, float]]:
    """(host, time) of each `word host time` line the hosts printed, oldest first."""
    found = []
    for process in hosts.values():
        for host, at in re.findall(rf"^{word} (\w+) ([\d.]+)$", process.output(), re.M):
            found.append((host, float(at)))
    return sorted(found, key=lambda event: event[1])


def most_leading_at_once(hosts: dict) -> int:
    """How many hosts led at the same time, at most, by the hosts' own accounts.

    A host leads from its `leader` line until its `stepped-down` line, which it prints
    once shutdown() has returned: a standby's `leader` line before it is an overlap."""
    changes = [(at, +1) for _, at in events(hosts, "leader")]
    changes += [(at, -1) for _, at in events(hosts, "stepped-down")]
    leading = most = 0
    for _, change in sorted(changes):
        leading += change
        most = max(most, leading)
    return most


def secondly(dsn: str, since: float) -> list[tuple[int, str, int]]:
    """(fire second, host, runs) of the 1 s job's recorded firings since `since`."""
    with psycopg.connect(dsn) as conn:
        return conn.execute(
            "SELECT extract(epoch FROM fire_time)::bigint, host, runs FROM firings"
            " WHERE job = 'secondly' AND fire_time >= to_timestamp(%s) ORDER BY 1",
            (since,),
        ).fetchall()


def lock_holders(dsn: str) -> list[str]:
    with psycopg.connect(dsn) as conn:
        return [
            address
            for (address,) in conn.execute(
                "SELECT host(a.client_addr) FROM pg_locks l JOIN pg_stat_activity a USING (pid)"
                " WHERE l.locktype = 'advisory' AND l.objid = 4242 AND l.granted"
            ).fetchall()
        ]


def sessions_from(dsn: str, address: str) -> int:
    with psycopg.connect(dsn) as conn:
        (count,) = conn.execute(
            "SELECT count(*) FROM pg_stat_activity WHERE host(client_addr) = %s", (address,)
        ).fetchone()
        return count


FAULTS = {
    "cut": [("a", "db", 1.0), ("db", "a", 1.0)],
    "one-way, leader to db": [("a", "db", 1.0)],
    "one-way, db to leader": [("db", "a", 1.0)],
    "30% loss": [("a", "db", 0.3), ("db", "a", 0.3)],
    "200 ± 100 ms delay and 30% loss": [("a", "db", 0.3), ("db", "a", 0.3)],
}
# The rows whose links also hold each packet that gets through: (least, most) seconds,
# drawn uniformly for each packet.
DELAYS = {"200 ± 100 ms delay and 30% loss": (0.1, 0.3)}
QUEUE = 7  # the NFQUEUE queue number in the router's namespace, which is the rig's own


def start_delay(rig: netns.Rig, spawn, least: float, most: float):
    """The reader that holds the queued packets, bound to QUEUE before any rule sends
    packets there. spawn() ends it whatever the test does; without it the rules drop."""
    reader = spawn(
        ["ip", "netns", "exec", rig.router, sys.executable, str(HERE / "nfqueue_delay.py")]
        + [str(QUEUE), str(least), str(most)],
        "delay",
    )
    wait_for(lambda: "ready" in reader.output() or not reader.alive(), 30, "the reader bound")
    assert reader.alive(), reader.output()
    return reader


def stop_delay(reader) -> tuple[int, float]:
    """Stops the reader, which lets go of what it holds; returns how many packets it
    delayed and how late, in ms, its latest verdict went out."""
    reader.stop()
    summary = r"^delayed (\d+) late ([\d.]+) dropped-in-kernel (\d+)$"
    found = re.search(summary, reader.output(), re.M)
    assert found, reader.output()
    delayed, late, kernel = found.groups()
    # A packet the kernel dropped for want of room in the queue is loss the row does not name.
    assert kernel == "0", f"the kernel dropped {kernel} queued packets"
    return int(delayed), float(late)


@pytest.mark.parametrize("fault", FAULTS)
def test_the_leader_behind_a_failed_link(net, servers, spawn, fault, figure):
    rig = net
    with psycopg.connect(servers.local_dsn, autocommit=True) as conn:
        conn.execute("DROP TABLE IF EXISTS firings")
        conn.execute(
            "CREATE TABLE firings (job text, fire_time timestamptz, host text,"
            " runs int NOT NULL DEFAULT 1, PRIMARY KEY (job, fire_time))"
        )
    host_app = [sys.executable, str(HERE / "apps" / "pg_host.py")]
    hosts = {"a": spawn([*rig.run_in("a"), *host_app, "a"], "a", DSN=servers.dsn)}
    wait_for(lambda: events(hosts, "leader"), 30, "a leads")
    for name in ("b", "c"):
        hosts[name] = spawn([*rig.run_in(name), *host_app, name], name, DSN=servers.dsn)
    wait_for(lambda: all("standby" in p.output() for p in hosts.values()), 30, "b and c wait")
    wait_for(lambda: len(secondly(servers.local_dsn, 0)) >= 3, 30, "three firings from a")

    delay = DELAYS.get(fault)
    reader = start_delay(rig, spawn, *delay) if delay else None
    for source, to, loss in FAULTS[fault]:
        rig.drop(source, to, loss)
    for source, to, _ in FAULTS[fault] if delay else []:
        rig.delay(source, to, QUEUE)  # after the drops: a lost packet is never held
    faulted_at = time.time()
    cut = all(loss == 1.0 for _, _, loss in FAULTS[fault])
    if cut:
        (_, (new, led_at)) = wait_for(
            lambda: (found := events(hosts, "leader"))[1:] and found,
            TAKEOVER_BOUND + 30,
            "a standby leads",
        )
        wait_for(lambda: len(secondly(servers.local_dsn, led_at)) >= 3, 30, "three from it")
    else:
        wait_for(lambda: time.time() > faulted_at + 25, 30, "25 s of loss", interval=0.5)
    dropped = rig.dropped()
    rig.heal()
    delayed, late = stop_delay(reader) if reader else (0, 0.0)
    healed_at = time.time()
    # Whoever lost the lock is back as a standby, asking for it again.
    wait_for(lambda: sessions_from(servers.local_dsn, rig.address("a")) > 0, 30, "a is back")
    wait_for(lambda: len(secondly(servers.local_dsn, healed_at)) >= 3, 30, "firings go on")
    end = time.time()

    rows = secondly(servers.local_dsn, 0)
    assert [row for row in rows if row[2] != 1] == [], "a firing ran twice"
    assert most_leading_at_once(hosts) == 1
    leaders = events(hosts, "leader")
    # The last host to lead still does: it holds the lock, and has not stepped down.
    assert lock_holders(servers.local_dsn) == [rig.address(leaders[-1][0])], leaders
    assert all(at < leaders[-1][1] for _, at in events(hosts, "stepped-down"))
    seconds = {second for second, _, _ in rows}
    lost = sum(1 for s in range(round(faulted_at) + 1, round(end) - 1) if s not in seconds)
    if cut:
        ((_, stopped_at),) = [event for event in events(hosts, "stepped-down") if event[0] == "a"]
        assert new != "a"
        assert stopped_at < led_at, "the old leader ran on after the new one took the lock"
        assert led_at - faulted_at < TAKEOVER_BOUND + SLACK, (faulted_at, leaders)
        # After the heal a is a standby: it has not led again.
        assert [host for host, _ in leaders] == ["a", new]
        figure(
            f"leader, {fault}: a stopped {stopped_at - faulted_at:.2f}s after the fault,"
            f" {new} led {led_at - faulted_at:.2f}s after it (margin"
            f" {led_at - stopped_at:.2f}s, no overlap); runs lost {lost}, none twice"
        )
    else:
        changes = [(at, f"{host} stopped") for host, at in events(hosts, "stepped-down")]
        changes += [(at, f"{host} led") for host, at in leaders[1:]]
        changed = [f"{what} {at - faulted_at:.1f}s" for at, what in sorted(changes)]
        held = f", {delayed} delayed (latest {late:.0f} ms late)" if reader else ""
        figure(
            f"leader, {fault} on the leader's link for 25 s ({dropped} packets dropped{held}):"
            f" leadership changes {changed or 'none'}; runs lost {lost}, none twice, no overlap"
        )


HANDSHAKES = """
import socket, sys, time
for _ in range(int(sys.argv[3])):
    began = time.monotonic()
    try:
        socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3).close()
        print(f"{time.monotonic() - began:.4f}", flush=True)
    except OSError as error:
        print(type(error).__name__, flush=True)
"""


def handshakes(rig: netns.Rig, host: str, to: str, count: int) -> list[str]:
    """The time of each of `count` TCP handshakes from `host` to PostgreSQL on `to`,
    one after another, or the error that ended it (3 s each at most)."""
    probe = [sys.executable, "-c", HANDSHAKES, rig.address(to), "5432", str(count)]
    done = subprocess.run(rig.run_in(host) + probe, capture_output=True, text=True, timeout=60)
    return done.stdout.split()


def test_the_router_delays_a_link(net, servers, spawn, figure):
    """A handshake through a delayed link waits out both ways' delays; once the reader
    is gone, the link drops what its rules queue, rather than letting it through."""
    rig = net
    least, most = DELAYS["200 ± 100 ms delay and 30% loss"]
    assert handshakes(rig, "b", "db", 1) != ["TimeoutError"]
    reader = start_delay(rig, spawn, least, most)
    rig.delay("b", "db", QUEUE)
    rig.delay("db", "b", QUEUE)
    times = sorted(float(t) for t in handshakes(rig, "b", "db", 20))
    assert times[0] >= 2 * least, times
    delayed, late = stop_delay(reader)
    assert delayed >= 2 * len(times)  # a SYN each way, at least, for each handshake
    assert handshakes(rig, "b", "db", 1) == ["TimeoutError"]
    figure(
        f"router, {least * 1000:.0f}-{most * 1000:.0f} ms each way: handshakes took"
        f" {times[0] * 1000:.0f}-{times[-1] * 1000:.0f} ms, median {times[10] * 1000:.0f} ms;"
        f" the reader's latest verdict {late:.0f} ms late"
    )


@pytest.fixture
def queue(servers) -> redis.Redis:
    r = redis.Redis.from_url(servers.local_redis_url, decode_responses=True)
    r.flushdb()
    return r


QUEUE_FAULTS = {
    "cut": [("a", "queue", 1.0), ("queue", "a", 1.0)],
    "one-way, queue to leader": [("queue", "a", 1.0)],
}


@pytest.mark.parametrize("fault", QUEUE_FAULTS)
def test_the_queue_clock_behind_a_failed_link_to_its_queue(
    net, servers, queue, spawn, fault, figure
):
    rig = net
    for worker in ("w1", "w2"):
        spawn(
            [venv_bin("rq"), "worker", "--url", servers.local_redis_url, "--name", worker]
            + ["tickloom"],
            worker,
            REDIS_URL=servers.local_redis_url,
            WORKER=worker,
        )
    clock = [sys.executable, str(HERE / "apps" / "rq_clock_host.py")]
    env = {"DSN": servers.dsn, "REDIS_URL": servers.redis_url}
    hosts = {"a": spawn([*rig.run_in("a"), *clock, "a"], "a", **env)}
    wait_for(lambda: events(hosts, "leader"), 30, "clock a leads")
    hosts["b"] = spawn([*rig.run_in("b"), *clock, "b"], "b", **env)
    wait_for(lambda: "standby" in hosts["b"].output(), 30, "clock b waits")
    wait_for(lambda: queue.llen("executed") >= 3, 30, "three firings from a")

    for source, to, loss in QUEUE_FAULTS[fault]:
        rig.drop(source, to, loss)
    faulted_at = time.time()
    (_, (new, led_at)) = wait_for(
        lambda: (found := events(hosts, "leader"))[1:] and found, 60, "b leads"
    )
    wait_for(lambda: sum(" b " in e for e in queue.lrange("executed", 0, -1)) >= 3, 30, "b's")
    rig.heal()
    wait_for(lambda: queue.llen("rq:queue:tickloom") == 0, 30, "the queue drained")

    runs = [entry.split() for entry in queue.lrange("executed", 0, -1)]
    ids = [job_id for job_id, _, _ in runs]
    assert len(ids) == len(set(ids)), "a firing ran twice"
    assert most_leading_at_once(hosts) == 1
    ((_, stopped_at),) = events(hosts, "stepped-down")
    assert stopped_at < led_at
    assert "FiringNotQueued" in hosts["a"].output()
    fired = sorted(int(job_id.split("-")[1]) / 1000 for job_id in ids)
    gaps = [later - earlier for earlier, later in zip(fired, fired[1:], strict=False)]
    lost = sum(round(gap) - 1 for gap in gaps if gap > 1.5)
    figure(
        f"RQ clock, {fault}: the leader stepped down {stopped_at - faulted_at:.2f}s after the"
        f" fault, {new} led {led_at - faulted_at:.2f}s after it; firings lost {lost}, none twice"
    )


CLAIM_FAULTS = {
    "cut": [("a", store, 1.0) for store in ("db", "queue")]
    + [(store, "a", 1.0) for store in ("db", "queue")],
    "one-way, stores to a": [(store, "a", 1.0) for store in ("db", "queue")],
    "30% loss": [("a", store, 0.3) for store in ("db", "queue")]
    + [(store, "a", 0.3) for store in ("db", "queue")],
}


def claim_owners(servers: Servers, job: str, fire_time: int) -> dict[str, str | None]:
    """Each store's recorded owner of the firing, read through the Unix sockets."""
    with psycopg.connect(servers.local_dsn) as conn:
        row = conn.execute(
            "SELECT owner FROM tickloom_claims WHERE job = %s AND fire_time = to_timestamp(%s)",
            (job, fire_time),
        ).fetchone()
    r = redis.Redis.from_url(servers.local_redis_url, decode_responses=True)
    return {"postgres": row and row[0], "redis": r.get(f"tickloom:claim:{job}:{fire_time}")}


def start_claimers(rig, servers, spawn, tmp_path, job, fire_time, deadline) -> dict:
    app = [sys.executable, str(HERE / "apps" / "claim_once.py"), job, str(fire_time)]
    claimers = {
        host: spawn(
            [*rig.run_in(host), *app, str(deadline)],
            f"claim-{host}",
            DSN=servers.dsn,
            REDIS_URL=servers.redis_url,
            GO=str(tmp_path / f"go-{host}"),
        )
        for host in HOSTS
    }
    wait_for(lambda: all("ready" in p.output() for p in claimers.values()), 30, "claimers up")
    return claimers


def token(process) -> str:
    return re.search(r"^token (\S+)$", process.output(), re.M)[1]


def results(process) -> dict[str, str]:
    return dict(re.findall(r"^(postgres|redis) (won|lost|FiringLost)$", process.output(), re.M))


@pytest.mark.parametrize("fault", CLAIM_FAULTS)
def test_claims_from_a_host_behind_a_failed_link(net, servers, spawn, tmp_path, fault, figure):
    """a claims first, through the fault; then b and c. At most one host runs each
    store's firing, and one that nobody runs is reported by its claim's owner."""
    rig = net
    job, fire_time, deadline = f"partition-{tmp_path.name}", int(time.time()), 10
    claimers = start_claimers(rig, servers, spawn, tmp_path, job, fire_time, deadline)
    for source, to, loss in CLAIM_FAULTS[fault]:
        rig.drop(source, to, loss)
    a_token = token(claimers["a"])
    (tmp_path / "go-a").touch()
    began = time.time()
    # Each attempt opens a connection, and a handshake needs both ways: only through
    # loss does a claim of a's arrive (one that arrives and goes unanswered is the
    # test below).
    if fault != "30% loss":  # wait until a has given up once
        wait_for(
            lambda: all(f"{s} unanswered" in claimers["a"].output() for s in ("postgres", "redis")),
            30,
            "a's first attempts unanswered",
        )
    else:  # a's claims reach the stores and are recorded, whether a hears or not;
        # unless loss keeps every attempt out until the claim's deadline, when a
        # reports the firings lost and b and c decide them.
        wait_for(
            lambda: (
                set(claim_owners(servers, job, fire_time).values()) == {a_token}
                or "done" in claimers["a"].output()
            ),
            deadline + 30,
            "a's claims recorded, or a done",
        )
    for host in ("b", "c"):
        (tmp_path / f"go-{host}").touch()
    wait_for(lambda: all("done" in p.output() for p in claimers.values()), deadline + 30, "done")
    took = time.time() - began

    outcome = {host: results(process) for host, process in claimers.items()}
    owners = claim_owners(servers, job, fire_time)
    tokens = {host: token(process) for host, process in claimers.items()}
    lost = duplicates = 0
    for store in ("postgres", "redis"):
        winners = [host for host in HOSTS if outcome[host].get(store) == "won"]
        assert len(winners) <= 1, (store, outcome)
        if winners:
            assert owners[store] == tokens[winners[0]]
        else:  # nobody ran it: the owner's host says so
            owner = next(host for host in HOSTS if tokens[host] == owners[store])
            assert outcome[owner][store] == "FiringLost", (store, outcome)
            lost += 1
        duplicates += max(0, len(winners) - 1)
    figure(
        f"claims, {fault} between a and the stores: {outcome['a']} on a;"
        f" firings lost {lost} of 2 (reported), duplicates {duplicates}; {took:.1f}s in all"
    )


@pytest.mark.parametrize("store", ["postgres", "redis"])
def test_a_claim_whose_reply_the_network_loses(net, servers, spawn, tmp_path, store, figure):
    """The router drops every packet to a from the moment a's claim request passes,
    until the test sees a's attempt give up: TCP's own time-outs end the attempt."""
    rig = net
    job, fire_time = f"lost-in-net-{tmp_path.name}", int(time.time())
    claimers = start_claimers(rig, servers, spawn, tmp_path, job, fire_time, 30)
    target = {"postgres": "db", "redis": "queue"}[store]
    marker = {"postgres": "INSERT INTO tickloom_claims", "redis": f"tickloom:claim:{job}"}[store]
    rig.lose_replies("a", target, marker)
    (tmp_path / "go-a").touch()
    began = time.time()
    wait_for(lambda: f"{store} unanswered" in claimers["a"].output(), 30, "a's claim unanswered")
    assert claim_owners(servers, job, fire_time)[store] == token(claimers["a"])
    rig.forget_lost_replies()
    wait_for(lambda: store in results(claimers["a"]), 30, "a's result")
    took = time.time() - began
    for host in ("b", "c"):
        (tmp_path / f"go-{host}").touch()
    wait_for(lambda: all(store in results(p) for p in claimers.values()), 40, "every result")
    assert [results(claimers[host])[store] for host in HOSTS] == ["won", "lost", "lost"]
    figure(
        f"{store} claim, reply lost in the network: a ran the firing {took:.1f}s after its claim"
    )
