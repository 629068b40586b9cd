"""Late firings: misfire_grace on every(), cron() and at(). A firing found
later than its grace does not run; it is counted (missed_count, stats()
"missed"), told to the "missed" listeners, and the job moves on. Lateness
counts the time the machine slept: tickloom._add_suspended_time() makes
the clock that counts suspended time jump, as a laptop's sleep does."""

from __future__ import annotations

import threading
import time
from datetime import datetime, timedelta, timezone

import pytest
import tickloom
from conftest import assert_note, job, noop, wait_for

UTC = timezone.utc
SIX_HOURS = 6 * 3600


def sleep_machine(seconds: float) -> None:
    """As if the machine had just slept that long: the monotonic clock did
    not move, the clock that counts suspended time did."""
    tickloom._add_suspended_time(seconds)


def counts(s: tickloom.Scheduler, job_id: str) -> tuple[int, int]:
    j = job(s, job_id)
    return j["run_count"], j["missed_count"]


def test_listing_and_stats_append_the_new_keys(scheduler):
    plain = job(scheduler, scheduler.every("5s", noop))
    assert list(plain)[-3:] == ["jitter", "missed_count", "misfire_grace"]
    assert (plain["missed_count"], plain["misfire_grace"]) == (0, None)
    graced = [
        job(scheduler, scheduler.every("5s", noop, misfire_grace="10m")),
        job(scheduler, scheduler.cron("0 9 * * *", noop, misfire_grace=2.5)),
        job(scheduler, scheduler.at(datetime.now(UTC) + timedelta(hours=1), noop, misfire_grace=0)),
    ]
    assert [(j["misfire_grace"], j["missed_count"]) for j in graced] == [
        (600.0, 0),
        (2.5, 0),
        (0.0, 0),
    ]
    assert type(graced[0]["misfire_grace"]) is float
    assert list(scheduler.stats())[-1] == "missed"


BAD_GRACE = (
    "misfire_grace must be a non-negative number of seconds, an interval such as '10m', "
    "or None to run late firings however late"
)


@pytest.mark.parametrize(
    "grace, exc, message",
    [
        (-1, ValueError, BAD_GRACE),
        (float("nan"), ValueError, BAD_GRACE),
        (float("inf"), ValueError, BAD_GRACE),
        ("ten minutes", ValueError, BAD_GRACE),
        ("", ValueError, BAD_GRACE),
        ([10], TypeError, None),
        (b"10m", TypeError, None),
    ],
)
@pytest.mark.parametrize("method", ["every", "cron", "at"])
def test_bad_misfire_grace_is_refused_naming_the_parameter(scheduler, method, grace, exc, message):
    schedule = {
        "every": "10s",
        "cron": "* * * * *",
        "at": datetime.now(UTC) + timedelta(hours=1),
    }[method]
    with pytest.raises(exc) as raised:
        getattr(scheduler, method)(schedule, noop, misfire_grace=grace)
    if message:
        assert str(raised.value) == message
    else:
        assert_note(raised.value, "misfire_grace")
    assert scheduler.list_jobs() == []


def test_misfire_grace_is_keyword_only_and_documented():
    for method in ("every", "cron", "at"):
        fn = getattr(tickloom.Scheduler, method)
        assert fn.__text_signature__.endswith("misfire_grace=None)"), method
        assert "misfire_grace" in fn.__doc__


def test_a_decorated_job_takes_its_grace(scheduler):
    @scheduler.every("10s", misfire_grace="1m")
    def tick() -> None:
        pass

    assert [j["misfire_grace"] for j in scheduler.list_jobs()] == [60.0]


@pytest.mark.parametrize(
    "grace, missed",
    [
        (None, False),  # today's behaviour: a late firing runs once
        (30, False),  # late, within the grace
        (0.5, True),
    ],
)
def test_a_loop_held_up_past_the_grace_misses_the_firing(running, grace, missed):
    """The loop cannot pass while the registry lock is held: the firing due
    meanwhile comes about two seconds late, on the monotonic clock alone."""
    job_id = running.every("1s", noop, misfire_grace=grace)
    wait_for(lambda: counts(running, job_id)[0] >= 1, what="a first run")
    holder = threading.Thread(target=tickloom._hold_registry_lock, args=(running, 3.0))
    holder.start()
    holder.join()
    runs_after_hold = counts(running, job_id)[0]
    wait_for(lambda: counts(running, job_id)[0] >= runs_after_hold + 2, what="runs to go on")
    stats = running.stats()
    if missed:
        assert counts(running, job_id)[1] >= 1
        assert stats["missed"] >= 1
    else:
        assert counts(running, job_id)[1] == 0
        assert stats["missed"] == 0


def test_laptop_sleep_across_an_interval_misses_one_firing_then_runs_on(running):
    """The firing due during a six-hour sleep comes due on the monotonic clock
    right after it, yet six hours late: missed. The next one is on time."""
    events = []
    running.add_listener(events.append, events=["missed"])
    job_id = running.every("1s", noop, misfire_grace="10m")
    wait_for(lambda: counts(running, job_id)[0] >= 1, what="a first run")
    runs_before = counts(running, job_id)[0]
    sleep_machine(SIX_HOURS)
    wait_for(lambda: counts(running, job_id)[1] == 1, what="the firing after the sleep missed")
    wait_for(lambda: counts(running, job_id)[0] >= runs_before + 2, what="runs to go on")
    assert counts(running, job_id)[1] == 1
    wait_for(lambda: events, what="the missed event")
    (event,) = events
    assert (event.event, event.job_id, event.attempt) == ("missed", job_id, 0)
    assert (event.started_at, event.duration, event.error) == (None, None, None)
    assert SIX_HOURS <= event.lateness < SIX_HOURS + 60
    # Its due time on the wall clock, which did not move in this simulation.
    assert abs(event.scheduled_at - (time.time() - event.lateness)) < 60


def test_laptop_sleep_only_matters_against_a_grace(running):
    """A job without a grace runs its late firing; a one-shot with one that
    falls in the sleep is spent without running."""
    when = datetime.now(UTC) + timedelta(seconds=1)
    ran = threading.Event()
    plain = running.at(when, ran.set)
    graced = running.at(when, noop, misfire_grace="10m")
    sleep_machine(SIX_HOURS)
    wait_for(lambda: job(running, graced)["next_run_at"] is None, what="the one-shot spent")
    assert counts(running, graced) == (0, 1)
    assert ran.wait(10)
    wait_for(lambda: counts(running, plain)[0] == 1, what="the plain one-shot counted")
    assert job(running, plain)["missed_count"] == 0


@pytest.mark.parametrize("grace, missed", [(5, True), ("1h", False), (None, False)])
def test_a_one_shot_registered_after_its_instant_is_late_by_that_much(running, grace, missed):
    ran = threading.Event()
    job_id = running.at(datetime.now(UTC) - timedelta(seconds=30), ran.set, misfire_grace=grace)
    wait_for(lambda: job(running, job_id)["next_run_at"] is None, what="the one-shot spent")
    wait_for(lambda: sum(counts(running, job_id)) == 1, what="its firing counted")
    assert counts(running, job_id) == ((0, 1) if missed else (1, 0))
    assert ran.is_set() is not missed


def test_a_requested_run_is_never_missed(running):
    job_id = running.every("1h", noop, misfire_grace=0)
    sleep_machine(SIX_HOURS)
    running.run_job(job_id)
    wait_for(lambda: counts(running, job_id)[0] == 1, what="the requested run")
    assert counts(running, job_id) == (1, 0)


def test_unknown_event_names_still_list_missed(scheduler):
    with pytest.raises(ValueError, match="'missed'"):
        scheduler.add_listener(noop, events=["late"])
    scheduler.add_listener(noop, events=["missed"])


def test_rescheduling_keeps_the_grace_and_the_count(running):
    job_id = running.every("1s", noop, misfire_grace="1m")
    wait_for(lambda: counts(running, job_id)[0] >= 1, what="a first run")
    sleep_machine(SIX_HOURS)
    wait_for(lambda: counts(running, job_id)[1] == 1, what="the firing after the sleep missed")
    running.reschedule_job(job_id, every="1h")
    j = job(running, job_id)
    assert (j["schedule"], j["misfire_grace"], j["missed_count"]) == ("every 3600s", 60.0, 1)
