"""Framework recipes under their real servers."""

from __future__ import annotations

import shutil
import signal
import sys

from conftest import HERE, firings, free_port, parent_of, venv_bin, wait_for


def test_flask_debug_reloader_runs_one_scheduler_in_the_serving_child(spawn, tmp_path):
    # A copy of the app beside the server, so that touching it reloads nothing else.
    shutil.copy(HERE / "apps" / "flask_firing.py", tmp_path / "flask_app_under_test.py")
    record = tmp_path / "firings.txt"
    server = spawn(
        [venv_bin("flask"), "--app", "flask_app_under_test", "run", "--debug"]
        + ["--host", "127.0.0.1", "--port", str(free_port())],
        "flask",
        FIRINGS=str(record),
    )
    wait_for(lambda: len(firings(record)) >= 3 or not server.alive(), 60, "three firings")
    (child,) = {pid for pid, _ in firings(record)}
    assert parent_of(child) == server.pid  # the reloader's child, not its parent

    # A change to the code: the parent restarts the child, whose scheduler takes over.
    source = tmp_path / "flask_app_under_test.py"
    source.write_text(source.read_text() + "\n# changed\n")
    wait_for(lambda: [f for f in firings(record) if f[0] != child], 60, "a firing after reload")
    count = len(firings(record))
    wait_for(lambda: len(firings(record)) >= count + 3, 30, "three firings more")
    pids_in_order = [pid for pid, _ in firings(record)]
    switches = sum(a != b for a, b in zip(pids_in_order, pids_in_order[1:], strict=False))
    assert switches == 1, pids_in_order
    assert server.stop(signal.SIGINT, group=True) == 0, server.output()


def test_django_command_runs_the_apps_jobs_until_terminated(spawn, tmp_path):
    record = tmp_path / "firings.txt"
    command = spawn(
        [sys.executable, "-m", "django", "runscheduler", "--settings", "django_settings"],
        "django",
        FIRINGS=str(record),
    )
    wait_for(lambda: len(firings(record)) >= 2 or not command.alive(), 60, "two firings")
    assert {pid for pid, _ in firings(record)} == {command.pid}
    assert "running 1 jobs" in command.output()
    assert command.stop(signal.SIGTERM) == 0, command.output()
    assert command.output().rstrip().endswith("stopped"), command.output()
