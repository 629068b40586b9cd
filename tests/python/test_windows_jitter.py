"""The controls every() and cron() take: start/end windows (with the anchor
grid of an interval job), max_runs, jitter; and next_run_times()."""

from __future__ import annotations

import time
from datetime import datetime, timezone

import pytest
import tickloom
from conftest import job, noop, wait_for

UTC = timezone.utc
NEW_KEYS = ["start_at", "end_at", "max_runs", "jitter"]


def at(secs: float) -> datetime:
    return datetime.fromtimestamp(secs, UTC)


def texts(*secs: int) -> list[str]:
    return [str(s) for s in secs]


T = 1_956_528_000  # 2032-01-01T00:00:00Z: far enough ahead to stay in the future


@pytest.mark.emulated
@pytest.mark.parametrize(
    "method, schedule, kwargs, expected",
    [
        ("every", "10s", {"start": at(T)}, texts(T, T + 10, T + 20, T + 30, T + 40)),
        ("every", "10s", {"start": at(T), "end": at(T + 20)}, texts(T, T + 10, T + 20)),
        ("every", "10s", {"start": at(T), "end": at(T + 19.5)}, texts(T, T + 10)),
        ("every", "10s", {"start": at(T), "max_runs": 2}, texts(T, T + 10)),
        ("every", "10s", {"start": at(T), "end": at(T)}, texts(T)),
        ("every", "1h", {"start": at(T + 0.5)}, texts(T, T + 3600, T + 7200, T + 10800, T + 14400)),
        (
            "cron",
            "0 */6 * * *",
            {"start": at(T), "tz": "UTC"},
            texts(*(T + h * 3600 for h in range(0, 30, 6))),
        ),
        (
            "cron",
            "0 */6 * * *",
            {"start": at(T + 1), "tz": "UTC", "max_runs": 2},
            texts(T + 6 * 3600, T + 12 * 3600),
        ),
        (
            "cron",
            "0 */6 * * *",
            {"start": at(T), "end": at(T + 13 * 3600), "tz": "UTC"},
            texts(T, T + 6 * 3600, T + 12 * 3600),
        ),
        # Naive bounds are read in the job's zone: 09:00 in New York is 14:00Z in January.
        (
            "cron",
            "0 9 * * *",
            {
                "start": datetime(2032, 1, 1),
                "end": datetime(2032, 1, 3, 9),
                "tz": "America/New_York",
            },
            texts(T + 14 * 3600, T + 38 * 3600, T + 62 * 3600),
        ),
        ("every", "10s", {"end": at(time.time() - 60)}, []),
    ],
)
def test_next_run_times_honour_windows_and_run_limits(
    scheduler, method, schedule, kwargs, expected
):
    job_id = getattr(scheduler, method)(schedule, noop, **kwargs)
    assert scheduler.next_run_times(job_id, 5) == expected
    listed = job(scheduler, job_id)
    assert listed["next_run_at"] == (expected[0] if expected else None)


def test_naive_bounds_of_an_interval_job_are_read_in_the_schedulers_zone():
    scheduler = tickloom.Scheduler(tz="Asia/Kathmandu")
    job_id = scheduler.every("1h", noop, start=datetime(2032, 1, 1, 5, 45))
    assert job(scheduler, job_id)["start_at"] == str(T)


def test_anchor_grid_with_start_in_the_past(scheduler):
    # An anchor 95 s (and some) ago on a 10 s grid: the next point is 5 s ahead,
    # not the anchor itself nor a whole interval from now.
    start = int(time.time()) - 95
    job_id = scheduler.every("10s", noop, start=at(start))
    times = [int(t) for t in scheduler.next_run_times(job_id, 3)]
    assert times[0] > time.time() - 1
    assert all((t - start) % 10 == 0 for t in times)
    assert times == [times[0], times[0] + 10, times[0] + 20]
    weekly = scheduler.every("168h", noop, start=at(start - 3 * 7 * 86_400 - 3600))
    assert scheduler.next_run_times(weekly, 1) == [str(start + 7 * 86_400 - 3600)]


@pytest.mark.emulated
def test_max_runs_ends_the_job(running):
    runs = []
    job_id = running.every("1s", lambda: runs.append(1), start=at(time.time()), max_runs=2)
    done = wait_for(lambda: job(running, job_id)["run_count"] == 2 and job(running, job_id))
    assert done["next_run_at"] is None and done["max_runs"] == 2
    assert running.next_run_times(job_id) == []
    assert len(runs) == 2


def test_the_end_closes_the_window(running):
    job_id = running.every("1s", noop, end=at(time.time() + 1.5))
    # The last firing clears next_run_at as it is handed to a worker; its run
    # counts only when it ends.
    done = wait_for(
        lambda: (j := job(running, job_id))["next_run_at"] is None and j["run_count"] >= 1 and j
    )
    assert done["run_count"] == 1 and running.next_run_times(job_id) == []


def test_listing_appends_the_controls_after_the_existing_keys(scheduler):
    plain = job(scheduler, scheduler.every("5s", noop))
    keys = list(plain)
    zone = keys.index("time_zone")
    assert keys[zone : zone + 5] == ["time_zone", *NEW_KEYS]
    assert [plain[k] for k in NEW_KEYS] == [None, None, None, None]
    controlled = job(
        scheduler,
        scheduler.cron(
            "0 9 * * *", noop, start=at(T), end=at(T + 86_400), max_runs=3, jitter="90s"
        ),
    )
    assert [controlled[k] for k in NEW_KEYS] == [str(T), str(T + 86_400), 3, 90.0]
    assert type(controlled["jitter"]) is float


GAP = "jitter must be shorter than the shortest gap between the cron expression's fire times"
BAD_JITTER = (
    "jitter must be a non-negative number of seconds, an interval such as '30s', "
    "or None for no jitter"
)


@pytest.mark.parametrize(
    "method, schedule, jitter, message",
    [
        ("every", "10s", 10, "jitter must be shorter than the interval, 10s; got 10s"),
        ("every", "1m", "2m", "jitter must be shorter than the interval, 60s; got 120s"),
        ("cron", "*/5 * * * *", 300, f"{GAP}, 300s; got 300s"),
        ("cron", "0,45 9 * * *", "1h", f"{GAP}, 2700s; got 3600s"),
        ("every", "10s", -1, BAD_JITTER),
        ("every", "10s", float("nan"), BAD_JITTER),
        ("every", "10s", "5 seconds", BAD_JITTER),
    ],
)
def test_jitter_bounds(scheduler, method, schedule, jitter, message):
    with pytest.raises(ValueError) as raised:
        getattr(scheduler, method)(schedule, noop, jitter=jitter)
    assert str(raised.value) == message
    assert scheduler.list_jobs() == []


@pytest.mark.parametrize(
    "method, schedule, jitter",
    [
        ("every", "10s", 9.999),
        ("every", "1m", "59s"),
        ("cron", "0,45 9 * * *", "44m"),
        ("cron", "0 0 31 2 *", 10**6),
    ],
)
def test_jitter_just_inside_its_bound_is_accepted(scheduler, method, schedule, jitter):
    getattr(scheduler, method)(schedule, noop, jitter=jitter)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (
            {"max_runs": 0},
            ValueError,
            "max_runs must be a positive number of firings, or None for no limit",
        ),
        (
            {"max_runs": -3},
            ValueError,
            "max_runs must be a positive number of firings, or None for no limit",
        ),
        ({"max_runs": 1.5}, TypeError, None),
        (
            {"start": at(T + 1), "end": at(T)},
            ValueError,
            f"start must not be after end: start is {T + 1} and end {T} (Unix seconds)",
        ),
        (
            {"start": "2032-01-01"},
            TypeError,
            "'str' object is not an instance of 'datetime.datetime'",
        ),
        ({"end": T}, TypeError, "'int' object is not an instance of 'datetime.datetime'"),
        ({"jitter": [1]}, TypeError, None),
    ],
)
@pytest.mark.parametrize("method, schedule", [("every", "10s"), ("cron", "* * * * *")])
def test_control_argument_errors(scheduler, method, schedule, kwargs, exc, message):
    with pytest.raises(exc) as raised:
        getattr(scheduler, method)(schedule, noop, **kwargs)
    if message:
        assert str(raised.value) == message
    assert scheduler.list_jobs() == []


def test_controls_are_keyword_only(scheduler):
    with pytest.raises(TypeError):
        scheduler.every("10s", noop, 0, 0.5, None, 1, at(T))


def test_decorator_gives_each_job_its_own_run_count(running):
    decorate = running.every("1s", start=at(time.time()), max_runs=1)
    first, second = [], []
    decorate(lambda: first.append(1))
    decorate(lambda: second.append(1))
    wait_for(lambda: all(j["run_count"] == 1 for j in running.list_jobs()))
    assert [j["next_run_at"] for j in running.list_jobs()] == [None, None]


def test_jittered_firings_come_within_the_jitter_and_never_early(running):
    """Each firing lands between its nominal time and the jitter after it, the
    draws differ, and the schedule itself does not drift."""
    start = int(time.time()) + 1
    fired: dict[str, list[float]] = {}
    ids = []
    for i in range(20):
        key = str(i)
        fired[key] = []
        ids.append(
            running.every(
                "2s", lambda k=key: fired[k].append(time.time()), start=at(start), jitter=1.5
            )
        )
    wait_for(
        lambda: all(len(v) >= 2 for v in fired.values()), timeout=20, what="two firings of each job"
    )
    offsets = []
    for times in fired.values():
        for k, t in enumerate(times[:2]):
            nominal = start + 2 * k
            assert t >= nominal - 0.01
            offsets.append(t - nominal)
    assert max(offsets) - min(offsets) > 0.2  # drawn afresh, not one shared delay
    for job_id in ids:
        upcoming = [int(t) for t in running.next_run_times(job_id, 3)]
        assert all((t - start) % 2 == 0 for t in upcoming)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (("nope",), {}, KeyError, "no job registered with id 'nope'"),
        ((), {"count": -1}, ValueError, "count must be a number of due times from 0 to 100000"),
        (
            (),
            {"count": 100_001},
            ValueError,
            "count must be a number of due times from 0 to 100000",
        ),
        ((), {"count": 2**64}, ValueError, "count must be a number of due times from 0 to 100000"),
        ((), {"count": 1.0}, TypeError, "'float' object is not an instance of 'int'"),
        ((), {"count": "3"}, TypeError, "'str' object is not an instance of 'int'"),
    ],
)
def test_next_run_times_argument_errors(scheduler, args, kwargs, exc, message):
    job_id = scheduler.every("10s", noop)
    with pytest.raises(exc) as raised:
        scheduler.next_run_times(*(args or (job_id,)), **kwargs)
    assert raised.value.args[0] == message


def test_next_run_times_unknown_id_matches_remove_job(scheduler):
    with pytest.raises(KeyError) as preview:
        scheduler.next_run_times("gone")
    with pytest.raises(KeyError) as remove:
        scheduler.remove_job("gone")
    assert preview.value.args == remove.value.args


@pytest.mark.parametrize("count", [0, 1, 5, 12])
def test_next_run_times_count(scheduler, count):
    job_id = scheduler.every("10s", noop, start=at(T))
    assert scheduler.next_run_times(job_id, count=count) == texts(
        *(T + 10 * k for k in range(count))
    )
    assert len(scheduler.next_run_times(job_id)) == 5
