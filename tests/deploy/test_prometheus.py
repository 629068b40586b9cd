"""The Prometheus recipe (examples/observe/prometheus_collector.py) scraped by a real
Prometheus server: the series reach its query API with values that make sense.

The server is Debian's `prometheus`, started here on a free port of 127.0.0.1 with a
configuration and a storage folder of its own; a server the package may have started
itself listens on 9090 with its own data and plays no part.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
from conftest import ROOT, Process, free_port, wait_for

RECIPE = ROOT / "examples" / "observe" / "prometheus_collector.py"

CONFIG = """
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: tickloom
    static_configs:
      - targets: ["127.0.0.1:{port}"]
"""


@pytest.fixture
def app(spawn) -> Iterator[tuple[int, Process]]:
    pytest.importorskip("prometheus_client")
    port = free_port()
    process = spawn([sys.executable, str(RECIPE), "--port", str(port)], "prometheus_app")
    wait_for(lambda: "serving" in process.output() or not process.alive(), 30, "the app to listen")
    assert process.alive(), process.output()
    yield port, process


@pytest.fixture
def prometheus(app) -> Iterator[Callable[[str], list[dict]]]:
    """A Prometheus server scraping the app every second; yields a query function."""
    httpx = pytest.importorskip("httpx")
    server_bin = shutil.which("prometheus") or "/usr/bin/prometheus"
    if not Path(server_bin).exists():
        pytest.fail("prometheus not found; `make deploy-tests` installs it")
    app_port, _ = app
    base = Path(tempfile.mkdtemp(prefix="tickloom-prometheus-"))
    (base / "prometheus.yml").write_text(CONFIG.format(port=app_port))
    port = free_port()
    args = [server_bin, f"--config.file={base / 'prometheus.yml'}"]
    args += [f"--storage.tsdb.path={base / 'data'}", f"--web.listen-address=127.0.0.1:{port}"]
    with open(base / "log", "wb") as log:
        server = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
    url = f"http://127.0.0.1:{port}/api/v1/query"

    def query(expr: str) -> list[dict]:
        """The instant vector `expr` evaluates to, as (labels, value) rows; [] until ready."""
        assert server.poll() is None, (base / "log").read_text()
        try:
            answer = httpx.get(url, params={"query": expr}, timeout=10)
        except httpx.TransportError:
            return []  # not listening yet
        if answer.status_code != 200:
            return []  # still starting: 503 until the storage is ready
        body = answer.json()
        assert body["status"] == "success", body
        return [
            {"labels": row["metric"], "value": float(row["value"][1])}
            for row in body["data"]["result"]
        ]

    try:
        yield query
    finally:
        server.terminate()
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(base, ignore_errors=True)


def value_of(query: Callable[[str], list[dict]], expr: str, what: str) -> float:
    (row,) = wait_for(lambda: query(expr), 60, what)
    return row["value"]


def test_prometheus_scrapes_the_collector(app, prometheus):
    query = prometheus
    assert value_of(query, 'up{job="tickloom"} == 1', "a successful scrape") == 1

    # Runs by outcome: the demonstration's flaky job fails every other time.
    ok = value_of(
        query,
        'tickloom_runs_total{job_name="flaky_sync",outcome="succeeded"} > 0',
        "succeeded runs",
    )
    failed = value_of(
        query, 'tickloom_runs_total{job_name="flaky_sync",outcome="failed"} > 0', "failed runs"
    )
    assert abs(ok - failed) <= 1
    # stats() counts the same failures as the listener.
    errors = value_of(query, "tickloom_errors_total", "the errors counter")
    assert errors >= 1

    # The report job sleeps 10 to 100 ms a run: its median lies in between.
    median = value_of(
        query,
        'histogram_quantile(0.5, tickloom_run_duration_seconds_bucket{job_name="report"}) > 0',
        "a duration median",
    )
    assert 0.005 <= median <= 0.25, median
    runs = value_of(
        query, 'tickloom_run_duration_seconds_count{job_name="report"} > 0', "report's runs"
    )
    total = value_of(query, 'tickloom_run_duration_seconds_sum{job_name="report"}', "the sum")
    assert 0.01 * runs <= total <= 0.25 * runs, (total, runs)
    # An idle scheduler starts its runs on time, well within a second.
    late = value_of(
        query,
        "histogram_quantile(0.99, sum by (le) (tickloom_lateness_seconds_bucket))",
        "lateness",
    )
    assert 0 <= late <= 1.0, late

    assert value_of(query, "tickloom_loop_running", "the loop gauge") == 1
    assert value_of(query, "tickloom_jobs", "the jobs gauge") == 2
    assert 0 <= value_of(query, "tickloom_running_runs", "the running gauge") <= 2
    assert 0 <= value_of(query, "tickloom_seconds_since_pass", "the pass age") < 2
    passes = value_of(query, "tickloom_passes_total > 0", "passes")
    # Counters only grow between scrapes.
    wait_for(lambda: query(f"tickloom_passes_total > {passes}"), 30, "more passes")
