"""Shared helpers for the tickloom test suite."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable, Iterator

import pytest
import tickloom

HAS_NOTES = sys.version_info >= (3, 11)


def pytest_report_header(config: pytest.Config) -> str:
    return f"tickloom from {tickloom.__file__}"


def wait_for(predicate: Callable[[], object], timeout: float = 10.0, interval: float = 0.01):
    """Polls `predicate` until it returns a truthy value; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"condition not met within {timeout}s")
        time.sleep(interval)


def job(scheduler: tickloom.Scheduler, job_id: str) -> dict:
    (found,) = [j for j in scheduler.list_jobs() if j["id"] == job_id]
    return found


def notes_of(exc: BaseException) -> list[str]:
    return list(getattr(exc, "__notes__", []))


def assert_note(exc: BaseException, name: str) -> None:
    """The parameter note where the interpreter supports notes, and none before."""
    if HAS_NOTES:
        assert notes_of(exc) == [f"while processing '{name}'"]
    else:
        assert notes_of(exc) == []


def child_env(extra: dict[str, str] | None = None) -> dict[str, str]:
    """The environment of a child interpreter that imports this same tickloom."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [os.path.dirname(tickloom.__file__), env.get("PYTHONPATH")] if p
    )
    env.update(extra or {})
    return env


def run_python(
    code: str, env: dict[str, str] | None = None, timeout: float = 60.0
) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter that imports the same tickloom."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=child_env(env),
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def thread_names() -> list[str]:
    """The kernel's names of this process's threads (15 bytes at most)."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended while we looked
    return names


def our_threads() -> list[str]:
    return [name for name in thread_names() if name.startswith("tickloom")]


@pytest.fixture(autouse=True, scope="module")
def no_loop_left_running() -> Iterator[None]:
    """Every module stops the loops it starts. One stopped from inside its own
    job may still be winding down, so its threads get a moment to end; a thread
    names itself once it runs, so a loop started just now gets a moment too."""
    yield
    deadline = time.monotonic() + 10
    while our_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.05)
    assert not our_threads(), f"loops left running in the pytest worker: {our_threads()}"


@pytest.fixture
def scheduler() -> Iterator[tickloom.Scheduler]:
    s = tickloom.Scheduler()
    yield s
    s.shutdown()


def noop() -> None:
    pass
