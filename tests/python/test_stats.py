"""Scheduler.stats(): the health snapshot, its keys and types, and what it shows of a loop
that runs, that has stopped, and that is wedged."""

from __future__ import annotations

import threading
from pathlib import Path

import pytest
import tickloom
from conftest import run_python, wait_for

SUPPORT = str(Path(__file__).resolve().parents[1] / "support")

KEYS = {
    "loop_running": bool,
    "seconds_since_pass": (float, type(None)),
    "passes": int,
    "workers": int,
    "busy_workers": int,
    "queued": int,
    "jobs": int,
    "runs": int,
    "errors": int,
    "timeouts": int,
    "coalesced": int,
    "listener_errors": int,
    "events_dropped": int,
    "window": int,
    "lateness_p50": (float, type(None)),
    "lateness_p99": (float, type(None)),
    "duration_p50": (float, type(None)),
    "duration_p99": (float, type(None)),
    "missed": int,
}


def check_shape(stats: dict) -> None:
    assert list(stats) == list(KEYS)
    for key, kind in KEYS.items():
        assert isinstance(stats[key], kind), (key, stats[key])


def test_fresh_scheduler():
    s = tickloom.Scheduler(max_workers=3)
    s.every("1h", print)
    s.cron("0 9 * * *", print)
    stats = s.stats()
    check_shape(stats)
    assert stats == {
        "loop_running": False,
        "seconds_since_pass": None,
        "passes": 0,
        "workers": 0,
        "busy_workers": 0,
        "queued": 0,
        "jobs": 2,
        "runs": 0,
        "errors": 0,
        "timeouts": 0,
        "coalesced": 0,
        "listener_errors": 0,
        "events_dropped": 0,
        "window": 0,
        "lateness_p50": None,
        "lateness_p99": None,
        "duration_p50": None,
        "duration_p99": None,
        "missed": 0,
    }


def test_counts_runs_errors_timeouts_and_coalesced_firings():
    s = tickloom.Scheduler(max_workers=3)
    release = threading.Event()
    s.every("1s", lambda: None)
    s.every("1s", lambda: 1 / 0)
    blocker_id = s.every("1s", lambda: release.wait(30), timeout=0.05)
    s.start_background()
    try:
        # Time-outs and coalesced firings count the moment the loop sees them.
        stats = wait_for(
            lambda: (st := s.stats())["timeouts"] >= 1 and st["coalesced"] >= 1 and st,
            timeout=20,
            what="a time-out and a coalesced firing",
        )
        check_shape(stats)
        assert stats["loop_running"] is True
        assert stats["workers"] == 3
        assert stats["busy_workers"] >= 1  # the blocker still runs after its time-out
        assert stats["jobs"] == 3
        assert 0 <= stats["seconds_since_pass"] < 5
        assert stats["passes"] >= 1
        # A worker publishes its runs when its turn ends, which a worker that went
        # straight on to a blocked run has not reached: let the blockers return.
        release.set()
        stats = wait_for(
            lambda: (
                (st := s.stats())["errors"] >= st["timeouts"] + 1
                and st["runs"] >= st["errors"] + 1
                and st
            ),
            timeout=20,
            what="an error and a success published",
        )
        assert 1 <= stats["window"] <= 1024
        assert 0 <= stats["lateness_p50"] <= stats["lateness_p99"]
        assert 0 <= stats["duration_p50"] <= stats["duration_p99"]
    finally:
        release.set()
        s.shutdown()
    stopped = s.stats()
    assert (stopped["loop_running"], stopped["workers"], stopped["busy_workers"]) == (
        False,
        0,
        0,
    )
    assert stopped["queued"] == 0
    s.remove_job(blocker_id)
    assert s.stats()["jobs"] == 2


@pytest.mark.parametrize("driver", ["run", "start_background"])
def test_wedged_loop_shows_in_stats(driver):
    # The loop waits for the registry lock, which the test hook holds; stats()
    # takes no lock and keeps answering, showing the age of the last pass grow
    # while the loop still counts as running, then fall back once it is freed.
    result = run_python(
        f"""
        import sys, threading
        sys.path.insert(0, {SUPPORT!r})
        import tickloom
        from polling import wait_for

        s = tickloom.Scheduler(max_workers=1)
        s.every("1s", lambda: None)
        if {driver!r} == "run":
            threading.Thread(target=s.run, daemon=True).start()
        else:
            s.start_background()
        wait_for(lambda: s.stats()["runs"] >= 1, timeout=15, what="a first run")
        passes = s.stats()["passes"]
        holder = threading.Thread(target=tickloom._hold_registry_lock, args=(s, 3.0))
        holder.start()
        wedged = wait_for(
            lambda: (st := s.stats())["seconds_since_pass"] > 1.5 and st,
            timeout=15,
            what="the pass age to grow",
        )
        assert wedged["loop_running"] is True, wedged
        assert wedged["jobs"] == 1, wedged
        assert s.stats()["passes"] - wedged["passes"] <= 1
        holder.join()
        wait_for(lambda: s.stats()["seconds_since_pass"] < 1.0, timeout=15, what="recovery")
        assert s.stats()["passes"] > wedged["passes"]
        s.shutdown()
        print("ok", wedged["seconds_since_pass"] > 1.5)
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok", "True"]
