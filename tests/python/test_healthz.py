"""The health-check recipe (examples/observe/healthz.py) under a real uvicorn server: healthy
while the loop makes its passes, 503 while it is wedged, healthy again once it is free."""

from __future__ import annotations

import signal
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import child_env, wait_for
from test_examples import free_port

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def server():
    pytest.importorskip("fastapi")
    pytest.importorskip("uvicorn")
    httpx = pytest.importorskip("httpx")
    port = free_port()
    env = child_env()
    env["PYTHONPATH"] = ":".join(
        [str(ROOT / "examples" / "observe"), str(Path(__file__).parent / "apps"), env["PYTHONPATH"]]
    )
    process = subprocess.Popen(
        [sys.executable, "-m", "uvicorn", "wedgeable_healthz:app"]
        + ["--host", "127.0.0.1", "--port", str(port)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    base = f"http://127.0.0.1:{port}"

    def probe(expected: int):
        """The answer of /healthz when it has the expected status, else None."""
        assert process.poll() is None, process.communicate()[0]
        try:
            answer = httpx.get(f"{base}/healthz", timeout=10)
        except httpx.TransportError:
            return None  # not listening yet
        return answer if answer.status_code == expected else None

    try:
        yield httpx, base, probe
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
            try:
                process.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()


def test_healthz_fails_while_the_loop_is_wedged(server):
    httpx, base, probe = server
    healthy = wait_for(lambda: probe(200), timeout=30, what="a healthy answer").json()
    assert healthy["loop_running"] is True and healthy["seconds_since_pass"] < 2.0

    httpx.post(f"{base}/wedge", params={"seconds": 4.0}, timeout=10).raise_for_status()
    wedged = wait_for(lambda: probe(503), timeout=15, what="the probe to fail").json()
    assert wedged["loop_running"] is True and wedged["seconds_since_pass"] > 2.0

    wait_for(lambda: probe(200), timeout=20, what="the probe to recover")
