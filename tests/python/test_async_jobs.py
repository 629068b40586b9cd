"""`async def` jobs on an asyncio event loop given as Scheduler(loop=...): run as tasks on that
loop, with no worker held while they await; time-outs cancel them; retries wait on the loop;
a closed or stopped loop and shutdown() end runs with a clear failure, never a hang."""

from __future__ import annotations

import asyncio
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import tickloom
from conftest import child_env, job, run_python, wait_for
from test_examples import free_port

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture
def loop():
    """An event loop running on a thread of its own, as an application's would."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, name="app-loop")
    thread.start()
    yield loop
    loop.call_soon_threadsafe(loop.stop)
    thread.join(10)
    loop.close()


@pytest.fixture
def on_loop(loop):
    s = tickloom.Scheduler(loop=loop)
    s.start_background()
    yield s
    s.shutdown()


def on(loop, fn):
    """Runs `fn` on the loop's thread and returns its result."""
    return asyncio.run_coroutine_threadsafe(_call(fn), loop).result(10)


async def _call(fn):
    return fn()


def test_a_coroutine_job_runs_as_a_task_on_the_loop(loop, on_loop):
    queue = on(loop, asyncio.Queue)
    threads = []

    async def produce():
        threads.append(threading.current_thread().name)
        await asyncio.sleep(0.01)
        await queue.put(len(threads))

    job_id = on_loop.every("1s", produce)
    got = asyncio.run_coroutine_threadsafe(asyncio.wait_for(queue.get(), 10), loop).result(15)
    assert got == 1 and threads == ["app-loop"]
    done = wait_for(lambda: job(on_loop, job_id)["run_count"] >= 1 and job(on_loop, job_id))
    assert done["error_count"] == 0 and done["last_error"] is None


def test_the_time_out_cancels_the_task(on_loop):
    seen = []
    events = []
    on_loop.add_listener(lambda e: events.append(e.event), events=["timed_out"])

    async def hangs():
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    job_id = on_loop.every("1s", hangs, timeout=0.2)
    done = wait_for(lambda: seen and job(on_loop, job_id)["timeout_count"] >= 1 and events)
    assert done
    listed = job(on_loop, job_id)
    assert listed["run_count"] == 0 and listed["last_error"].startswith("execution exceeded")
    assert events[0] == "timed_out"


def test_retries_wait_on_the_loop_and_events_follow_the_attempts(on_loop):
    attempts = []
    events = []
    on_loop.add_listener(lambda e: events.append((e.event, e.attempt)))

    async def flaky():
        attempts.append(time.monotonic())
        if len(attempts) < 3:
            raise ValueError(f"boom {len(attempts)}")

    job_id = on_loop.every("1s", flaky, max_retries=3, retry_backoff=0.05)
    wait_for(lambda: ("succeeded", 3) in events)
    # Firings due while the run goes on coalesce; their events may come in between.
    assert [e for e in events if e[0] != "coalesced"][:6] == [
        ("started", 1),
        ("retrying", 1),
        ("started", 2),
        ("retrying", 2),
        ("started", 3),
        ("succeeded", 3),
    ]
    assert attempts[1] - attempts[0] >= 0.025  # the back-off: at least half its base
    assert job(on_loop, job_id)["error_count"] == 0


def test_a_thousand_sleeping_jobs_need_no_thousand_workers(loop):
    s = tickloom.Scheduler(max_workers=4, loop=loop)
    in_flight = [0, 0]  # now, most at once

    async def sleeper():
        in_flight[0] += 1
        in_flight[1] = max(in_flight[1], in_flight[0])
        try:
            await asyncio.sleep(30)
        finally:
            in_flight[0] -= 1

    for _ in range(1000):
        s.every("1s", sleeper)
    s.start_background()
    try:
        wait_for(lambda: in_flight[1] == 1000, timeout=60, what="1,000 coroutines at once")
        stats = s.stats()
        assert stats["workers"] == 4
        # Each job still has its one run under way: its later firings coalesce.
        assert all(j["running"] == 1 for j in s.list_jobs())
    finally:
        s.shutdown()
    wait_for(lambda: in_flight[0] == 0, what="the runs cancelled by shutdown()")
    assert {j["last_error"] for j in s.list_jobs()} == {
        "CancelledError: the run was cancelled by shutdown()"
    }


def test_max_instances_counts_a_run_until_its_coroutine_completes(loop, on_loop):
    release = on(loop, asyncio.Event)
    started = []

    async def waits():
        started.append(1)
        await release.wait()

    job_id = on_loop.every("1s", waits)
    wait_for(lambda: job(on_loop, job_id)["coalesced_count"] >= 1, timeout=15)
    assert len(started) == 1 and job(on_loop, job_id)["run_count"] == 0
    loop.call_soon_threadsafe(release.set)
    wait_for(lambda: job(on_loop, job_id)["run_count"] == 1)


def stopped_loop():
    return asyncio.new_event_loop()


def closed_loop():
    loop = asyncio.new_event_loop()
    loop.close()
    return loop


@pytest.mark.parametrize(
    "make_loop, why",
    [(stopped_loop, "is not running"), (closed_loop, "is closed")],
    ids=["stopped", "closed"],
)
def test_a_loop_that_cannot_run_it_fails_the_run_clearly(make_loop, why):
    loop = make_loop()
    s = tickloom.Scheduler(loop=loop)

    async def never():
        raise AssertionError("ran on a loop that cannot run")

    job_id = s.every("1s", never)
    s.start_background()
    try:
        failed = wait_for(lambda: job(s, job_id)["error_count"] >= 1 and job(s, job_id))
    finally:
        s.shutdown()
        loop.close()
    assert failed["last_error"] == (
        f"RuntimeError: the event loop given as Scheduler(loop=...) {why}"
    )


@pytest.mark.parametrize("loop", [object(), "asyncio"], ids=["object", "str"])
def test_loop_must_be_an_event_loop(loop):
    with pytest.raises(TypeError, match="loop must be an asyncio event loop or None, not"):
        tickloom.Scheduler(loop=loop)


def test_shutdown_on_the_loops_own_thread_cancels_and_returns():
    """The FastAPI lifespan shape: shutdown() called on the loop thread while a coroutine job
    awaits; it must neither hang nor leave the run counted as running."""
    result = run_python(
        """
        import asyncio, tickloom

        async def main():
            s = tickloom.Scheduler(loop=asyncio.get_running_loop())
            seen = []

            async def forever():
                try:
                    await asyncio.sleep(3600)
                except asyncio.CancelledError:
                    seen.append("cancelled")
                    raise

            s.every("1s", forever)
            s.start_background()
            while not s.list_jobs()[0]["running"]:
                await asyncio.sleep(0.01)
            s.shutdown()
            (j,) = s.list_jobs()  # recorded by shutdown() itself
            # The task hears of its cancellation on one of the loop's next turns.
            deadline = asyncio.get_running_loop().time() + 30
            while not seen and asyncio.get_running_loop().time() < deadline:
                await asyncio.sleep(0.01)
            print(seen, j["running"], j["error_count"], j["last_error"])

        asyncio.run(main())
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "['cancelled'] 0 1 CancelledError: the run was cancelled by shutdown()"
    )


def test_without_a_loop_a_coroutine_job_is_refused_as_before(scheduler):
    async def coro_job():
        pass

    job_id = scheduler.every("1s", coro_job)
    scheduler.start_background()
    failed = wait_for(lambda: job(scheduler, job_id)["error_count"] >= 1 and job(scheduler, job_id))
    assert failed["last_error"].startswith(
        "TypeError: job returned a coroutine, which nothing awaits; "
    )


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes arrived in 3.11")
def test_the_refusal_printed_names_the_loop_option():
    result = run_python(
        """
        import threading, tickloom
        done = threading.Event()
        s = tickloom.Scheduler()
        async def coro_job():
            pass
        s.every("1s", coro_job)
        s.add_listener(lambda e: done.set(), events=["failed"])
        s.start_background()
        done.wait(30)
        s.shutdown()
        """
    )
    assert result.returncode == 0, result.stderr
    assert "Scheduler(loop=loop)" in result.stderr


def test_async_jobs_under_uvicorn_use_the_applications_own_objects():
    pytest.importorskip("fastapi")
    pytest.importorskip("uvicorn")
    httpx = pytest.importorskip("httpx")
    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "uvicorn", "async_jobs:app", "--app-dir", str(EXAMPLES)]
        + ["--host", "127.0.0.1", "--port", str(port)],
        env=child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )

    def counts():
        assert server.poll() is None, server.communicate()[0]
        try:
            answer = httpx.get(f"http://127.0.0.1:{port}/counts", timeout=5).json()
        except httpx.TransportError:
            return None  # not listening yet
        return answer if answer["consumed"] >= 2 else None

    try:
        seen = wait_for(counts, timeout=30, what="two runs produced and consumed")
        assert seen["off_the_loop"] == 0 and seen["produced"] >= seen["consumed"]
        server.send_signal(signal.SIGINT)
        output, _ = server.communicate(timeout=30)
    finally:
        if server.poll() is None:
            server.kill()
            server.communicate()
    assert server.returncode == 0, output
    assert "Application shutdown complete." in output
    assert "Traceback" not in output, output
