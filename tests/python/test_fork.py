"""A fork gives the child an idle, usable copy of every scheduler, and leaves the
parent's loops running. Each scenario runs in a fresh interpreter under a deadline,
and every forked child is waited for with a deadline of its own."""

from __future__ import annotations

import textwrap

import pytest
from conftest import run_python

FATAL = ("Fatal Python error", "Aborted", "terminate called", "AddressSanitizer")

# Shared by every scenario: the parent waits for a child with a deadline and
# kills it when that passes. Python 3.12+ warns about forking a process with
# threads; the warning is expected here.
PRELUDE = """
import os, signal, sys, threading, time, warnings
import tickloom
warnings.simplefilter("ignore", DeprecationWarning)

def wait_child(pid, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"

def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True

def total_runs(s):
    return sum(j["run_count"] for j in s.list_jobs())
"""


def run_scenario(code: str, timeout: float = 120):
    result = run_python(PRELUDE + textwrap.dedent(code), timeout=timeout)
    for marker in FATAL:
        assert marker not in result.stderr, result.stderr
    return result


def test_fork_while_a_loop_is_busy_a_hundred_times():
    # The parent's workers record outcomes and a thread lists the jobs without
    # pause, so forks land while the registry, executions and channel locks are
    # taken. Each child checks the state it got, then drives the inherited
    # scheduler itself: registers, starts, sees a firing, shuts down.
    result = run_scenario(
        """
        s = tickloom.Scheduler(max_workers=4)
        for _ in range(20):
            s.every("1s", lambda: time.sleep(0.002))
            time.sleep(0.05)  # due times spread over the second
        s.start_background()
        stop_listing = threading.Event()
        def keep_listing():
            while not stop_listing.is_set():
                s.list_jobs()
        lister = threading.Thread(target=keep_listing)
        lister.start()
        wait_until(lambda: total_runs(s) >= 20)

        def child():
            jobs = s.list_jobs()
            assert len(jobs) == 20 and all(j["running"] == 0 for j in jobs), jobs
            before = total_runs(s)
            s.every("1s", lambda: None)
            assert len(s.list_jobs()) == 21
            s.start_background()
            assert wait_until(lambda: total_runs(s) > before, 5), "no firing in the child"
            started = time.monotonic()
            s.shutdown()
            assert time.monotonic() - started < 2, "slow shutdown"

        statuses = []
        for _ in range(100):
            pid = os.fork()
            if pid == 0:
                try:
                    child()
                except BaseException as e:
                    print("child failed:", repr(e), flush=True)
                    os._exit(1)
                sys.exit(0)  # through the exit hook, which must wait for nothing
            statuses.append(wait_child(pid))
        stop_listing.set()
        lister.join()
        runs = total_runs(s)
        assert wait_until(lambda: total_runs(s) > runs), "the parent's loop stopped"
        s.shutdown()
        print(statuses.count(0), sorted(set(map(str, statuses))), flush=True)
        """,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split("\n")[-2].startswith("100 ['0']"), result.stdout + result.stderr


@pytest.mark.parametrize(
    "child",
    [
        "pass",
        "sys.exit(0)",
        "s.shutdown()",
        # run() in the child: the inherited scheduler's loop runs on this thread
        "threading.Timer(1.5, s.shutdown).start(); s.run(); print('ran', total_runs(s) > 1)",
    ],
)
def test_child_forked_while_a_loop_runs_exits_normally(child):
    result = run_scenario(
        f"""
        s = tickloom.Scheduler()
        s.every("1s", lambda: None)
        s.start_background()
        wait_until(lambda: total_runs(s) >= 1)
        pid = os.fork()
        if pid == 0:
            {child}
            sys.exit(0)
        print("child", wait_child(pid), flush=True)
        s.shutdown()
        """
    )
    assert result.returncode == 0, result.stderr
    assert "child 0" in result.stdout, result.stdout + result.stderr
    if "s.run()" in child:
        assert "ran True" in result.stdout


def test_child_gets_an_idle_copy_that_can_start_in_the_background():
    # In the parent start_background() is taken; in the child the slot is empty,
    # the run in progress is not counted, and every counter is kept.
    result = run_scenario(
        """
        s = tickloom.Scheduler()
        inside = threading.Event()
        release = threading.Event()
        def long_job():
            inside.set()
            release.wait(10)
        s.every("1s", long_job, max_instances=1)
        s.every("1s", lambda: None)
        s.start_background()
        inside.wait(10)
        wait_until(lambda: total_runs(s) >= 1)
        pid = os.fork()
        if pid == 0:
            jobs = s.list_jobs()
            print("running", [j["running"] for j in jobs], flush=True)
            print("kept", total_runs(s) >= 1, flush=True)
            inside.clear()
            s.start_background()  # would raise if the parent's thread were recorded
            # long_job runs again: its slot is free in the child
            running = lambda: sum(j["running"] for j in s.list_jobs())
            assert wait_until(lambda: inside.is_set() and running() >= 1)
            release.set()
            s.shutdown()
            sys.exit(0)
        print("child", wait_child(pid), flush=True)
        try:
            s.start_background()
        except RuntimeError as e:
            print("parent:", e, flush=True)
        print("parent running", max(j["running"] for j in s.list_jobs()), flush=True)
        release.set()
        s.shutdown()
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "running [0, 0]" in lines, result.stdout + result.stderr
    assert "kept True" in lines
    assert "child 0" in lines, result.stdout + result.stderr
    assert "parent: scheduler is already running in the background" in lines
    assert "parent running 1" in lines


@pytest.mark.parametrize(
    ("body", "status"),
    [
        ("pass", 0),
        ("sys.exit(0)", 0),
        ("sys.exit(3)", 3),
        ("raise ValueError('boom in the child')", 1),
        # the child drives the inherited scheduler from inside the job
        ("s.start_background(); wait_until(lambda: total_runs(s) > 2); s.shutdown()", 0),
        # ... and leaves it running: the exit hook stops it
        ("s.start_background(); wait_until(lambda: total_runs(s) > 2)", 0),
    ],
)
def test_child_forked_inside_a_job_ends_with_the_job(body, status):
    result = run_scenario(
        f"""
        s = tickloom.Scheduler(max_workers=2)
        children = []
        def forking_job():
            if children:
                return  # one fork only, also when the child's own loop runs this job
            children.append(None)
            pid = os.fork()
            if pid == 0:
                print("in child: running", [j["running"] for j in s.list_jobs()], flush=True)
                {body}
                return
            children[0] = pid
        s.every("1s", forking_job)
        s.every("1s", lambda: None)
        s.start_background()
        assert wait_until(lambda: children and children[0])
        print("child", wait_child(children[0]), flush=True)
        runs = total_runs(s)
        print("parent goes on", wait_until(lambda: total_runs(s) > runs), flush=True)
        s.shutdown()
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "in child: running [0, 0]" in lines, result.stdout + result.stderr
    assert f"child {status}" in lines, result.stdout + result.stderr
    assert "parent goes on True" in lines
    if status == 1:
        assert "ValueError: boom in the child" in result.stderr


def test_multiprocessing_with_the_fork_start_method():
    result = run_scenario(
        """
        import multiprocessing as mp
        s = tickloom.Scheduler()
        s.every("1s", lambda: None)
        s.start_background()
        wait_until(lambda: total_runs(s) >= 1)

        def work(queue):
            before = total_runs(s)
            s.start_background()
            fired = wait_until(lambda: total_runs(s) > before, 5)
            s.shutdown()
            queue.put((before >= 1, fired))

        def jobs_in_copy(_):
            return len(s.list_jobs())

        if __name__ == "__main__":
            ctx = mp.get_context("fork")
            queue = ctx.Queue()
            processes = [ctx.Process(target=work, args=(queue,)) for _ in range(4)]
            for p in processes:
                p.start()
            results = [queue.get(timeout=30) for _ in processes]
            for p in processes:
                p.join(30)
            print(results, [p.exitcode for p in processes], flush=True)
            with ctx.Pool(2) as pool:
                print(pool.map(jobs_in_copy, range(4)), flush=True)
            s.shutdown()
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "[(True, True), (True, True), (True, True), (True, True)] [0, 0, 0, 0]", (
        result.stdout + result.stderr
    )
    assert lines[1] == "[1, 1, 1, 1]"
