"""The programs in examples/ run as shipped, the FastAPI one under a real uvicorn server."""

from __future__ import annotations

import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import child_env

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize(
    ("script", "expected"),
    [
        ("quickstart.py", ["tick 1", "tick 2", "tick 3", "'run_count': 3"]),
        (
            "decorators.py",
            [
                "flaky_fetch     every 1s               runs=",
                "coalesced=1",
                "cron 0 9 * * 1-5",
                "jobs left: ['flaky_fetch', 'weekday_report']",
                "good morning",
            ],
        ),
        ("demo.py", ["heartbeat #3", "shut down cleanly"]),
    ],
)
def test_example_runs_to_completion(script, expected):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / script)],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    for text in expected:
        assert text in result.stdout, result.stdout


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize(
    ("stop_signal", "exit_code"),
    # uvicorn re-raises SIGTERM with its default action once it has shut down
    # gracefully, so a process manager sees the usual "terminated by SIGTERM".
    [(signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM)],
)
def test_fastapi_example_serves_jobs_and_stops_cleanly(stop_signal, exit_code):
    pytest.importorskip("fastapi")
    pytest.importorskip("uvicorn")
    httpx = pytest.importorskip("httpx")
    port = free_port()
    server = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "uvicorn",
            "fastapi_app:app",
            "--app-dir",
            str(EXAMPLES),
            "--host",
            "127.0.0.1",
            "--port",
            str(port),
        ],
        env=child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    try:
        deadline = time.monotonic() + 30
        jobs = []
        while not any(job["run_count"] >= 1 for job in jobs):
            assert server.poll() is None, server.communicate()[0]
            assert time.monotonic() < deadline, f"no job ran; last answer {jobs}"
            try:
                response = httpx.get(f"http://127.0.0.1:{port}/jobs", timeout=5)
                response.raise_for_status()
                jobs = response.json()
            except httpx.TransportError:
                pass  # not listening yet
            time.sleep(0.05)
        (job,) = jobs
        assert job["name"] == "heartbeat"
        assert job["schedule"] == "every 1s"

        stopped_at = time.monotonic()
        server.send_signal(stop_signal)
        output, _ = server.communicate(timeout=30)
        elapsed = time.monotonic() - stopped_at
    finally:
        if server.poll() is None:
            server.kill()
            server.communicate()
    assert server.returncode == exit_code, output
    assert "Application shutdown complete." in output
    assert "Traceback" not in output and "ERROR" not in output, output
    assert elapsed < 5, f"the server took {elapsed:.1f}s to stop"
