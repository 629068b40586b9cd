"""Three processes run the same cron jobs; at each minute exactly one of them runs
each job, whether PostgreSQL or Redis decides which."""

from __future__ import annotations

import math
import re
import signal
import sys
import time

import psycopg
from conftest import HERE, wait_for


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
