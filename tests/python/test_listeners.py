"""Listeners: the events of each run, in order, their fields, filters, errors and collection."""

from __future__ import annotations

import gc
import sys
import threading
import weakref

import pytest
import tickloom
from conftest import job, run_python, wait_for

ALL_EVENTS = ("started", "succeeded", "failed", "retrying", "timed_out", "coalesced")


class Recorder:
    """A listener keeping each event with the name of the thread that delivered it."""

    def __init__(self) -> None:
        self.events: list[tickloom.Event] = []
        self.threads: list[str] = []

    def __call__(self, event: tickloom.Event) -> None:
        self.events.append(event)
        self.threads.append(threading.current_thread().name)

    def kinds(self, job_id: str | None = None) -> list[tuple[str, int]]:
        return [(e.event, e.attempt) for e in self.events if job_id in (None, e.job_id)]


@pytest.fixture
def scheduler():
    s = tickloom.Scheduler(max_workers=2)
    yield s
    s.shutdown()


class Boom(Exception):
    pass


def failing_times(n: int):
    """A job that raises Boom on its first n calls, then returns."""
    calls = []

    def run() -> None:
        calls.append(1)
        if len(calls) <= n:
            raise Boom(f"call {len(calls)}")

    return run


@pytest.mark.parametrize(
    ("failures", "max_retries", "expected"),
    [
        (0, 0, [("started", 1), ("succeeded", 1)]),
        (
            2,
            3,
            [
                ("started", 1),
                ("retrying", 1),
                ("started", 2),
                ("retrying", 2),
                ("started", 3),
                ("succeeded", 3),
            ],
        ),
        (5, 1, [("started", 1), ("retrying", 1), ("started", 2), ("failed", 2)]),
    ],
    ids=["success", "retried-then-success", "retries-exhausted"],
)
def test_events_of_one_run_arrive_in_order_on_one_worker(
    scheduler, failures, max_retries, expected
):
    record = Recorder()
    scheduler.add_listener(record)
    job_id = scheduler.every(
        "1s", failing_times(failures), max_retries=max_retries, retry_backoff=0
    )
    scheduler.start_background()
    wait_for(lambda: len(record.events) >= len(expected), timeout=15, what="events")
    scheduler.shutdown()
    events = record.events[: len(expected)]
    assert [(e.event, e.attempt) for e in events] == expected
    # One run, on the worker that ran it.
    assert len(set(record.threads[: len(expected)])) == 1
    assert record.threads[0].startswith("tickloom-worker-")
    first = events[0]
    for e in events:
        assert (e.job_id, e.name) == (job_id, "run")
        assert e.scheduled_at == pytest.approx(first.scheduled_at, abs=1e-6)
        assert e.lateness == first.lateness >= 0
        assert e.started_at >= e.scheduled_at
        if e.event == "started":
            assert e.duration is None
        else:
            assert e.duration >= 0
        if e.event in ("failed", "retrying"):
            assert isinstance(e.error, Boom)
            assert str(e.error) == f"call {e.attempt}"
        else:
            assert e.error is None
    assert first.started_at - first.scheduled_at == pytest.approx(first.lateness, abs=1e-3)
    # The outcome was recorded before the final event was delivered.
    final = job(scheduler, job_id)
    assert final["run_count"] + final["error_count"] >= 1


def test_timed_out_run_ends_with_timed_out(scheduler):
    record = Recorder()
    scheduler.add_listener(record)

    def outlives_its_timeout() -> None:
        # Returns once the sweep has declared the time-out, so the run ends after it.
        wait_for(lambda: scheduler.stats()["timeouts"] >= 1, timeout=15, what="time-out")

    job_id = scheduler.every("1s", outlives_its_timeout, timeout=0.05)
    scheduler.start_background()
    wait_for(lambda: len(record.events) >= 2, timeout=15, what="events")
    scheduler.shutdown()
    started, timed_out = record.events[:2]
    assert [(e.event, e.attempt) for e in (started, timed_out)] == [
        ("started", 1),
        ("timed_out", 1),
    ]
    assert timed_out.job_id == job_id and timed_out.error is None
    # The deadline counts from the firing's hand-over, a moment before the
    # attempt starts; the run ends only after the time-out was declared.
    assert timed_out.duration > 0.04
    assert record.threads[0] == record.threads[1]
    assert job(scheduler, job_id)["timeout_count"] >= 1


def test_coalesced_firing_is_delivered_on_another_worker():
    # The job holds its only slot until its next firing has been coalesced and
    # the event delivered: by the other worker, never by the loop.
    scheduler = tickloom.Scheduler(max_workers=2)
    record = Recorder()
    coalesced = threading.Event()

    def listener(event: tickloom.Event) -> None:
        record(event)
        if event.event == "coalesced":
            coalesced.set()

    scheduler.add_listener(listener, events=["coalesced"])
    job_id = scheduler.every("1s", lambda: coalesced.wait(15), max_instances=1)
    scheduler.start_background()
    try:
        wait_for(coalesced.is_set, timeout=15, what="a coalesced event")
    finally:
        scheduler.shutdown()
    e = record.events[0]
    assert (e.event, e.job_id, e.attempt) == ("coalesced", job_id, 0)
    assert (e.started_at, e.lateness, e.duration, e.error) == (None, None, None, None)
    assert e.scheduled_at > 0
    assert record.threads[0].startswith("tickloom-worker-")
    assert job(scheduler, job_id)["coalesced_count"] >= 1
    assert scheduler.stats()["coalesced"] >= 1


@pytest.mark.parametrize(
    ("events", "expected"),
    [
        (None, {"started", "failed"}),
        (["failed"], {"failed"}),
        ({"started", "succeeded"}, {"started"}),
        ((), set()),
    ],
)
def test_event_filter(scheduler, events, expected):
    seen = Recorder()
    everything = Recorder()  # tells when the run is over
    scheduler.add_listener(seen, events=events)
    scheduler.add_listener(everything)
    scheduler.every("1s", failing_times(100))
    scheduler.start_background()
    wait_for(lambda: any(e.event == "failed" for e in everything.events), timeout=15)
    scheduler.shutdown()
    assert {e.event for e in seen.events} == expected


def test_removed_listener_hears_nothing_more(scheduler):
    kept, removed = Recorder(), Recorder()
    scheduler.add_listener(removed)
    scheduler.add_listener(kept)
    scheduler.remove_listener(removed)
    scheduler.every("1s", lambda: None)
    scheduler.start_background()
    wait_for(lambda: len(kept.events) >= 2, timeout=15)
    assert removed.events == []


def test_raising_listener_is_reported_and_changes_no_outcome(scheduler, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    after = Recorder()

    def raising(event: tickloom.Event) -> None:
        raise RuntimeError(f"listener broke on {event.event}")

    scheduler.add_listener(raising)
    scheduler.add_listener(after)  # still called after the first one raised
    job_id = scheduler.every("1s", lambda: None)
    scheduler.start_background()
    wait_for(lambda: len(after.events) >= 2, timeout=15)
    scheduler.shutdown()
    assert [e.event for e in after.events[:2]] == ["started", "succeeded"]
    assert len(reported) >= 2
    assert reported[0].object is raising
    assert isinstance(reported[0].exc_value, RuntimeError)
    assert str(reported[0].exc_value) == "listener broke on started"
    j = job(scheduler, job_id)
    assert j["run_count"] >= 1 and j["error_count"] == 0 and j["last_error"] is None
    assert scheduler.stats()["listener_errors"] >= 2


def test_listener_may_call_scheduler_methods_and_shut_it_down():
    # From the worker that delivers the event: look around, change the
    # listeners and the jobs, then stop the loop that runs the job. run()
    # must return.
    result = run_python(
        """
        import tickloom
        s = tickloom.Scheduler(max_workers=1)
        seen = []

        def other(event):
            seen.append(("other", event.event))

        def listener(event):
            seen.append(("listener", event.event))
            if event.event != "succeeded":
                return
            assert s.stats()["loop_running"] is True
            assert [j["id"] for j in s.list_jobs()] == [event.job_id]
            s.remove_listener(listener)
            s.add_listener(other)
            s.remove_job(event.job_id)
            s.every("1h", print)
            s.shutdown()

        s.add_listener(listener)
        s.every("1s", lambda: None)
        s.run()
        print(seen)
        print(s.stats()["loop_running"], len(s.list_jobs()))
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[('listener', 'started'), ('listener', 'succeeded')]",
        "False 1",
    ]


@pytest.mark.parametrize("ran", [False, True], ids=["never-ran", "after-run"])
def test_listener_referencing_its_scheduler_is_collected(ran):
    scheduler = tickloom.Scheduler(max_workers=1)
    events = []

    def listener(event, scheduler=scheduler, events=events):
        events.append(event)
        if event.event == "succeeded":
            scheduler.shutdown()

    scheduler.add_listener(listener)
    if ran:
        scheduler.every("1s", lambda: None)
        runner = threading.Thread(target=scheduler.run)
        runner.start()
        runner.join(30)
        assert not runner.is_alive() and events
    gone = weakref.ref(scheduler)
    listener_gone = weakref.ref(listener)
    del scheduler, listener, events
    gc.collect()
    assert gone() is None
    assert listener_gone() is None


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "text"),
    [
        ((5,), {}, TypeError, "listener must be callable, not 5"),
        ((print,), {"events": ["started", "nope"]}, ValueError, "unknown event 'nope'"),
        ((print,), {"events": "started"}, TypeError, "not a single str"),
        ((print,), {"events": [1]}, TypeError, "'int' object is not an instance of 'str'"),
        ((print,), {"events": 3}, TypeError, "not iterable"),
        ((), {}, TypeError, "callback"),
    ],
)
def test_add_listener_rejects(args, kwargs, error, text):
    s = tickloom.Scheduler()
    with pytest.raises(error, match=text):
        s.add_listener(*args, **kwargs)


def test_remove_listener_of_unknown_callback_raises_and_equal_one_matches():
    s = tickloom.Scheduler()
    with pytest.raises(ValueError, match="not a listener"):
        s.remove_listener(print)

    class Owner:
        def on_event(self, event):
            pass

    owner = Owner()
    s.add_listener(owner.on_event)
    s.remove_listener(owner.on_event)  # a new bound method, equal to the first
    with pytest.raises(ValueError):
        s.remove_listener(owner.on_event)


def test_event_is_read_only_and_not_made_from_python(scheduler):
    record = Recorder()
    scheduler.add_listener(record, events=["started"])
    scheduler.every("1s", lambda: None)
    scheduler.start_background()
    wait_for(lambda: record.events, timeout=15)
    event = record.events[0]
    for field in ("event", "job_id", "error", "other"):
        with pytest.raises(AttributeError):
            setattr(event, field, None)
    assert repr(event).startswith("tickloom.Event(event='started', job_id=")
    with pytest.raises(TypeError):
        tickloom.Event()
    assert set(ALL_EVENTS) >= {event.event}
