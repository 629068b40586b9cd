"""Shared helpers for the tickloom test suite."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
from collections.abc import Iterator
from pathlib import Path

import pytest
import tickloom

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from polling import wait_for  # noqa: E402

HAS_NOTES = sys.version_info >= (3, 11)


def pytest_configure(config: pytest.Config) -> None:
    # A run started in the background of a script (a CI runner, nohup) ignores
    # SIGINT, and an ignored signal stays ignored in the interpreters the tests
    # start: the Ctrl-C tests need them to see it as they would in a terminal.
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_report_header(config: pytest.Config) -> str:
    return f"tickloom from {tickloom.__file__}"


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


def named_threads() -> dict[int, str]:
    """The kernel's names of this process's threads (15 bytes at most), by thread id."""
    names = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names[int(task)] = f.read().strip()
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended while we looked
    return names


def thread_names() -> list[str]:
    return list(named_threads().values())


def our_threads() -> list[str]:
    return [name for name in thread_names() if name.startswith("tickloom")]


def unnamed_threads(known: set[int]) -> list[int]:
    """Threads not in `known` that Python did not start and that still carry the
    name of a Python thread: a new thread inherits its creator's name and ours
    name themselves once they run, so these may be loops not yet showing."""
    python = {t.native_id: t for t in threading.enumerate()}
    names = named_threads()
    inherited = {names.get(tid) for tid in python}
    return [
        tid
        for tid, name in names.items()
        if tid not in known and tid not in python and name in inherited
    ]


@pytest.fixture(autouse=True, scope="module")
def no_loop_left_running() -> Iterator[None]:
    """Every module stops the loops it starts. One stopped from inside its own
    job may still be winding down, so the check waits for its threads to end,
    and for any thread started just now to name itself (threads there before
    the module are not its loops)."""
    before = set(named_threads())

    def left_running() -> list[str]:
        return our_threads() + [f"unnamed thread {tid}" for tid in unnamed_threads(before)]

    try:
        wait_for(lambda: not left_running())
    except AssertionError:
        pytest.fail(f"loops left running in the pytest worker: {left_running()}")


@pytest.fixture
def scheduler() -> Iterator[tickloom.Scheduler]:
    s = tickloom.Scheduler()
    yield s
    s.shutdown()


@pytest.fixture
def running() -> Iterator[tickloom.Scheduler]:
    """A scheduler whose loop runs in the background."""
    s = tickloom.Scheduler()
    s.start_background()
    yield s
    s.shutdown()


def noop() -> None:
    pass
