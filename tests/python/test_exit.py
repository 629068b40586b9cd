"""The interpreter exits cleanly with loops still running, and sys.exit() in a job."""

import os
from concurrent.futures import ThreadPoolExecutor

import pytest
from conftest import run_python

FATAL = ("Fatal Python error", "Traceback", "Aborted", "terminate called", "AddressSanitizer")

# Registered before tickloom is imported, so atexit runs it after tickloom's
# own hook: by then every thread of ours must have been joined whole, not
# merely have left its loop, or it would still run while the process ends.
#
# pthread_join() returns once the kernel clears the thread's id, a moment
# before the thread's entry leaves /proc: a joined thread may still be listed
# for that moment, so the hook looks again for up to two seconds, far longer
# than that moment and far shorter than a thread left running would last.
OURS_LEFT_AFTER_EXIT_HOOK = """
import atexit, os, time
def ours():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return sorted(n for n in names if n.startswith("tickloom"))
def ours_left():
    deadline = time.monotonic() + 2
    while (left := ours()) and time.monotonic() < deadline:
        time.sleep(0.01)
    print("left:", left, flush=True)
atexit.register(ours_left)
"""

BACKGROUND_NEVER_SHUT_DOWN = """
import threading, tickloom
s = tickloom.Scheduler(max_workers=2)
fired = threading.Event()
s.every("1s", fired.set)
s.every("1s", lambda: None)
s.start_background()
{extra}
print("bye", flush=True)
"""


def assert_clean(result, code=0):
    assert result.returncode == code, result.stderr
    assert "not reached" not in result.stdout
    for marker in FATAL:
        assert marker not in result.stderr, result.stderr


@pytest.mark.parametrize(
    "extra",
    [
        "",
        "fired.wait(10)",  # a loop that has fired and has workers holding thread states
        "del s",  # the Scheduler is gone; only the exit hook can stop its loop
        "fired.wait(10); del s; import gc; gc.collect()",
        "t = threading.Thread(target=tickloom.Scheduler().run, daemon=True); t.start()",
    ],
    ids=["idle", "fired", "deleted", "fired-deleted", "foreground-daemon"],
)
def test_exit_with_a_running_loop(extra):
    code = OURS_LEFT_AFTER_EXIT_HOOK + BACKGROUND_NEVER_SHUT_DOWN.format(extra=extra)
    result = run_python(code, timeout=60)
    assert_clean(result)
    assert result.stdout.split("\n")[:2] == ["bye", "left: []"]


def test_exit_with_a_running_loop_fifty_times():
    code = BACKGROUND_NEVER_SHUT_DOWN.format(extra="")
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: run_python(code, timeout=60), range(50)))
    for result in results:
        assert_clean(result)


def test_exit_waits_for_the_running_callable():
    result = run_python(
        """
        import threading, time, tickloom
        s = tickloom.Scheduler()
        entered = threading.Event()
        def slow():
            entered.set()
            time.sleep(0.5)
            print("job finished", flush=True)
        s.every("1s", slow)
        s.start_background()
        entered.wait(10)
        """,
        timeout=60,
    )
    assert_clean(result)
    assert result.stdout.strip() == "job finished"


@pytest.mark.parametrize("mode", ["run", "background"])
@pytest.mark.parametrize("code", [0, 3])
def test_system_exit_in_a_job_ends_the_process_with_its_code(mode, code):
    # In the background case the main thread goes on running Python code; the
    # exit is raised there between two of its bytecodes.
    start = "s.run()" if mode == "run" else "s.start_background()\nwhile True: time.sleep(0.05)"
    code_text = "\n".join(
        [
            "import sys, time, tickloom",
            "s = tickloom.Scheduler()",
            f"s.every('1s', lambda: sys.exit({code}))",
            start,
            "print('not reached', flush=True)",
        ]
    )
    result = run_python(code_text, timeout=60)
    assert result.returncode == code, result.stderr
    assert "not reached" not in result.stdout
    for marker in FATAL:
        assert marker not in result.stderr, result.stderr


@pytest.mark.skipif(
    "libubsan" in os.environ.get("LD_PRELOAD", ""),
    reason="UndefinedBehaviorSanitizer reports the forced unwind, which has no exception "
    "object, being caught by reference",
)
def test_pthread_exit_unwinds_through_a_worker():
    # The interpreter ends a thread that wants its lock after finalisation
    # began with pthread_exit(), whose unwinding then passes through our
    # worker's frames. That needs the process's one libgcc_s unwinder; a
    # second, static copy in the module aborts the process. The job ends its
    # own worker the same way (ctypes.pythonapi keeps the lock held, as the
    # interpreter does), and the process must live on.
    result = run_python(
        """
        import ctypes, os, threading, time, tickloom
        s = tickloom.Scheduler()
        worker = []
        def end_this_thread():
            worker.append(threading.get_native_id())
            ctypes.pythonapi.pthread_exit(None)
        s.every("1s", end_this_thread)
        s.start_background()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if worker and not os.path.exists(f"/proc/self/task/{worker[0]}"):
                print("worker ended", flush=True)
                break
            time.sleep(0.01)
        # The loop still counts the vanished worker as busy; skip the exit hook.
        os._exit(0)
        """,
        timeout=60,
    )
    assert_clean(result)
    assert result.stdout.strip() == "worker ended"
