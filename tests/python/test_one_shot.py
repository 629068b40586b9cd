"""One-shot jobs: Scheduler.at(), its datetimes read in a zone, and what is
listed of the job before and after its firing."""

from __future__ import annotations

import threading
from datetime import date, datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import pytest
import tickloom
from conftest import job, noop, wait_for

UTC = timezone.utc


def unix(when: datetime) -> str:
    return str(int(when.timestamp()))


@pytest.mark.emulated
@pytest.mark.parametrize(
    "when",
    [
        datetime.now(UTC) - timedelta(hours=1),  # aware
        datetime.now() - timedelta(days=3),  # naive, local time
    ],
    ids=["aware", "naive"],
)
def test_a_time_already_past_fires_on_the_next_pass_and_stays_listed(running, when):
    fired = threading.Event()
    job_id = running.at(when, fired.set)
    assert fired.wait(10)
    done = wait_for(lambda: job(running, job_id)["run_count"] == 1 and job(running, job_id))
    assert done["schedule"] == f"once at {unix(when)}"
    assert done["next_run_at"] is None
    assert done["last_run_at"] is not None
    assert running.next_run_times(job_id) == []


def test_the_outcome_after_retries_stays_readable_until_removed(running):
    attempts = []

    def fails():
        attempts.append(1)
        raise RuntimeError("boom")

    job_id = running.at(datetime.now(UTC), fails, max_retries=2, retry_backoff=0)
    failed = wait_for(lambda: job(running, job_id)["error_count"] == 1 and job(running, job_id))
    assert len(attempts) == 3
    assert failed["last_error"] == "RuntimeError: boom"
    assert failed["next_run_at"] is None and failed["run_count"] == 0
    running.remove_job(job_id)
    assert running.list_jobs() == []


@pytest.mark.emulated
def test_a_future_time_is_listed_and_previewed(scheduler):
    when = datetime.now(UTC) + timedelta(days=2)
    job_id = scheduler.at(when, noop)
    listed = job(scheduler, job_id)
    assert listed["next_run_at"] == unix(when)
    assert listed["time_zone"] is None and listed["max_runs"] is None
    assert scheduler.next_run_times(job_id, 3) == [unix(when)]


NY = "America/New_York"


@pytest.mark.emulated
@pytest.mark.parametrize(
    "when, tz, default_tz, expected",
    [
        # Naive: read in tz, else the scheduler's tz.
        (datetime(2031, 1, 15, 9, 0), NY, None, "2031-01-15T14:00:00+00:00"),
        (datetime(2031, 7, 15, 9, 0), None, NY, "2031-07-15T13:00:00+00:00"),
        (datetime(2031, 7, 15, 9, 0), "Europe/London", NY, "2031-07-15T08:00:00+00:00"),
        (
            datetime(2031, 7, 15, 9, 0),
            ZoneInfo("Asia/Kathmandu"),
            None,
            "2031-07-15T03:15:00+00:00",
        ),
        # A repeated local time is its first occurrence (daylight time).
        (datetime(2031, 11, 2, 1, 30), NY, None, "2031-11-02T05:30:00+00:00"),
        # Aware: its own offset, whatever the zones say.
        (
            datetime(2031, 1, 15, 9, 0, tzinfo=ZoneInfo("Asia/Tokyo")),
            NY,
            NY,
            "2031-01-15T00:00:00+00:00",
        ),
        (
            datetime(2031, 1, 15, 9, 0, tzinfo=timezone(timedelta(hours=-3, minutes=-30))),
            None,
            None,
            "2031-01-15T12:30:00+00:00",
        ),
    ],
)
def test_naive_and_aware_datetimes(when, tz, default_tz, expected):
    scheduler = tickloom.Scheduler(tz=default_tz)
    job_id = scheduler.at(when, noop, tz=tz)
    assert job(scheduler, job_id)["schedule"] == f"once at {unix(datetime.fromisoformat(expected))}"


def test_naive_local_time_without_a_zone(scheduler):
    when = datetime(2031, 6, 1, 12, 0)
    assert job(scheduler, scheduler.at(when, noop))["next_run_at"] == unix(when)


@pytest.mark.emulated
def test_a_skipped_local_time_is_refused():
    with pytest.raises(ValueError) as raised:
        tickloom.Scheduler().at(datetime(2031, 3, 9, 2, 30), noop, tz=NY)
    assert str(raised.value) == (
        "when 2031-03-09 02:30:00 does not occur in America/New_York: the clocks skip that "
        "local time; pass an aware datetime or another time"
    )


def test_decorator_registers_when_applied(scheduler):
    when = datetime.now(UTC) + timedelta(hours=1)
    decorator = scheduler.at(when, max_retries=1)
    assert type(decorator).__name__ == "JobDecorator"
    assert scheduler.list_jobs() == []

    def report() -> None:
        pass

    assert decorator(report) is report
    (listed,) = scheduler.list_jobs()
    assert listed["name"] == "report" and listed["max_retries"] == 1
    assert listed["schedule"] == f"once at {unix(when)}"


@pytest.mark.parametrize("when", ["2031-01-01T00:00:00", date(2031, 1, 1), 1_924_992_000, None])
def test_when_must_be_a_datetime(scheduler, when):
    with pytest.raises(TypeError) as raised:
        scheduler.at(when, noop)
    assert str(raised.value).endswith("is not an instance of 'datetime.datetime'")


@pytest.mark.parametrize(
    "kwargs",
    [
        {"max_retries": -1},
        {"max_retries": 2**32},
        {"max_retries": "1"},
        {"retry_backoff": -0.5},
        {"retry_backoff": "x"},
        {"timeout": 0},
        {"timeout": float("inf")},
        {"max_instances": 0},
        {"tz": "Mars/Base"},
        {"tz": 5},
    ],
)
def test_options_are_checked_as_every_and_cron_check_them(scheduler, kwargs):
    """Same exception type and message as cron(), which takes the same options."""
    with pytest.raises(Exception) as by_cron:
        scheduler.cron("* * * * *", noop, **kwargs)
    with pytest.raises(type(by_cron.value)) as by_at:
        scheduler.at(datetime.now(UTC), noop, **kwargs)
    assert str(by_at.value) == str(by_cron.value)
    assert scheduler.list_jobs() == []


def test_at_takes_no_controls(scheduler):
    with pytest.raises(TypeError, match="unexpected keyword argument 'max_runs'"):
        scheduler.at(datetime.now(UTC), noop, max_runs=1)
