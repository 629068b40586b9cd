"""Jobs running end to end: outcomes, counters, retries, time-outs, overlap."""

import threading
import time

import pytest
import tickloom
from conftest import job, run_python, wait_for


@pytest.fixture(params=["foreground", "background"])
def running(request):
    """A started scheduler, driven by run() on a thread or by start_background()."""
    scheduler = tickloom.Scheduler(max_workers=4)
    thread = None
    if request.param == "foreground":
        thread = threading.Thread(target=scheduler.run, daemon=True)
        thread.start()
    else:
        scheduler.start_background()
    yield scheduler
    scheduler.shutdown()
    if thread is not None:
        thread.join(timeout=30)
        assert not thread.is_alive()


def run_until(scheduler, job_id, counter):
    """Runs the loop in the background until the job's `counter` is at least 1."""
    scheduler.start_background()
    try:
        wait_for(lambda: job(scheduler, job_id)[counter] >= 1, timeout=15)
    finally:
        scheduler.shutdown()


@pytest.mark.emulated
def test_job_runs_and_counts(running):
    calls = []
    job_id = running.every("1s", lambda: calls.append(1))
    wait_for(lambda: job(running, job_id)["run_count"] >= 2, timeout=15)
    j = job(running, job_id)
    assert j["error_count"] == 0 and j["last_error"] is None
    assert j["last_run_at"].isdigit() and j["running"] == 0
    assert len(calls) >= 2


def test_jobs_due_together_start_in_order_and_pass_one_that_blocks(running):
    # The first job blocks (giving up the interpreter lock, as waits and I/O
    # do); the ones due right after it must still run, in the order they came due.
    release = threading.Event()
    blocker_started = threading.Event()

    def blocker():
        blocker_started.set()
        release.wait(timeout=30)

    started = []

    def quick(i):
        def run():
            if i not in started:
                started.append(i)

        return run

    try:
        running.every("1s", blocker)
        for i in range(30):
            running.every("1s", quick(i))
        wait_for(lambda: len(started) == 30, timeout=15)
        assert blocker_started.is_set() and not release.is_set()
        assert started == list(range(30))
    finally:
        release.set()


@pytest.mark.emulated
def test_failure_is_recorded_and_printed(capfd):
    scheduler = tickloom.Scheduler()

    def broken():
        raise RuntimeError("x")

    job_id = scheduler.every("1s", broken, max_retries=2, retry_backoff=0)
    run_until(scheduler, job_id, "error_count")
    j = job(scheduler, job_id)
    assert j["last_error"] == "RuntimeError: x"
    assert j["run_count"] == 0 and j["last_run_at"] is not None
    err = capfd.readouterr().err
    # One run: three attempts, each printed with its traceback.
    assert err.count("Traceback (most recent call last):") >= 3
    assert "RuntimeError: x" in err and "in broken" in err


@pytest.mark.emulated
def test_success_after_retries_clears_the_error():
    scheduler = tickloom.Scheduler()
    attempts = []

    def flaky():
        attempts.append(1)
        if len(attempts) % 3 != 0:
            raise ValueError("not yet")

    job_id = scheduler.every("1s", flaky, max_retries=3, retry_backoff=0.01)
    run_until(scheduler, job_id, "run_count")
    j = job(scheduler, job_id)
    assert j["error_count"] == 0 and j["last_error"] is None
    assert len(attempts) % 3 == 0


class Outer:
    class Inner(Exception):
        pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no str")


@pytest.mark.parametrize(
    "exception, text",
    [
        (ValueError("boom"), "ValueError: boom"),
        (ValueError(), "ValueError: "),
        (Outer.Inner("deep"), "Outer.Inner: deep"),
        (BadStr(), "BadStr: <exception str() failed>"),
        (ValueError("\ud800!"), "ValueError: \ufffd\ufffd\ufffd!"),
    ],
)
def test_last_error_text(exception, text):
    scheduler = tickloom.Scheduler()

    def fail():
        raise exception

    job_id = scheduler.every("1s", fail, retry_backoff=0)
    run_until(scheduler, job_id, "error_count")
    assert job(scheduler, job_id)["last_error"] == text


def test_non_callable_fails_at_run_time():
    scheduler = tickloom.Scheduler()
    job_id = scheduler.every("1s", 42)
    run_until(scheduler, job_id, "error_count")
    assert job(scheduler, job_id)["last_error"] == "TypeError: 'int' object is not callable"


def test_coroutine_job_is_closed_and_fails(capfd):
    scheduler = tickloom.Scheduler()
    started = []

    async def handler():
        started.append(1)

    job_id = scheduler.every("1s", handler)
    run_until(scheduler, job_id, "error_count")
    j = job(scheduler, job_id)
    assert j["run_count"] == 0
    assert j["last_error"].startswith("TypeError: job returned a coroutine")
    assert "run_coroutine_threadsafe" in j["last_error"]
    assert started == []
    err = capfd.readouterr().err
    assert "TypeError: job returned a coroutine" in err
    assert "was never awaited" not in err


def test_timeout_is_recorded_and_late_completion_changes_nothing():
    scheduler = tickloom.Scheduler()
    release = threading.Event()
    finished = threading.Event()

    def slow():
        release.wait(30)
        finished.set()

    job_id = scheduler.every("1s", slow, timeout=0.2)
    scheduler.start_background()
    try:
        wait_for(lambda: job(scheduler, job_id)["timeout_count"] >= 1, timeout=15)
        j = job(scheduler, job_id)
        assert j["last_error"] == (
            "execution exceeded its timeout of 200ms; the scheduler stopped waiting on it "
            "(the callback may still be running)"
        )
        assert j["error_count"] >= j["timeout_count"] >= 1
        assert j["last_run_at"] is None and j["run_count"] == 0
        snapshot = job(scheduler, job_id)
        release.set()
        wait_for(finished.is_set)
    finally:
        scheduler.shutdown()
    after = job(scheduler, job_id)
    # The late outcome was dropped: no run counted, no run time recorded.
    assert after["run_count"] == 0 and after["last_run_at"] is None
    assert after["error_count"] >= snapshot["error_count"]


TIMEOUT_TEXT = (
    "execution exceeded its timeout of {}; the scheduler stopped waiting on it "
    "(the callback may still be running)"
)


@pytest.mark.parametrize("driver", ["start_background", "run"])
@pytest.mark.parametrize(
    "timeout, counts",
    [
        # Outlasts its time-out while shutdown() waits for it: a time-out, as a
        # sweep would have recorded it, and the late success is dropped.
        (
            0.1,
            {
                "run_count": 0,
                "error_count": 1,
                "timeout_count": 1,
                "running": 0,
                "last_error": TIMEOUT_TEXT.format("100ms"),
                "last_run_at": None,
            },
        ),
        # Ends within its time-out while shutdown() waits for it: a success.
        (
            5.0,
            {
                "run_count": 1,
                "error_count": 0,
                "timeout_count": 0,
                "running": 0,
                "last_error": None,
            },
        ),
    ],
)
def test_a_run_in_progress_at_shutdown_keeps_its_timeout(driver, timeout, counts):
    scheduler = tickloom.Scheduler()
    started = threading.Event()
    finished = threading.Event()

    def slow():
        started.set()
        time.sleep(0.3)
        finished.set()

    job_id = scheduler.every("1s", slow, timeout=timeout)
    thread = None
    if driver == "run":
        thread = threading.Thread(target=scheduler.run, daemon=True)
        thread.start()
    else:
        scheduler.start_background()
    try:
        assert started.wait(15)
    finally:
        scheduler.shutdown()
        if thread is not None:
            thread.join(timeout=30)
            assert not thread.is_alive()
    # The loop let the run finish before it ended.
    assert finished.is_set()
    j = job(scheduler, job_id)
    assert {key: j[key] for key in counts} == counts


def test_overlapping_firings_are_coalesced():
    scheduler = tickloom.Scheduler()
    release = threading.Event()
    job_id = scheduler.every("1s", lambda: release.wait(30), max_instances=1)
    scheduler.start_background()
    try:
        wait_for(lambda: job(scheduler, job_id)["coalesced_count"] >= 1, timeout=15)
        j = job(scheduler, job_id)
        assert j["running"] == 1 and j["run_count"] == 0
    finally:
        release.set()
        scheduler.shutdown()
    assert job(scheduler, job_id)["running"] == 0


def test_job_can_remove_itself_and_use_the_scheduler(running):
    seen = {}

    def selfish():
        seen["jobs"] = len(running.list_jobs())
        seen["added"] = running.every("1h", lambda: None)
        running.remove_job(seen["id"])
        seen["done"] = True

    seen["id"] = running.every("1s", selfish)
    wait_for(lambda: seen.get("done"), timeout=15)
    ids = [j["id"] for j in running.list_jobs()]
    assert seen["id"] not in ids and seen["added"] in ids


def test_deleted_scheduler_keeps_firing_in_the_background():
    # In a child: the orphaned loop runs until interpreter exit, which must not
    # happen inside the pytest worker.
    result = run_python(
        """
        import threading, tickloom
        fired = threading.Event()
        scheduler = tickloom.Scheduler()
        scheduler.every("1s", fired.set)
        scheduler.start_background()
        del scheduler
        print("fired" if fired.wait(15) else "silent", flush=True)
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "fired\n"
