"""One host, three worker processes: the jobs run in exactly one of them, and move on
to the worker the server starts when that one dies."""

from __future__ import annotations

import os
import signal
import time

import pytest
from conftest import HERE, RECIPES, firings, free_port, parent_of, venv_bin, wait_for


def gunicorn(port: int, *args: str) -> list[str]:
    # No control socket: its default path is one per user, shared by every gunicorn.
    command = [venv_bin("gunicorn"), "-b", f"127.0.0.1:{port}", "--no-control-socket"]
    return command + ["--graceful-timeout", "5", *args]


def server_command(server: str, port: int) -> list[str]:
    if server == "uvicorn":
        return [venv_bin("uvicorn"), "firing_app:asgi", "--workers", "3", "--host", "127.0.0.1"] + [
            "--port",
            str(port),
        ]
    command = gunicorn(port, "-w", "3", "-c", str(RECIPES / "gunicorn_conf.py"))
    if server == "gunicorn --preload":
        command.append("--preload")
    return command + ["firing_app:wsgi"]


@pytest.mark.parametrize("server", ["uvicorn", "gunicorn", "gunicorn --preload"])
def test_one_worker_runs_the_jobs_and_a_restarted_worker_takes_over(
    server, spawn, tmp_path, figure
):
    record = tmp_path / "firings.txt"
    process = spawn(
        server_command(server, free_port()), "server", FIRINGS=str(record), TMPDIR=str(tmp_path)
    )
    wait_for(lambda: len(firings(record)) >= 4 or not process.alive(), 60, "four firings")
    assert process.alive(), process.output()
    (leader,) = {pid for pid, _ in firings(record)}
    assert parent_of(leader) == process.pid  # a worker, not the server's master

    killed_at = time.time()
    os.kill(leader, signal.SIGKILL)
    after = wait_for(
        lambda: [f for f in firings(record) if f[0] != leader], 60, "a firing from a new worker"
    )
    takeover = after[0][1] - killed_at
    figure(
        f"{server} -w 3: first firing in a new worker {takeover:.2f}s"
        " after SIGKILL of the scheduling one"
    )
    wait_for(lambda: len(firings(record)) >= 4 + 3, 30, "three firings more")

    # Before the kill one pid, after it one other: never two workers at once.
    pids_in_order = [pid for pid, _ in firings(record)]
    switches = sum(a != b for a, b in zip(pids_in_order, pids_in_order[1:], strict=False))
    assert switches == 1, pids_in_order
    assert parent_of(pids_in_order[-1]) == process.pid
    assert process.stop(signal.SIGTERM) in (0, -signal.SIGTERM), process.output()
    assert "Traceback" not in process.output(), process.output()


@pytest.mark.parametrize(
    "how",
    [
        pytest.param(["--preload"], id="start_background at import, --preload"),
        pytest.param(["-c", str(HERE / "apps" / "when_ready_conf.py")], id="when_ready"),
    ],
)
def test_scheduler_started_in_the_master_fires_there_and_workers_stop(how, spawn, tmp_path):
    record = tmp_path / "firings.txt"
    port = free_port()
    command = gunicorn(port, "-w", "2", *how, "firing_app:wsgi")
    env = {"FIRINGS": str(record), "TMPDIR": str(tmp_path)}
    if "--preload" in how:
        env["START_AT_IMPORT"] = "1"
    process = spawn(command, "server", **env)
    wait_for(lambda: len(firings(record)) >= 3 or not process.alive(), 30, "three firings")
    assert {pid for pid, _ in firings(record)} == {process.pid}  # the master, only
    workers = [
        int(pid)
        for pid in os.listdir("/proc")
        if pid.isdigit() and _child_of(int(pid), process.pid)
    ]
    assert len(workers) == 2
    started = time.monotonic()
    process.popen.send_signal(signal.SIGTERM)
    process.popen.wait(30)
    # A worker that does not end by itself is killed at the graceful time-out (5 s).
    assert time.monotonic() - started < 4, process.output()
    assert "SIGKILL" not in process.output(), process.output()
    assert "Traceback" not in process.output(), process.output()


def _child_of(pid: int, parent: int) -> bool:
    try:
        return parent_of(pid) == parent
    except (FileNotFoundError, ProcessLookupError):
        return False
