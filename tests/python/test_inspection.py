"""list_jobs() and remove_job()."""

import gc
import sys
import time

import pytest
import tickloom
from conftest import job, noop, run_python, wait_for

KEYS = [
    "id",
    "name",
    "schedule",
    "enabled",
    "run_count",
    "error_count",
    "last_run_at",
    "next_run_at",
    "max_retries",
    "last_error",
    "retry_backoff",
    "timeout",
    "max_instances",
    "running",
    "coalesced_count",
    "timeout_count",
    # Appended after the first sixteen, which keep their order.
    "time_zone",
    # The scheduling controls, after time_zone.
    "start_at",
    "end_at",
    "max_runs",
    "jitter",
    # Late firings, after the controls.
    "missed_count",
    "misfire_grace",
]


@pytest.mark.emulated
def test_empty_scheduler_lists_nothing(scheduler):
    assert scheduler.list_jobs() == []


@pytest.mark.emulated
def test_fresh_job_snapshot(scheduler):
    before = int(time.time())
    job_id = scheduler.every("5s", noop)
    after = int(time.time())
    (j,) = scheduler.list_jobs()
    assert list(j) == KEYS
    assert j == {
        "id": job_id,
        "name": "noop",
        "schedule": "every 5s",
        "enabled": True,
        "run_count": 0,
        "error_count": 0,
        "last_run_at": None,
        "next_run_at": j["next_run_at"],
        "max_retries": 0,
        "last_error": None,
        "retry_backoff": 0.5,
        "timeout": None,
        "max_instances": 1,
        "running": 0,
        "coalesced_count": 0,
        "timeout_count": 0,
        "time_zone": None,
        "start_at": None,
        "end_at": None,
        "max_runs": None,
        "jitter": None,
        "missed_count": 0,
        "misfire_grace": None,
    }
    assert before + 5 <= int(j["next_run_at"]) <= after + 5
    assert type(j["enabled"]) is bool and type(j["retry_backoff"]) is float


@pytest.mark.emulated
@pytest.mark.parametrize(
    "method, text, shown",
    [
        ("every", "1m", "every 60s"),
        ("every", "2h", "every 7200s"),
        ("every", " +007s\n", "every 7s"),
        ("cron", " 0  9 * * 1-5 ", "cron 0  9 * * 1-5"),
        ("cron", "0\t*\t*\t*\t*", "cron 0\t*\t*\t*\t*"),
    ],
)
def test_schedule_text(scheduler, method, text, shown):
    assert job(scheduler, getattr(scheduler, method)(text, noop))["schedule"] == shown


@pytest.mark.emulated
def test_list_is_sorted_by_id_and_belongs_to_the_caller(scheduler):
    ids = [scheduler.every("5s", noop) for _ in range(20)]
    listed = scheduler.list_jobs()
    assert [j["id"] for j in listed] == sorted(ids)
    listed[0]["name"] = "changed"
    listed.clear()
    assert [j["id"] for j in scheduler.list_jobs()] == sorted(ids)
    assert {j["name"] for j in scheduler.list_jobs()} == {"noop"}


@pytest.mark.emulated
def test_each_listed_job_shows_its_own_values_among_many_that_share_them(scheduler):
    # In id order, jobs that share a value and jobs that differ interleave at
    # random; every dict must carry its own job's values all the same.
    def named(name):
        def fn():
            pass

        fn.__name__ = name
        return fn

    expected = {}
    for i in range(60):
        options = {"retry_backoff": 0.5 + i % 3, "timeout": None if i % 4 else 1.0 + i % 2}
        text = f"{1 + i % 5}s"
        job_id = scheduler.every(text, named(f"job{i % 2}"), **options)
        expected[job_id] = {
            "name": f"job{i % 2}",
            "schedule": f"every {1 + i % 5}s",
            **options,
        }
    listed = scheduler.list_jobs()
    assert len(listed) == len(expected)
    for j in listed:
        assert {key: j[key] for key in expected[j["id"]]} == expected[j["id"]]


@pytest.mark.emulated
def test_remove_job(scheduler):
    keep = scheduler.every("5s", noop)
    gone = scheduler.every("5s", noop)
    assert scheduler.remove_job(gone) is None
    assert [j["id"] for j in scheduler.list_jobs()] == [keep]
    with pytest.raises(KeyError) as info:
        scheduler.remove_job(gone)
    assert info.value.args == (f"no job registered with id '{gone}'",)
    assert scheduler.remove_job(job_id=keep) is None


@pytest.mark.emulated
@pytest.mark.parametrize(
    "make_id", [lambda i: "", lambda i: "a'b", lambda i: i.upper(), lambda i: f" {i} "]
)
def test_remove_job_compares_ids_exactly(scheduler, make_id):
    job_id = scheduler.every("5s", noop)
    wrong = make_id(job_id)
    with pytest.raises(KeyError) as info:
        scheduler.remove_job(wrong)
    assert info.value.args == (f"no job registered with id '{wrong}'",)
    assert len(scheduler.list_jobs()) == 1


@pytest.mark.emulated
@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (
            (),
            {},
            TypeError,
            "Scheduler.remove_job() missing 1 required positional argument: 'job_id'",
        ),
        (
            ("a", "b"),
            {},
            TypeError,
            "Scheduler.remove_job() takes 1 positional arguments but 2 were given",
        ),
        (
            (),
            {"id": "a"},
            TypeError,
            "Scheduler.remove_job() got an unexpected keyword argument 'id'",
        ),
        ((5,), {}, TypeError, "'int' object is not an instance of 'str'"),
    ],
)
def test_remove_job_argument_errors(scheduler, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        scheduler.remove_job(*args, **kwargs)
    assert info.value.args == (message,)


@pytest.mark.emulated
def test_finaliser_that_lists_jobs_during_removal_does_not_deadlock(scheduler):
    seen = []

    class Callable:
        def __call__(self):
            pass

        def __del__(self):
            seen.append(len(scheduler.list_jobs()))
            scheduler.every("5s", noop)

    job_id = scheduler.every("5s", Callable())
    gc.collect()
    scheduler.remove_job(job_id)
    assert seen == [0]
    assert len(scheduler.list_jobs()) == 1


@pytest.mark.emulated
def test_registering_and_removing_returns_every_reference(scheduler):
    def callback():
        pass

    before = sys.getrefcount(callback)
    ids = [scheduler.every("5s", callback) for _ in range(1000)]
    ids += [scheduler.cron("*/5 * * * *", callback) for _ in range(1000)]
    decorator = scheduler.every("1h")
    ids += [None for _ in range(100) if decorator(callback) is callback]
    assert sys.getrefcount(callback) == before + 2100
    for job_id in [j["id"] for j in scheduler.list_jobs()]:
        scheduler.remove_job(job_id)
    assert sys.getrefcount(callback) == before


@pytest.mark.emulated
def test_dropping_a_scheduler_releases_its_callables():
    def callback():
        pass

    before = sys.getrefcount(callback)
    s = tickloom.Scheduler()
    for _ in range(100):
        s.every("5s", callback)
    del s
    gc.collect()
    assert sys.getrefcount(callback) == before


@pytest.mark.emulated
@pytest.mark.parametrize("zone", ["America/New_York", "Asia/Kathmandu", "UTC"])
def test_cron_next_run_at_is_computed_in_the_local_zone(zone):
    result = run_python(
        """
        import time, tickloom
        s = tickloom.Scheduler()
        s.cron("30 2 * * *", lambda: None)
        s.cron("0 0 31 2 *", lambda: None)
        jobs = {j["schedule"]: j for j in s.list_jobs()}
        nxt = int(jobs["cron 30 2 * * *"]["next_run_at"])
        print(time.strftime("%H:%M:%S", time.localtime(nxt)), 0 < nxt - time.time() <= 86400 + 3600)
        print(jobs["cron 0 0 31 2 *"]["next_run_at"])
        """,
        env={"TZ": zone},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["02:30:00 True", "None"]


@pytest.mark.parametrize("seconds", [1, 3])
def test_next_run_at_after_a_run_is_the_due_instants_own_second(scheduler, seconds):
    # Registered half-way through a wall-clock second, so that every due
    # instant lies well inside one: adding the whole seconds to go to the
    # whole seconds of now would list the second before it.
    wait_for(lambda: 0.4 <= time.time() % 1 <= 0.6, timeout=5, interval=0.005)
    seen = []

    def tick():
        now = time.time()
        (entry,) = scheduler.list_jobs()
        seen.append((now, int(entry["next_run_at"])))
        if len(seen) == 2:
            scheduler.shutdown()

    scheduler.every(f"{seconds}s", tick)
    scheduler.start_background()
    wait_for(lambda: len(seen) >= 2, timeout=30)
    for called_at, next_run_at in seen:
        # The claim moved the schedule on just before the call; the due
        # instant lies within the call's latency before `called_at`.
        assert int(called_at - 0.2 + seconds) <= next_run_at <= int(called_at + seconds)
