"""pause_job(), resume_job(), run_job() and reschedule_job()."""

from __future__ import annotations

import threading
import time
from datetime import datetime, timedelta, timezone

import pytest
from conftest import job, noop, run_python, wait_for

# Each control called on a job id, with whatever else it needs.
CONTROLS = {
    "pause_job": lambda s, job_id: s.pause_job(job_id),
    "resume_job": lambda s, job_id: s.resume_job(job_id),
    "run_job": lambda s, job_id: s.run_job(job_id),
    "reschedule_job": lambda s, job_id: s.reschedule_job(job_id, every="5s"),
}


class Counter:
    """A job's callable that counts its calls and notes when each began."""

    def __init__(self, body=None) -> None:
        self.calls: list[float] = []
        self.body = body
        self.__name__ = "counter"

    def __call__(self) -> None:
        self.calls.append(time.monotonic())
        if self.body:
            self.body()


def unchanging(j: dict) -> dict:
    """A job's listing without what time alone changes."""
    return {k: v for k, v in j.items() if k != "running"}


# --- unknown ids and binding ---------------------------------------------------------------------


@pytest.mark.parametrize("control", CONTROLS)
@pytest.mark.parametrize("make_id", [lambda i: i, lambda i: "", lambda i: i.upper()])
def test_unknown_id_raises_the_key_error_of_remove_job(scheduler, control, make_id):
    gone = scheduler.every("5s", noop)
    scheduler.remove_job(gone)
    kept = scheduler.every("5s", noop)
    wrong = make_id(gone)
    with pytest.raises(KeyError) as expected:
        scheduler.remove_job(wrong)
    with pytest.raises(KeyError) as info:
        CONTROLS[control](scheduler, wrong)
    assert info.value.args == expected.value.args
    assert type(info.value) is type(expected.value)
    assert [j["id"] for j in scheduler.list_jobs()] == [kept]


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda s: s.pause_job(),
            "Scheduler.pause_job() missing 1 required positional argument: 'job_id'",
        ),
        (
            lambda s: s.run_job("a", "b"),
            "Scheduler.run_job() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda s: s.resume_job(id="a"),
            "Scheduler.resume_job() got an unexpected keyword argument 'id'",
        ),
        (
            lambda s: s.reschedule_job("a", "5s"),
            "Scheduler.reschedule_job() takes 1 positional arguments but 2 were given",
        ),
        (lambda s: s.pause_job(5), "'int' object is not an instance of 'str'"),
    ],
)
def test_binding_errors(scheduler, call, message):
    with pytest.raises(TypeError) as info:
        call(scheduler)
    assert info.value.args == (message,)


# --- pause and resume ----------------------------------------------------------------------------


def test_pause_and_resume_are_idempotent_and_listed(scheduler):
    job_id = scheduler.every("5s", noop)
    fresh = job(scheduler, job_id)
    for _ in range(2):
        assert scheduler.pause_job(job_id) is None
        paused = job(scheduler, job_id)
        assert paused["enabled"] is False
        assert paused["next_run_at"] is None
        assert unchanging(paused) == {**unchanging(fresh), "enabled": False, "next_run_at": None}
    for _ in range(2):
        assert scheduler.resume_job(job_id) is None
        # Resumed before its due time: the same tick as before.
        assert job(scheduler, job_id) == fresh


def test_a_paused_job_does_not_fire_while_others_do_and_resumes_without_catching_up(running):
    paused = Counter()
    other = Counter()
    paused_id = running.every("1s", paused)
    other_id = running.every("1s", other)
    running.pause_job(paused_id)
    # Three ticks of the paused job pass while the other job keeps firing.
    wait_for(lambda: len(other.calls) >= 3, what="three runs of the other job")
    assert paused.calls == []
    assert job(running, paused_id)["run_count"] == 0

    before = int(time.time())
    running.resume_job(paused_id)
    after = int(time.time())
    resumed = job(running, paused_id)
    assert resumed["enabled"] is True
    # The next tick strictly after now, one interval at most ahead: no firing
    # made up for the three missed.
    assert before <= int(resumed["next_run_at"]) <= after + 1
    assert resumed["coalesced_count"] == 0
    wait_for(lambda: paused.calls, what="the resumed job's first run")
    assert job(running, paused_id)["coalesced_count"] == 0
    # Nothing made up: runs come an interval apart, never in a burst.
    calls = list(paused.calls)
    assert all(b - a > 0.5 for a, b in zip(calls, calls[1:], strict=False)), calls
    assert job(running, other_id)["enabled"] is True


def test_runs_in_progress_finish_when_their_job_is_paused(running):
    release = threading.Event()
    started = threading.Event()

    def slow() -> None:
        started.set()
        release.wait(30)

    job_id = running.every("1h", slow)
    running.run_job(job_id)
    assert started.wait(10)
    running.pause_job(job_id)
    release.set()
    wait_for(lambda: job(running, job_id)["run_count"] == 1, what="the paused job's run")
    listed = job(running, job_id)
    assert (listed["running"], listed["enabled"]) == (0, False)


# --- run_job -------------------------------------------------------------------------------------


def test_run_job_runs_once_and_leaves_the_schedule(running):
    counter = Counter()
    job_id = running.every("1h", counter)
    next_run_at = job(running, job_id)["next_run_at"]
    assert running.run_job(job_id) is None
    wait_for(lambda: job(running, job_id)["run_count"] == 1, timeout=5, what="the requested run")
    listed = job(running, job_id)
    assert listed["next_run_at"] == next_run_at
    assert (len(counter.calls), listed["coalesced_count"], listed["enabled"]) == (1, 0, True)


def test_run_job_without_a_loop_waits_for_the_first_pass(scheduler):
    counter = Counter()
    job_id = scheduler.every("1h", counter)
    scheduler.run_job(job_id)
    scheduler.run_job(job_id)  # the second finds the slot taken by the first
    assert job(scheduler, job_id)["run_count"] == 0
    scheduler.start_background()
    wait_for(lambda: job(scheduler, job_id)["run_count"] == 1, what="the first pass's run")
    assert job(scheduler, job_id)["coalesced_count"] == 1
    assert len(counter.calls) == 1


def test_run_job_coalesces_while_max_instances_runs_are_in_progress(running):
    release = threading.Event()
    started = threading.Semaphore(0)

    def slow() -> None:
        started.release()
        release.wait(30)

    coalesced = []
    running.add_listener(lambda e: coalesced.append((e.job_id, e.attempt)), events=["coalesced"])
    job_id = running.every("1h", slow, max_instances=2)
    running.run_job(job_id)
    running.run_job(job_id)
    assert started.acquire(timeout=10) and started.acquire(timeout=10)
    for _ in range(3):
        running.run_job(job_id)
    wait_for(lambda: job(running, job_id)["coalesced_count"] == 3, what="three coalesced firings")
    assert job(running, job_id)["running"] == 2
    release.set()
    wait_for(lambda: job(running, job_id)["run_count"] == 2, what="the two runs")
    listed = job(running, job_id)
    assert (listed["running"], listed["error_count"], listed["coalesced_count"]) == (0, 0, 3)
    # Each coalesced request is heard of as a scheduled firing's would be.
    wait_for(lambda: len(coalesced) == 3, what="three coalesced events")
    assert coalesced == [(job_id, 0)] * 3


@pytest.mark.parametrize(
    "options, outcome",
    [
        ({"max_retries": 2, "retry_backoff": 0}, {"error_count": 1, "attempts": 3}),
        ({"timeout": 0.05}, {"timeout_count": 1, "error_count": 1, "attempts": 1}),
    ],
    ids=["retries", "timeout"],
)
def test_run_job_takes_the_jobs_retries_and_timeout(running, options, outcome):
    release = threading.Event()
    attempts = []

    def failing() -> None:
        attempts.append(1)
        if "timeout" in options:
            release.wait(30)
        else:
            raise ValueError("no luck")

    job_id = running.every("1h", failing, **options)
    running.run_job(job_id)
    counter = next(k for k in outcome if k != "attempts")
    wait_for(lambda: job(running, job_id)[counter] == outcome[counter], what=counter)
    release.set()
    wait_for(lambda: job(running, job_id)["running"] == 0, what="the run's end")
    listed = job(running, job_id)
    for key, value in outcome.items():
        assert (len(attempts) if key == "attempts" else listed[key]) == value, key
    assert listed["last_error"] is not None


def test_run_job_runs_a_paused_job_which_stays_paused(running):
    counter = Counter()
    job_id = running.every("1h", counter)
    running.pause_job(job_id)
    running.run_job(job_id)
    wait_for(lambda: job(running, job_id)["run_count"] == 1, what="the paused job's run")
    listed = job(running, job_id)
    assert (listed["enabled"], listed["next_run_at"]) == (False, None)


# --- reschedule_job ------------------------------------------------------------------------------

# (reschedule_job's keyword arguments, or None when they are those of the
# registration call, which must raise exactly the same way.)
INVALID = [
    ({"every": "5 minutes"}, ("every", "5 minutes"), {}),
    ({"every": "0s"}, ("every", "0s"), {}),
    ({"every": f"{2**64}s"}, ("every", f"{2**64}s"), {}),
    ({"every": f"{2**64 - 1}s"}, ("every", f"{2**64 - 1}s"), {}),
    ({"cron": "0 9 * *"}, ("cron", "0 9 * *"), {}),
    ({"cron": "61 * * * *"}, ("cron", "61 * * * *"), {}),
    ({"cron": "0 9 * * *", "tz": "Mars/Base"}, ("cron", "0 9 * * *"), {"tz": "Mars/Base"}),
    ({"cron": "0 9 * * *", "tz": 5}, ("cron", "0 9 * * *"), {"tz": 5}),
    ({"every": 5}, ("every", 5), {}),
    ({"cron": b"* * * * *"}, ("cron", b"* * * * *"), {}),
]


@pytest.mark.parametrize("kwargs, registration, registration_kwargs", INVALID)
def test_invalid_schedules_raise_as_registration_does_and_change_nothing(
    scheduler, kwargs, registration, registration_kwargs
):
    job_id = scheduler.cron("*/5 * * * *", noop, max_retries=2, tz="Europe/London")
    scheduler.pause_job(job_id)
    before = scheduler.list_jobs()
    method, text = registration
    with pytest.raises(Exception) as expected:
        getattr(scheduler, method)(text, noop, **registration_kwargs)
    with pytest.raises(Exception) as info:
        scheduler.reschedule_job(job_id, **kwargs)
    assert type(info.value) is type(expected.value)
    assert info.value.args == expected.value.args
    assert scheduler.list_jobs() == before


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "reschedule_job() takes exactly one of every and cron"),
        ({"every": None, "cron": None}, "reschedule_job() takes exactly one of every and cron"),
        (
            {"every": "5s", "cron": "* * * * *"},
            "reschedule_job() takes exactly one of every and cron",
        ),
        ({"tz": "UTC"}, "reschedule_job() takes exactly one of every and cron"),
        (
            {"every": "5s", "tz": "UTC"},
            "tz applies only to a cron schedule: pass it together with cron",
        ),
    ],
)
def test_the_choice_of_schedule_is_checked(scheduler, kwargs, message):
    job_id = scheduler.every("5s", noop)
    before = scheduler.list_jobs()
    with pytest.raises(ValueError) as info:
        scheduler.reschedule_job(job_id, **kwargs)
    assert info.value.args == (message,)
    assert scheduler.list_jobs() == before


@pytest.mark.parametrize(
    "kwargs, schedule, time_zone, due_in",
    [
        ({"every": "1h"}, "every 3600s", None, 3600),
        ({"every": " 2m "}, "every 120s", None, 120),
        ({"cron": "0 9 * * 1-5", "tz": "Asia/Tokyo"}, "cron 0 9 * * 1-5", "Asia/Tokyo", None),
        ({"cron": "*/5 * * * *"}, "cron */5 * * * *", None, None),
    ],
)
def test_reschedule_swaps_the_schedule_and_keeps_the_rest(
    running, kwargs, schedule, time_zone, due_in
):
    counter = Counter()
    job_id = running.every("30m", counter, max_retries=1, timeout=30, max_instances=3)
    running.run_job(job_id)
    wait_for(lambda: job(running, job_id)["run_count"] == 1, what="the requested run")
    before = job(running, job_id)

    now = int(time.time())
    assert running.reschedule_job(job_id, **kwargs) is None
    after = job(running, job_id)
    assert (after["schedule"], after["time_zone"]) == (schedule, time_zone)
    changed = {"schedule", "time_zone", "next_run_at", "running"}
    assert {k: v for k, v in after.items() if k not in changed} == {
        k: v for k, v in before.items() if k not in changed
    }
    if due_in is not None:
        assert now + due_in <= int(after["next_run_at"]) <= int(time.time()) + due_in
    else:
        assert now <= int(after["next_run_at"]) <= now + 7 * 86400


def test_rescheduling_a_paused_job_keeps_it_paused(scheduler):
    job_id = scheduler.every("5s", noop)
    scheduler.pause_job(job_id)
    scheduler.reschedule_job(job_id, cron="0 9 * * *", tz="UTC")
    listed = job(scheduler, job_id)
    assert (listed["enabled"], listed["next_run_at"], listed["schedule"]) == (
        False,
        None,
        "cron 0 9 * * *",
    )
    scheduler.resume_job(job_id)
    next_run_at = int(job(scheduler, job_id)["next_run_at"])
    assert next_run_at % 86400 == 9 * 3600 and next_run_at > time.time()


def test_a_rescheduled_job_fires_on_its_new_schedule(running):
    counter = Counter()
    job_id = running.every("1h", counter)
    running.reschedule_job(job_id, every="1s")
    wait_for(lambda: len(counter.calls) >= 2, what="two runs on the new schedule")
    assert job(running, job_id)["schedule"] == "every 1s"


# --- with the controls of every(), cron() and at() ------------------------------------------------


def test_reschedule_keeps_the_window_run_limit_and_jitter(scheduler):
    end = datetime.now(timezone.utc) + timedelta(hours=2)
    job_id = scheduler.every("10s", noop, end=end, max_runs=3, jitter=5)
    kept = ("start_at", "end_at", "max_runs", "jitter")
    before = {k: job(scheduler, job_id)[k] for k in kept}
    # The jitter no longer fits a 3 s interval: refused as registration refuses it.
    with pytest.raises(ValueError, match="jitter must be shorter than the interval, 3s; got 5s"):
        scheduler.reschedule_job(job_id, every="3s")
    assert job(scheduler, job_id)["schedule"] == "every 10s"
    scheduler.reschedule_job(job_id, every="1m")
    after = job(scheduler, job_id)
    assert {k: after[k] for k in kept} == before
    assert after["schedule"] == "every 60s"
    # The preview of the new schedule still stops at the run limit.
    assert len(scheduler.next_run_times(job_id, 10)) == 3


def test_rescheduling_past_the_window_leaves_no_firing(scheduler):
    end = datetime.now(timezone.utc) + timedelta(minutes=5)
    job_id = scheduler.every("1m", noop, end=end)
    scheduler.reschedule_job(job_id, every="1h")
    assert job(scheduler, job_id)["next_run_at"] is None
    assert scheduler.next_run_times(job_id) == []


def test_a_paused_job_is_previewed_as_if_resumed_now(scheduler):
    job_id = scheduler.every("1h", noop)
    upcoming = scheduler.next_run_times(job_id, 3)
    scheduler.pause_job(job_id)
    assert job(scheduler, job_id)["next_run_at"] is None
    assert scheduler.next_run_times(job_id, 3) == upcoming


def test_a_one_shot_paused_past_its_time_fires_once_resumed(running):
    counter = Counter()
    when = datetime.now(timezone.utc) + timedelta(seconds=1)
    job_id = running.at(when, counter)
    running.pause_job(job_id)
    wait_for(
        lambda: time.time() > when.timestamp() + 0.5, what="the one-shot's time to pass paused"
    )
    # Previewed as if resumed now: its one firing, still to come.
    assert running.next_run_times(job_id) == [str(int(when.timestamp()))]
    assert counter.calls == []
    running.resume_job(job_id)
    wait_for(lambda: len(counter.calls) == 1, what="the one-shot's run")
    wait_for(lambda: job(running, job_id)["next_run_at"] is None, what="the one-shot spent")


def test_pausing_and_resuming_a_spent_job_leaves_it_spent(running):
    counter = Counter()
    job_id = running.every("1s", counter, max_runs=1)
    wait_for(lambda: job(running, job_id)["run_count"] == 1, what="the one allowed run")
    running.pause_job(job_id)
    running.resume_job(job_id)
    listed = job(running, job_id)
    assert (listed["enabled"], listed["next_run_at"]) == (True, None)
    assert running.next_run_times(job_id) == []


# --- from inside a job, and from other threads ---------------------------------------------------


def test_controls_from_inside_a_job(running):
    other = Counter()
    other_id = running.every("1h", other)
    done = threading.Event()
    seen = {}

    def controller() -> None:
        running.pause_job(other_id)
        running.run_job(other_id)  # runs although paused
        running.reschedule_job(controller_id, every="1h")
        running.pause_job(controller_id)
        try:
            running.resume_job("no such job")
        except KeyError as error:
            seen["error"] = error.args
        done.set()

    controller_id = running.every("1s", controller)
    assert done.wait(30)
    wait_for(lambda: other.calls, what="the other job's requested run")
    assert seen["error"] == ("no job registered with id 'no such job'",)
    mine = job(running, controller_id)
    assert (mine["schedule"], mine["enabled"], mine["next_run_at"]) == ("every 3600s", False, None)
    assert job(running, other_id)["enabled"] is False
    running.resume_job(controller_id)
    assert int(job(running, controller_id)["next_run_at"]) >= time.time() + 3500


def test_controls_from_other_threads_while_the_loop_runs():
    # Threads pause, resume, run and reschedule jobs as fast as they can while
    # the loop fires them: nothing may hang, crash or lose count.
    result = run_python(
        """
        import threading
        import tickloom

        scheduler = tickloom.Scheduler(max_workers=2)
        calls = [0]
        lock = threading.Lock()

        def count():
            with lock:
                calls[0] += 1

        ids = [scheduler.every("1s", count, max_instances=2) for _ in range(8)]
        scheduler.start_background()
        stop = threading.Event()

        def hammer(k):
            n = 0
            while not stop.is_set():
                job_id = ids[(n + k) % len(ids)]
                scheduler.pause_job(job_id)
                scheduler.run_job(job_id)
                if n % 3 == 0:
                    scheduler.reschedule_job(job_id, every="1s" if n % 2 else "2s")
                if n % 5 == 0:
                    scheduler.reschedule_job(job_id, cron="* * * * *", tz="UTC")
                scheduler.resume_job(job_id)
                scheduler.list_jobs()
                n += 1

        threads = [threading.Thread(target=hammer, args=(k,)) for k in range(3)]
        for t in threads:
            t.start()
        deadline = __import__("time").monotonic() + 30
        while calls[0] < 200 and __import__("time").monotonic() < deadline:
            __import__("time").sleep(0.01)
        stop.set()
        for t in threads:
            t.join()
        scheduler.shutdown()
        jobs = scheduler.list_jobs()
        counted = sum(j["run_count"] + j["error_count"] for j in jobs)
        assert all(j["running"] == 0 and j["enabled"] for j in jobs), jobs
        assert counted == calls[0], (counted, calls[0])
        print("calls", calls[0])
        """,
        timeout=90,
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout.split()[-1]) >= 200
