"""Hostile arguments, reference cycles, foreign interpreters and impossible
worker counts: each either works as ordinary Python code expects or fails with
a clear error, and never hangs, leaks or crashes."""

from __future__ import annotations

import logging
import threading
import weakref

import pytest
import tickloom
from conftest import run_python, wait_for


def noop() -> None:
    pass


SURROGATE = "\ud800"


@pytest.mark.parametrize(
    "call, function",
    [
        (lambda s, kw: tickloom.Scheduler(**kw), "Scheduler.__new__()"),
        (lambda s, kw: s.every("1s", noop, **kw), "Scheduler.every()"),
        (lambda s, kw: s.cron("* * * * *", noop, **kw), "Scheduler.cron()"),
        (lambda s, kw: s.remove_job("x", **kw), "Scheduler.remove_job()"),
        (lambda s, kw: s.every("1s")(noop, **kw), "JobDecorator.__call__()"),
    ],
    ids=["constructor", "every", "cron", "remove_job", "decorator"],
)
def test_keyword_that_utf8_cannot_hold_is_an_unexpected_keyword(scheduler, call, function):
    with pytest.raises(TypeError) as info:
        call(scheduler, {SURROGATE: 1})
    assert info.value.args == (f"{function} got an unexpected keyword argument '{SURROGATE}'",)
    assert scheduler.list_jobs() == []


def test_weak_reference_to_a_scheduler_dies_with_it():
    s = tickloom.Scheduler()
    ref = weakref.ref(s)
    assert ref() is s
    del s
    assert ref() is None


# Each child builds an owner whose scheduler's job reaches the owner again,
# drops it, collects, and prints whether the owner and its scheduler survived.
CYCLE_PRELUDE = """
    import gc, sys, time, weakref
    import tickloom

    class Owner:
        def __init__(self, decorate):
            self.s = tickloom.Scheduler()
            self.runs = []
            if decorate:
                # The decorator outlives the statement, held by the owner.
                self.decorator = self.s.every("{interval}")
                self.decorator(self.tick)
            else:
                self.s.every("{interval}", self.tick)

        def tick(self):
            self.runs.append(time.monotonic())
"""


@pytest.mark.parametrize("decorate", [False, True], ids=["direct", "decorator"])
@pytest.mark.parametrize("ran", [False, True], ids=["never-ran", "after-shutdown"])
def test_scheduler_reachable_from_its_own_job_is_collected(decorate, ran):
    code = (
        CYCLE_PRELUDE.format(interval="1s")
        + f"""
    owner = Owner({decorate})
    if {ran}:
        owner.s.start_background()
        deadline = time.monotonic() + 30
        while not owner.runs and time.monotonic() < deadline:
            time.sleep(0.01)
        assert owner.runs
        owner.s.shutdown()
    refs = [weakref.ref(owner), weakref.ref(owner.s)]
    del owner
    gc.collect()
    print([r() is None for r in refs])
    """
    )
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["[True,", "True]"]


def test_collector_leaves_the_jobs_of_a_running_loop_alone():
    # The dropped scheduler's loop keeps firing the owner's job; the
    # collection neither frees the owner nor clears the job under the loop.
    code = (
        CYCLE_PRELUDE.format(interval="1s")
        + """
    owner = Owner(False)
    owner.s.start_background()
    runs = owner.runs
    refs = [weakref.ref(owner), weakref.ref(owner.s)]
    del owner
    for _ in range(3):
        gc.collect()
    before = len(runs)
    deadline = time.monotonic() + 30
    while len(runs) < before + 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    print(len(runs) >= before + 3, [r() is None for r in refs], len(refs[1]().list_jobs()))
    refs[1]().shutdown()
    """
    )
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "[False,", "False]", "1"]


SUBINTERPRETER_ERROR = (
    "tickloom runs in the main interpreter only; it cannot be imported in a subinterpreter"
)


@pytest.mark.parametrize("main_first", [False, True], ids=["subinterpreter-first", "main-first"])
def test_subinterpreter_import_is_refused_and_the_main_interpreter_unharmed(main_first):
    pytest.importorskip("_testcapi")
    # _testcapi's subinterpreter shares the main one's interpreter lock: the
    # kind the interpreter's own isolation checks let through.
    code = f"""
    import _testcapi, threading
    if {main_first}:
        import tickloom
    _testcapi.run_in_subinterp('''if 1:
        try:
            import tickloom
        except ImportError as e:
            print("refused:", e, flush=True)
        else:
            print("imported", flush=True)
    ''')
    import tickloom
    s = tickloom.Scheduler()
    ran = threading.Event()
    s.every("1s", ran.set)
    s.start_background()
    print("ran:", ran.wait(30), flush=True)
    s.shutdown()
    """
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"refused: {SUBINTERPRETER_ERROR}", "ran: True"]


SPAWN_FAILURE = "failed to spawn scheduler worker thread: "
IMPOSSIBLE_WORKERS = pytest.mark.parametrize(
    "max_workers", [2**31, 2**62, 2**64 - 1], ids=["2**31", "2**62", "2**64-1"]
)


@IMPOSSIBLE_WORKERS
def test_impossible_worker_count_fails_run_with_the_reason(max_workers):
    # In a child: were the count tried thread by thread, run() would first
    # start tens of thousands of them.
    code = f"""
    import tickloom
    s = tickloom.Scheduler(max_workers={max_workers})
    s.every("1s", print)
    try:
        s.run()
    except BaseException as e:
        print(type(e).__name__)
        print(e.args[0])
    """
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    kind, message = result.stdout.splitlines()
    assert kind == "InternalFailure"
    assert message.startswith(SPAWN_FAILURE) and str(max_workers) in message


@IMPOSSIBLE_WORKERS
def test_impossible_worker_count_in_the_background_is_written_to_stderr(max_workers):
    code = f"""
    import os, sys, tempfile, time, tickloom

    def loop_threads():
        names = []
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{{task}}/comm") as f:
                    names.append(f.read().strip())
            except (FileNotFoundError, ProcessLookupError):
                pass
        return [n for n in names if n.startswith("tickloom")]

    # Standard error goes to a file this process can read, so that it can
    # wait for the report and then for the loop thread to be gone: the thread
    # may not have named itself yet when the wait begins.
    log = tempfile.TemporaryFile()
    saved = os.dup(2)
    os.dup2(log.fileno(), 2)

    def reported():
        return b"failed to spawn" in os.pread(log.fileno(), 1 << 16, 0)

    s = tickloom.Scheduler(max_workers={max_workers})
    s.every("1s", print)
    s.start_background()
    deadline = time.monotonic() + 30
    while not (reported() and not loop_threads()) and time.monotonic() < deadline:
        time.sleep(0.01)
    os.dup2(saved, 2)
    sys.stderr.write(os.pread(log.fileno(), 1 << 16, 0).decode())
    print(loop_threads())
    s.shutdown()
    """
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["[]"]
    (line,) = [line for line in result.stderr.splitlines() if SPAWN_FAILURE in line]
    assert "thread 'tickloom'" in line and str(max_workers) in line


def test_a_program_that_never_imports_threading_still_exits():
    # Naming a worker must not import the threading module from that worker:
    # the importing thread becomes its main thread, and the real one would
    # wait for it at exit for ever.
    code = """
    import sys, time, tickloom
    ran = []
    s = tickloom.Scheduler()
    s.every("1s", lambda: ran.append(1))
    s.start_background()
    deadline = time.monotonic() + 10
    while not ran and time.monotonic() < deadline:
        time.sleep(0.01)
    main = sys.modules["threading"].main_thread()
    print(bool(ran), main.name)
    """
    result = run_python(code, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "MainThread"]


def test_python_sees_the_workers_own_names_and_forgets_them_when_they_end():
    s = tickloom.Scheduler(max_workers=2)
    seen = []

    class Record(logging.Handler):
        def emit(self, record):
            seen.append(("logging", record.threadName))

    def tick():
        seen.append(("threading", threading.current_thread().name))
        logger.info("tick")
        s.shutdown()

    logger = logging.getLogger("tickloom-test-thread-names")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    handler = Record()
    logger.addHandler(handler)
    try:
        s.every("1s", tick)
        s.start_background()
        wait_for(lambda: len(seen) >= 2, timeout=30)
        s.shutdown()
    finally:
        logger.removeHandler(handler)
    assert [kind for kind, _ in seen[:2]] == ["threading", "logging"]
    assert {name for _, name in seen[:2]} <= {"tickloom-worker-0", "tickloom-worker-1"}
    assert seen[0][1] == seen[1][1]
    # The loop's workers are joined; none lingers in threading's table.
    wait_for(lambda: not [t for t in threading.enumerate() if t.name.startswith("tickloom")])
