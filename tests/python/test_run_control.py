"""run(), start_background() and shutdown() in every combination that matters."""

import threading
import time

import pytest
import tickloom
from conftest import job, our_threads, run_python, thread_names, wait_for

ALREADY = "scheduler is already running in the background"


def run_in_thread(scheduler):
    thread = threading.Thread(target=scheduler.run, daemon=True)
    thread.start()
    return thread


def test_shutdown_before_run_makes_run_return_promptly():
    scheduler = tickloom.Scheduler()
    assert scheduler.shutdown() is None
    assert scheduler.shutdown() is None
    calls = []
    scheduler.every("1s", lambda: calls.append(1))
    assert scheduler.run() is None
    assert calls == []


def test_start_background_twice_and_after_shutdown():
    scheduler = tickloom.Scheduler()
    assert scheduler.start_background() is None
    with pytest.raises(RuntimeError) as info:
        scheduler.start_background()
    assert info.value.args == (ALREADY,)
    scheduler.shutdown()
    # Stopped for good: the new loop ends at once, yet its handle holds the slot.
    scheduler.start_background()
    with pytest.raises(RuntimeError, match=ALREADY):
        scheduler.start_background()
    scheduler.shutdown()
    scheduler.shutdown()


def test_refusal_is_raised_after_the_background_lock_is_released():
    # Making the RuntimeError can run a collection, whose finaliser calls
    # shutdown() on the same scheduler; raising while still holding the
    # background lock would deadlock there. Interpreters that collect only
    # between bytecodes (3.12 on) run the finaliser after the call instead.
    result = run_python(
        """
        import gc, tickloom
        scheduler = tickloom.Scheduler(max_workers=1)
        scheduler.start_background()
        stopped = []

        class StopsTheScheduler:
            def __del__(self):
                scheduler.shutdown()
                stopped.append(True)

        gc.disable()
        cycle = StopsTheScheduler()
        cycle.self = cycle
        del cycle
        try:
            raise KeyError("handled")  # an exception being handled makes the
        except KeyError:               # next one be created at once, not lazily
            gc.enable()
            gc.set_threshold(1)
            try:
                scheduler.start_background()
            except RuntimeError as error:
                print(error, flush=True)
        gc.collect()
        print("stopped" if stopped else "not stopped", flush=True)
        """,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{ALREADY}\nstopped\n"


def test_shutdown_from_another_thread_ends_run():
    scheduler = tickloom.Scheduler()
    thread = run_in_thread(scheduler)
    fired = threading.Event()
    scheduler.every("1s", fired.set)
    assert fired.wait(15)
    scheduler.shutdown()
    thread.join(15)
    assert not thread.is_alive()


def test_run_waits_for_the_running_callable():
    scheduler = tickloom.Scheduler()
    entered, release, finished = threading.Event(), threading.Event(), threading.Event()

    def slow():
        entered.set()
        release.wait(30)
        finished.set()

    scheduler.every("1s", slow)
    thread = run_in_thread(scheduler)
    assert entered.wait(15)
    scheduler.shutdown()  # returns at once: the loop is in the foreground
    assert thread.is_alive()
    release.set()
    thread.join(15)
    assert not thread.is_alive() and finished.is_set()


@pytest.mark.parametrize("mode", ["foreground", "background"])
def test_shutdown_from_inside_a_job_returns(mode):
    scheduler = tickloom.Scheduler()
    returned = threading.Event()

    def stopper():
        scheduler.shutdown()
        returned.set()

    scheduler.every("1s", stopper)
    if mode == "foreground":
        thread = run_in_thread(scheduler)
        assert returned.wait(15)
        thread.join(15)
        assert not thread.is_alive()
    else:
        scheduler.start_background()
        assert returned.wait(15)
        # The loop has been told to stop; a later shutdown() finds the slot empty.
        scheduler.shutdown()
        wait_for(lambda: job(scheduler, scheduler.list_jobs()[0]["id"])["running"] == 0)


def test_background_shutdown_waits_for_the_running_callable():
    scheduler = tickloom.Scheduler()
    entered, finished = threading.Event(), threading.Event()

    def slow():
        entered.set()
        time.sleep(0.5)
        finished.set()

    scheduler.every("1s", slow)
    scheduler.start_background()
    assert entered.wait(15)
    scheduler.shutdown()
    assert finished.is_set()


def test_shutdown_cuts_a_backoff_wait_short():
    scheduler = tickloom.Scheduler()
    attempts = []
    failed = threading.Event()

    def fail():
        attempts.append(1)
        failed.set()
        raise RuntimeError("down")

    job_id = scheduler.every("1s", fail, max_retries=5, retry_backoff=100)
    scheduler.start_background()
    assert failed.wait(15)
    started = time.monotonic()
    scheduler.shutdown()
    assert time.monotonic() - started < 10  # the 50-100 s back-off did not run out
    assert attempts == [1]
    j = job(scheduler, job_id)
    assert j["error_count"] == 1 and j["last_error"] == "RuntimeError: down"


def test_thread_names():
    # No test leaves a loop running in this process (see conftest); one stopped
    # from inside its own job may still be winding down.
    wait_for(lambda: not our_threads())
    scheduler = tickloom.Scheduler(max_workers=3)
    scheduler.start_background()
    try:
        # The kernel keeps 15 bytes of a name: "tickloom-worker-0" shows as "tickloom-worker".
        wait_for(lambda: thread_names().count("tickloom-worker") == 3)
        assert thread_names().count("tickloom") == 1
    finally:
        scheduler.shutdown()
    assert our_threads() == []
