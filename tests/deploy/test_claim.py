"""Three processes run the same cron jobs; at each minute exactly one of them runs
each job, whether PostgreSQL or Redis decides which. A claim whose reply is lost is
asked again and won by its own token; one never answered reports its firing lost."""

from __future__ import annotations

import math
import re
import signal
import subprocess
import sys
import threading
import time
import uuid
from collections.abc import Callable

import psycopg
import pytest
import redis
from claim import OWNER, Claim, FiringLost, claim_firing, claimed, postgres_claim, redis_claim
from conftest import HERE, child_env, wait_for
from lossy_proxy import lossy_proxy


def test_every_process_tries_each_firing_and_one_runs_it(postgres, redis_url, spawn):
    with psycopg.connect(postgres, autocommit=True) as conn:
        conn.execute("CREATE TABLE runs (job text, minute timestamptz, host text)")
    hosts = [
        spawn(
            [sys.executable, str(HERE / "apps" / "claim_host.py"), name],
            name,
            DSN=postgres,
            REDIS_URL=redis_url,
        )
        for name in ("a", "b", "c")
    ]
    ready = wait_for(
        lambda: all("ready" in p.output() for p in hosts) or [p for p in hosts if not p.alive()],
        30,
        "three processes up",
    )
    assert ready is True, [p.output() for p in hosts]
    ready_at = max(float(re.search(r"ready \w+ ([\d.]+)", p.output())[1]) for p in hosts)
    minute = math.ceil(ready_at / 60) * 60

    def attempts() -> list[tuple[str, str]]:
        found = []
        for p in hosts:
            found += re.findall(rf"^attempt (\w+) {minute} (won|lost)$", p.output(), re.M)
        return found

    wait_for(lambda: len(attempts()) == 6, 75, f"every process tries the firing at {minute}")
    wait_for(lambda: time.time() > minute + 3, 10, "the winners' runs recorded")
    with psycopg.connect(postgres) as conn:
        runs = conn.execute(
            "SELECT job, host FROM runs WHERE minute = to_timestamp(%s)", (minute,)
        ).fetchall()
    assert sorted(job for job, _ in runs) == ["postgres", "redis"]
    assert sorted(attempts()) == sorted(
        [("postgres", "won"), ("redis", "won")] + [("postgres", "lost"), ("redis", "lost")] * 2
    )
    for p in hosts:
        assert p.stop(signal.SIGTERM) == 0, p.output()
        assert "Traceback" not in p.output(), p.output()


def store_port(store: str, postgres: str, redis_url: str) -> int:
    if store == "postgres":
        return int(re.search(r"port=(\d+)", postgres)[1])
    return int(redis_url.rsplit(":", 1)[1].split("/")[0])


def store_claim(store: str, postgres: str, port: int) -> Claim:
    """The recipe's claim in `store`, through 127.0.0.1:`port`."""
    if store == "postgres":
        return postgres_claim(re.sub(r"port=\d+", f"port={port}", postgres))
    return redis_claim(f"redis://127.0.0.1:{port}/0")


def claims_held(store: str, postgres: str, redis_url: str, job: str) -> list[tuple[int, str]]:
    """(fire time, owner) of every claim of `job`, read from the store itself."""
    if store == "postgres":
        with psycopg.connect(postgres) as conn:
            return conn.execute(
                "SELECT extract(epoch FROM fire_time)::bigint, owner FROM tickloom_claims"
                " WHERE job = %s",
                (job,),
            ).fetchall()
    r = redis.Redis.from_url(redis_url, decode_responses=True)
    keys = r.keys(f"tickloom:claim:{job}:*")
    return [(int(key.rsplit(":", 1)[1]), r.get(key)) for key in keys]


# What the claim's request carries, so that the proxy loses the reply to it alone.
MARKERS = {"postgres": b"INSERT INTO tickloom_claims", "redis": b"tickloom:claim"}


def in_thread(call: Callable[[], object], timeout: float) -> list:
    """Runs `call` on a thread of its own; fails if it has not returned within `timeout`."""
    outcome: list = []

    def target() -> None:
        try:
            outcome.append(call())
        except BaseException as error:  # handed to the test
            outcome.append(error)

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), f"still waiting after {timeout} s"
    return outcome


@pytest.mark.parametrize("store", ["postgres", "redis"])
def test_a_claim_whose_reply_is_lost_is_asked_again_and_won_by_its_own_token(
    store, postgres, redis_url, figure
):
    job = f"lost-reply-{store}-{uuid.uuid4().hex[:8]}"
    ran: list[float] = []
    with lossy_proxy(store_port(store, postgres, redis_url)) as proxy:
        proxy.lose_replies(MARKERS[store])
        claim = store_claim(store, postgres, proxy.port)
        # A deadline past the minute's end, wherever in its minute the test starts.
        run = claimed(claim, job, lambda: ran.append(1), deadline=90)
        began = time.monotonic()
        # A claim that waits for its lost reply, or gives up on it, never runs the firing.
        assert in_thread(run, 60) == [None]
        took = time.monotonic() - began
    assert proxy.lost == 1
    assert ran == [1]
    ((fire_time, owner),) = claims_held(store, postgres, redis_url, job)
    assert owner == OWNER

    # Another process, with a token of its own, loses the firing to the claim recorded.
    address = postgres if store == "postgres" else redis_url
    other = subprocess.run(
        [sys.executable, "-c", OTHER_PROCESS, store, address, job, str(fire_time)],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert other.stdout.split() == ["lost"], other
    figure(f"{store} claim, reply lost once: the firing ran {took:.2f}s after its claim began")


OTHER_PROCESS = """
import sys, claim
store, address, job, fire_time = sys.argv[1:]
make = claim.postgres_claim if store == "postgres" else claim.redis_claim
print("won" if make(address)(job, int(fire_time)) else "lost")
"""


@pytest.mark.parametrize("store", ["postgres", "redis"])
def test_a_claim_unanswered_by_the_deadline_reports_the_firing_lost(store, postgres, redis_url):
    job = f"unanswered-{store}-{uuid.uuid4().hex[:8]}"
    ran: list[int] = []
    with lossy_proxy(store_port(store, postgres, redis_url)) as proxy:
        proxy.lose_replies(MARKERS[store], times=-1)
        claim = store_claim(store, postgres, proxy.port)
        began = time.time()

        def fire() -> None:
            if claim_firing(claim, job, int(began), deadline=began + 5):
                ran.append(1)

        (outcome,) = in_thread(fire, 60)
        took = time.time() - began
    assert isinstance(outcome, FiringLost), outcome
    assert "no answer" in str(outcome)
    assert proxy.lost >= 2  # asked again before giving up
    assert ran == []
    # Each attempt is bounded, so the report comes soon after the deadline.
    assert took < 5 + 15, took
    # The store did record this process's claim: nobody else will run the firing.
    assert {owner for _, owner in claims_held(store, postgres, redis_url, job)} == {OWNER}
