"""The shipped stubs: mypy --strict accepts the examples and rejects wrong calls.

Runs against the stubs in the source tree (through MYPYPATH) and, when tickloom was
installed from the wheel, against the tickloom-stubs package the wheel put beside it.
"""

from __future__ import annotations

import ast
import importlib
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import tickloom

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parents[2]
SOURCE_STUBS = ROOT / "python" / "tickloom-stubs" / "__init__.pyi"
INSTALLED_STUBS = Path(tickloom.__file__).parent / "tickloom-stubs" / "__init__.pyi"
EXAMPLES = [
    ROOT / "examples" / name for name in ("quickstart.py", "decorators.py", "fastapi_app.py")
] + [ROOT / "examples" / "observe" / name for name in ("healthz.py", "json_log_listener.py")]
# The OpenTelemetry and Prometheus recipes where their packages are installed (mypy
# needs their types).
for module, recipe in (
    ("opentelemetry.sdk", "otel_spans.py"),
    ("prometheus_client", "prometheus_collector.py"),
):
    try:
        importlib.import_module(module)
    except ImportError:
        continue
    EXAMPLES.append(ROOT / "examples" / "observe" / recipe)

STUB_SOURCES = [
    pytest.param("source", id="source-stubs"),
    pytest.param(
        "installed",
        id="installed-stubs",
        marks=pytest.mark.skipif(
            not INSTALLED_STUBS.exists(), reason="tickloom was not installed from the wheel"
        ),
    ),
]


def run_mypy(files: list[Path], stubs: str, tmp_path: Path) -> subprocess.CompletedProcess[str]:
    # mypy never imports tickloom, so a sanitizer preload would only slow it down.
    dropped = ("MYPYPATH", "PYTHONPATH", "LD_PRELOAD")
    env = {k: v for k, v in os.environ.items() if k not in dropped}
    if stubs == "source":
        # mypy looks a module up by its own name on MYPYPATH, not as name-stubs.
        stub_dir = tmp_path / "stubs"
        stub_dir.mkdir()
        shutil.copy(SOURCE_STUBS, stub_dir / "tickloom.pyi")
        env["MYPYPATH"] = str(stub_dir)
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            # How the stubs flag an `async def` job: its overloads are deprecated.
            "--enable-error-code",
            "deprecated",
            "--no-error-summary",
            "--show-error-codes",
            "--cache-dir",
            str(tmp_path / "cache"),
            *map(str, files),
        ],
        env=env,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.mark.parametrize("stubs", STUB_SOURCES)
def test_examples_pass_strict_checking(stubs, tmp_path):
    pytest.importorskip("fastapi")
    result = run_mypy(EXAMPLES, stubs, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


CORRECT_USE = """
from datetime import datetime
from typing import Callable
from typing_extensions import assert_type
from zoneinfo import ZoneInfo

import tickloom

scheduler = tickloom.Scheduler(max_workers=2)
london = tickloom.Scheduler(tz="Europe/London")


def job() -> int:
    return 1


assert_type(scheduler.every("5s", job), str)
assert_type(scheduler.cron("0 9 * * 1-5", job, 3, 0.5, 10.0, 2), str)
assert_type(scheduler.every("5s"), tickloom.JobDecorator)
assert_type(scheduler.cron("* * * * *", max_retries=1, timeout=None), tickloom.JobDecorator)
assert_type(scheduler.every("5s", max_instances=2)(job), Callable[[], int])
assert_type(scheduler.cron("0 9 * * *", job, tz="Asia/Kathmandu"), str)
assert_type(london.cron("0 9 * * *", tz=ZoneInfo("Pacific/Chatham")), tickloom.JobDecorator)
assert_type(tickloom.Scheduler(4, tz=None), tickloom.Scheduler)
when = datetime(2031, 1, 1, 9, 0)
assert_type(scheduler.at(when, job), str)
assert_type(scheduler.at(when, tz="Europe/London"), tickloom.JobDecorator)
assert_type(scheduler.every("1h", job, start=when, end=None, max_runs=3, jitter="5m"), str)
assert_type(scheduler.cron("0 9 * * *", tz="UTC", start=when, jitter=30.0), tickloom.JobDecorator)
assert_type(scheduler.next_run_times("x", 3), list[str])


@scheduler.cron("0 * * * *")
def hourly() -> str:
    return "done"


assert_type(hourly(), str)
for entry in scheduler.list_jobs():
    assert_type(entry["next_run_at"], str | None)
    assert_type(entry["timeout"], float | None)
    assert_type(entry["coalesced_count"], int)
    assert_type(entry["time_zone"], str | None)
    assert_type(entry["max_runs"], int | None)
    assert_type(entry["jitter"], float | None)
scheduler.remove_job("x")
assert_type(scheduler.pause_job("x"), None)
assert_type(scheduler.resume_job(job_id="x"), None)
assert_type(scheduler.run_job("x"), None)
assert_type(scheduler.reschedule_job("x", every="5m"), None)
assert_type(scheduler.reschedule_job("x", cron="0 9 * * *", tz=ZoneInfo("Europe/Paris")), None)
scheduler.start_background()
scheduler.shutdown()
"""

# Each wrong line ends with a comment naming the error code mypy must report on it.
WRONG_USE = """
from datetime import datetime

import tickloom

scheduler = tickloom.Scheduler()


def job() -> None:
    pass


def takes_one(x: int) -> None:
    pass


async def refresh() -> None:
    pass


scheduler.every(5, job)  # call-overload
scheduler.every("5s", job, retries=1)  # call-overload
scheduler.cron("* * * * *", takes_one)  # arg-type
job_id: int = scheduler.every("5s", job)  # assignment
decorator: str = scheduler.cron("0 * * * *")  # assignment
scheduler.list_jobs()[0]["nmae"]  # typeddict-item
scheduler.remove_job(job_id)  # arg-type
tickloom.Scheduler(max_workers="4")  # arg-type
scheduler.run(1)  # call-arg
scheduler.every("5s", refresh)  # deprecated
scheduler.cron("* * * * *", refresh, max_retries=2)  # deprecated
scheduler.every("5s")(refresh)  # deprecated
scheduler.cron("* * * * *", job, tz=5)  # call-overload
scheduler.every("5s", job, tz="UTC")  # call-overload
tickloom.Scheduler(tz=3.5)  # arg-type
tickloom.Scheduler(4, "UTC")  # call-arg
scheduler.at("2031-01-01T09:00", job)  # call-overload
scheduler.at(datetime(2031, 1, 1), refresh)  # deprecated
scheduler.every("5s", job, max_runs="3")  # call-overload
scheduler.next_run_times(1)  # arg-type
scheduler.pause_job(3)  # arg-type
scheduler.reschedule_job("x", "5s")  # call-arg
scheduler.reschedule_job("x", every=5)  # arg-type
"""


@pytest.mark.parametrize("stubs", STUB_SOURCES)
def test_correct_use_passes_with_precise_types(stubs, tmp_path):
    source = tmp_path / "correct.py"
    source.write_text(textwrap.dedent(CORRECT_USE))
    result = run_mypy([source], stubs, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_carry_docstrings_for_editors():
    tree = ast.parse(SOURCE_STUBS.read_text())
    documented = {
        node.name
        for node in ast.walk(tree)
        if isinstance(node, ast.FunctionDef | ast.ClassDef) and ast.get_docstring(node)
    }
    public = {"Scheduler", "JobDecorator", "JobInfo", "__init__", "every", "cron"}
    public |= {"list_jobs", "remove_job", "run", "start_background", "shutdown"}
    public |= {"at", "next_run_times"}
    public |= {"pause_job", "resume_job", "run_job", "reschedule_job"}
    public |= {"add_listener", "remove_listener", "stats", "Event", "SchedulerStats"}
    assert public <= documented, public - documented


@pytest.mark.parametrize("stubs", STUB_SOURCES)
def test_wrong_calls_are_reported(stubs, tmp_path):
    source = tmp_path / "wrong.py"
    source.write_text(textwrap.dedent(WRONG_USE))
    result = run_mypy([source], stubs, tmp_path)
    assert result.returncode == 1, result.stdout + result.stderr

    expected = {}
    for number, line in enumerate(WRONG_USE.splitlines(), start=1):
        if match := re.search(r"  # ([a-z-]+)$", line):
            expected[number] = match.group(1)
    reported = {}
    for match in re.finditer(r"wrong\.py:(\d+): error: .*\[([a-z-]+)\]$", result.stdout, re.M):
        reported.setdefault(int(match.group(1)), set()).add(match.group(2))
    assert set(reported) == set(expected), result.stdout
    for number, code in expected.items():
        assert code in reported[number], f"line {number}: {result.stdout}"
