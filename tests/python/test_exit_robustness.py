"""Exits that must not hang or crash: calls after the exit hook, finalisers that
call schedulers while the exit hook waits, Ctrl-C while exit waits, sys.exit() in
a job while the main thread blocks, a raising sys.excepthook, and shutdown() after
a job has shut its own loop down."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import child_env, run_python

FATAL = ("Fatal Python error", "Aborted", "terminate called", "AddressSanitizer", "Segmentation")


def assert_no_crash(result):
    for marker in FATAL:
        assert marker not in result.stderr, result.stderr


# atexit runs hooks last in, first out: a hook registered before the import runs
# after the module's own exit hook has stopped every loop.
LATE_HOOK = """
import atexit, time
box = []
def late():
    started = time.monotonic()
    {call}
    print(f"returned in {{time.monotonic() - started:.1f}}", flush=True)
atexit.register(late)
import tickloom
s = tickloom.Scheduler()
box.append(s)
s.every("1s", lambda: None)
def after_a_run():
    deadline = time.monotonic() + 10
    while s.list_jobs()[0]["run_count"] < 1:
        assert time.monotonic() < deadline, "the job never ran"
        time.sleep(0.01)
{start}
"""


@pytest.mark.parametrize(
    "call, start",
    [
        ("box[0].shutdown()", "s.start_background(); after_a_run()"),
        ("box[0].shutdown()", "s.start_background()"),
        ("box[0].shutdown(); box[0].shutdown()", "s.start_background(); after_a_run()"),
        ("box[0].run()", ""),
        ("box[0].run()", "s.start_background(); after_a_run()"),
        ("box[0].start_background(); box[0].shutdown()", ""),
    ],
    ids=[
        "shutdown",
        "shutdown-unstarted",
        "shutdown-twice",
        "run",
        "run-after-background",
        "start-and-shutdown",
    ],
)
def test_calls_after_the_exit_hook_return(call, start):
    result = run_python(LATE_HOOK.format(call=call, start=start), timeout=20)
    assert_no_crash(result)
    assert result.returncode == 0, result.stderr
    # Returning at all is the point (the loops stopped before this hook ran); the
    # bound only tells a return from a wait on some job, on a loaded machine too.
    kind, took = result.stdout.strip().rsplit(" ", 1)
    assert kind == "returned in" and float(took) < 5, result.stdout


# Jobs removed while they run: the last reference to each callable goes with
# its worker, whose run ends while the exit hook waits for the loops, so each
# finaliser runs on a worker during the hook and calls a scheduler from there.
FINALISER_AT_EXIT = """
import atexit, threading, time, tickloom
a, b, c = tickloom.Scheduler(), tickloom.Scheduler(), tickloom.Scheduler()
named = {{"a": a, "b": b, "c": c}}
exit_begun = threading.Event()
class Job:
    def __init__(self, owner, calls):
        self.owner, self.calls = owner, calls
    def __call__(self):
        running.wait(10)
        exit_begun.wait(10)
        time.sleep(0.1)  # lets the main thread on into the module's exit hook
    def __del__(self):
        for target, method in self.calls:
            if method == "every":
                named[target].every("1h", print)
            else:
                getattr(named[target], method)()
        print("finaliser of", self.owner, "ran", flush=True)
jobs = {jobs}
running = threading.Barrier(len(jobs) + 1)
ids = [named[owner].every("1s", Job(owner, calls)) for owner, calls in jobs]
a.start_background()
b.start_background()
c.every("1s", print)
running.wait(10)
for (owner, _), job_id in zip(jobs, ids):
    named[owner].remove_job(job_id)
# Registered after the import, so it runs just before the module's exit hook.
atexit.register(exit_begun.set)
print("main ends", flush=True)
"""


@pytest.mark.parametrize(
    "jobs",
    [
        [("a", [("b", "list_jobs"), ("b", "every"), ("b", "shutdown")])],
        [("a", [("b", "shutdown")]), ("b", [("a", "shutdown")])],
        [("a", [("a", "list_jobs"), ("a", "shutdown")])],
        [("a", [("c", "run")])],
        [("a", [("b", "shutdown"), ("c", "run")]), ("b", [("a", "run"), ("a", "shutdown")])],
    ],
    ids=["the-other", "each-other", "its-own", "run", "mixed"],
)
def test_finalisers_that_call_schedulers_while_the_exit_hook_waits(jobs):
    result = run_python(FINALISER_AT_EXIT.format(jobs=jobs), timeout=30)
    assert_no_crash(result)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "main ends", result.stdout
    assert sorted(lines[1:]) == sorted(f"finaliser of {owner} ran" for owner, _ in jobs)


# Two jobs, each shutting the other's background loop down while both run: each
# loop waits for its own job, so if both shutdown() calls waited, neither would
# return. One of them waits; the other leaves its loop to be joined later.
SHUT_DOWN_EACH_OTHER = """
import threading, tickloom
a, b = tickloom.Scheduler(), tickloom.Scheduler()
both_running = threading.Barrier(2)
done = threading.Semaphore(0)
def stop(other):
    both_running.wait(10)
    other.shutdown()
    done.release()
a.every("1s", lambda: stop(b))
b.every("1s", lambda: stop(a))
a.start_background()
b.start_background()
assert done.acquire(timeout=10) and done.acquire(timeout=10)
a.shutdown()
b.shutdown()
print("both stopped", flush=True)
"""


def test_jobs_that_shut_each_others_loops_down_do_not_wait_for_each_other():
    result = run_python(SHUT_DOWN_EACH_OTHER, timeout=30)
    assert_no_crash(result)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "both stopped"


HOOK_EXITS = """
import sys, time, tickloom
def hook(kind, value, traceback):
    print("hook saw", kind.__name__, flush=True)
    {hook_body}
sys.excepthook = hook
s = tickloom.Scheduler()
s.every("1s", lambda: 1 / 0)
try:
    {wait}
    print("not reached", flush=True)
finally:
    print("finally", flush=True)
"""


@pytest.mark.parametrize(
    "wait",
    ["s.run()", "s.start_background()\n    while True: time.sleep(0.05)"],
    ids=["run", "background"],
)
def test_system_exit_from_the_excepthook_is_handed_to_the_main_thread(wait):
    result = run_python(HOOK_EXITS.format(hook_body="sys.exit(5)", wait=wait), timeout=20)
    assert_no_crash(result)
    assert result.returncode == 5, result.stderr
    assert result.stdout.split() == ["hook", "saw", "ZeroDivisionError", "finally"]


def test_a_failing_excepthook_is_reported_with_the_original_exception():
    wait = "s.start_background()\n    while s.list_jobs()[0]['error_count'] < 1: time.sleep(0.01)"
    result = run_python(HOOK_EXITS.format(hook_body="raise KeyError('in hook')", wait=wait))
    assert_no_crash(result)
    assert result.returncode == 0, result.stderr
    err = result.stderr
    assert "Error in sys.excepthook:" in err and "KeyError: 'in hook'" in err
    assert err.index("Original exception was:") < err.index("ZeroDivisionError")


# The hand-over raises the job's SystemExit when the main thread next runs
# Python code; these waits are woken for it.
BLOCKED_MAIN = """
import queue, signal, sys, threading, tickloom
s = tickloom.Scheduler()
s.every("1s", lambda: sys.exit(7))
s.start_background()
try:
    {wait}
    print("not reached", flush=True)
finally:
    print("finally", flush=True)
"""


@pytest.mark.parametrize(
    "wait",
    [
        "threading.Event().wait()",
        "signal.pause()",
        "t = threading.Thread(target=threading.Event().wait, daemon=True); t.start(); t.join()",
        "queue.Queue().get()",
    ],
    ids=["event", "pause", "join", "queue"],
)
def test_system_exit_in_a_job_wakes_a_blocked_main_thread(wait):
    result = run_python(BLOCKED_MAIN.format(wait=wait), timeout=20)
    assert_no_crash(result)
    assert result.returncode == 7, result.stderr
    assert result.stdout.split() == ["finally"]


# A loop stopped from its own job cannot be joined by that job; its thread ends
# on its own and is joined by the next loop to end, or by the next call that
# starts or stops one. Until then its 2 MiB stack stays mapped, so a hundred of
# them show plainly.
SELF_STOPPED_LOOPS = """
import os, threading, time, tickloom

def stacks():
    # Thread stacks of 2 MiB, less the guard page the C library takes from them.
    count = 0
    with open("/proc/self/maps") as f:
        for line in f:
            start, end = (int(x, 16) for x in line.split()[0].split("-"))
            count += end - start in (2 << 20, (2 << 20) - os.sysconf("SC_PAGE_SIZE"))
    return count

def ours():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{{task}}/comm") as f:
                names.append(f.read())
        except OSError:
            pass  # the thread ended while we looked
    return [n for n in names if n.startswith("tickloom")]

before = stacks()
stopped = threading.Semaphore(0)
schedulers = []
for _ in range(100):
    s = tickloom.Scheduler()
    def stop(s=s):
        s.shutdown()
        stopped.release()
    s.every("1s", stop)
    s.start_background()
    schedulers.append(s)
for _ in schedulers:
    assert stopped.acquire(timeout=30)
deadline = time.monotonic() + 30
while ours() and time.monotonic() < deadline:
    time.sleep(0.01)
assert not ours(), ours()
{chance}
print(stacks() - before)
"""


@pytest.mark.parametrize(
    "chance",
    [
        "pass",
        "tickloom.Scheduler().shutdown()",
        "n = tickloom.Scheduler(); n.start_background(); n.shutdown()",
        "del schedulers, s; tickloom.Scheduler().shutdown()",
    ],
    ids=["no-call", "shutdown", "start_background", "deleted"],
)
def test_a_loop_stopped_from_its_own_job_is_joined_soon_after_it_ends(chance):
    result = run_python(SELF_STOPPED_LOOPS.format(chance=chance), timeout=90)
    assert_no_crash(result)
    assert result.returncode == 0, result.stderr
    # The C library keeps up to 40 MiB of joined stacks for reuse; the hundred
    # unjoined ones would stay mapped.
    assert int(result.stdout) < 50, result.stdout


# A job shuts the loop down while another job still runs: a later shutdown()
# from the main thread waits for that run, while a shutdown() from the other job
# (which the loop waits for) returns at once.
STOPPED_FROM_A_JOB = """
import threading, time, tickloom
s = tickloom.Scheduler(max_workers=2)
slow_entered, slow_done, first_stop = (threading.Event() for _ in range(3))
def slow():
    slow_entered.set()
    first_stop.wait(10)
    s.shutdown()
    time.sleep(0.5)
    slow_done.set()
def stopper():
    slow_entered.wait(10)
    s.shutdown()
    first_stop.set()
s.every("1s", slow)
s.every("1s", stopper)
s.start_background()
assert first_stop.wait(15)
s.shutdown()
print("waited" if slow_done.is_set() else "returned early", flush=True)
"""


def test_shutdown_waits_for_runs_after_a_job_shut_the_loop_down():
    result = run_python(STOPPED_FROM_A_JOB, timeout=30)
    assert_no_crash(result)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "waited"


# The exit hook waits for a job that never returns; Ctrl-C (pressed until the
# process goes) must end that wait and the process, whatever the job does.
STUCK_AT_EXIT = """
import atexit, sys, threading, time, tickloom
s = tickloom.Scheduler()
entered = threading.Event()
def stuck():
    entered.set()
    {body}
s.every("1s", stuck, timeout=1)
s.start_background()
entered.wait(10)
# Registered after the import, so it runs just before the module's exit hook.
atexit.register(lambda: print("exiting", flush=True))
"""


@pytest.mark.parametrize(
    "body", ["time.sleep(1000)", "while True: pass"], ids=["sleeping", "spinning"]
)
def test_ctrl_c_ends_the_wait_at_exit_for_a_stuck_job(body):
    code = textwrap.dedent(STUCK_AT_EXIT.format(body=body))
    with subprocess.Popen(
        [sys.executable, "-c", code],
        env=child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as child:
        try:
            assert child.stdout.readline().strip() == "exiting"
            deadline = time.monotonic() + 20
            while child.poll() is None and time.monotonic() < deadline:
                child.send_signal(signal.SIGINT)
                time.sleep(0.1)
            assert child.poll() is not None, "Ctrl-C did not end the process"
        finally:
            child.kill()
        stderr = child.stderr.read()
    for marker in FATAL:
        assert marker not in stderr, stderr
    assert child.returncode == -signal.SIGINT, stderr
    assert stderr.endswith("KeyboardInterrupt\n"), stderr
