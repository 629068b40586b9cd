"""What the module publishes: classes, docstrings, signatures, the constructor."""

import sys

import pytest
import tickloom
from conftest import assert_note

# All of it runs under emulation as well (make pytest-arm64): nothing here waits on time.
pytestmark = pytest.mark.emulated

EVERY_DOC = (
    "Two calling conventions:\n"
    '- `scheduler.every("5s", hello)`: registers immediately, returns the job id (str).\n'
    '- `@scheduler.every("5s")`: returns an `EveryDecorator`, which registers\n'
    "  the job once Python applies it to the decorated function.\n"
    "\n"
    "Per-job tuning, identical in either convention:\n"
    "- `max_retries` (default 0): extra attempts on failure before a tick\n"
    "  counts as an error.\n"
    "- `retry_backoff` (default 0.5s): base delay between retries. The wait\n"
    "  doubles per attempt, is capped at 30s, and is jittered so retries\n"
    "  don't line up. Pass `0` for the old back-to-back behaviour.\n"
    "- `timeout` (default `None`): seconds after which the scheduler stops\n"
    "  waiting on an execution. It frees the job's slot and records the\n"
    "  timeout \u2014 it does **not** kill the callback, which Python gives no\n"
    "  safe way to do from another thread.\n"
    "- `max_instances` (default 1): how many runs of this job may overlap.\n"
    "  At the limit, a due tick is coalesced (skipped and counted) instead\n"
    "  of queueing up.\n"
    "\n"
    "Keyword-only controls, also taken by `cron()`:\n"
    "- `start`, `end` (`datetime`, default `None`): no firing before `start`\n"
    "  or after `end` (inclusive). Aware datetimes are instants; naive ones\n"
    "  are read in the scheduler's `tz`, else local time. With `start`, the\n"
    "  firings fall on the grid start + k * interval, also when `start` is\n"
    "  past (the first firing is then the next grid point from now).\n"
    "- `max_runs` (positive int, default `None`): the job fires at most this\n"
    "  often (coalesced firings do not count), then stays listed with\n"
    "  `next_run_at` None.\n"
    '- `jitter` (seconds or an interval such as `"30s"`, default `None`):\n'
    "  each firing is delayed by a random amount from 0 to `jitter`, which\n"
    "  must be shorter than the interval. The schedule does not drift:\n"
    "  `next_run_at` shows the delayed time, the next one is computed from\n"
    "  the undelayed one.\n"
    '- `misfire_grace` (seconds or an interval such as `"10m"`, default\n'
    "  `None`): a firing that would start more than this after its due time\n"
    "  is missed: it does not run, counts in `missed_count`, and the job\n"
    "  moves on to its next due time. Time the machine spent suspended\n"
    "  counts as lateness. `None` runs a late firing once, however late.\n"
    "  Also taken by `at()`."
)

CRON_DOC = (
    "Schedules a job from a 5-field Unix cron expression\n"
    "(`minute hour day-of-month month day-of-week`), e.g.\n"
    '`scheduler.cron("0 9 * * 1-5", fn)` for "weekdays at 9am". Same two\n'
    "calling conventions as `every()`: a direct call returns the job id,\n"
    'and `@scheduler.cron("0 * * * *")` returns a decorator. Times are\n'
    "evaluated in the system's local timezone. An invalid expression\n"
    "raises `ValueError` immediately, at registration time.\n"
    "\n"
    "`tz` (keyword-only) matches the expression against another zone's\n"
    'wall clock: an IANA name such as `"Europe/London"` or a\n'
    "`zoneinfo.ZoneInfo`. Without it a job takes the zone given to\n"
    "`Scheduler(tz=...)`, if any. An unknown zone raises `ValueError`.\n"
    "\n"
    "`start`, `end`, `max_runs` and `jitter` (keyword-only) work as in\n"
    "`every()`; naive datetimes are read in the job's zone. `jitter` must be\n"
    "shorter than the shortest gap between two fire times of the expression.\n"
    "`misfire_grace` (keyword-only) works as in `every()`."
)
AT_DOC = (
    "Registers a job that fires once, at `when` (a `datetime.datetime`):\n"
    "an aware datetime is an instant; a naive one is read in the zone `tz`\n"
    "(keyword-only), else the scheduler's `tz`, else local time. A repeated\n"
    "local time means its first occurrence; a local time the clocks skip\n"
    "raises `ValueError`. A time already past fires on the next pass. Same\n"
    "two calling conventions and per-job options as `every()`. After its\n"
    "firing the job stays listed, with `next_run_at` None, until removed, so\n"
    'its outcome can be read; `list_jobs()` shows it as "once at <Unix\n'
    'seconds>".\n'
    "`misfire_grace` (keyword-only) works as in `every()`: a one-shot\n"
    "found later than it is spent without running (`next_run_at` None)\n"
    "and counted in `missed_count`."
)
NEXT_RUN_TIMES_DOC = (
    "Up to `count` coming due times of a job, as Unix seconds text like\n"
    "`next_run_at`, without jitter, honouring `start`, `end` and\n"
    "`max_runs`: shorter when the schedule ends first. Raises `KeyError` for\n"
    "an unknown id, as `remove_job()` does; `count` goes from 0 to 100000."
)

JOB_DECORATOR_DOC = (
    "Returned by `every()`/`cron()` when called without a `callback`, i.e.\n"
    'when used as a decorator (`@scheduler.every("5s")` or\n'
    '`@scheduler.cron("0 * * * *")`). Python applies a decorator by calling it\n'
    "with the decorated function, which is exactly what `__call__` here does:\n"
    "register the job, then hand the original function back unchanged so it\n"
    "keeps working as a normal, directly-callable function."
)

OPTIONS = "callback=None, max_retries=0, retry_backoff=0.5, timeout=None, max_instances=1"
CONTROLS = "start=None, end=None, max_runs=None, jitter=None, misfire_grace=None"

METHODS = [
    ("every", f"($self, interval, {OPTIONS}, *, {CONTROLS})", EVERY_DOC),
    ("cron", f"($self, expression, {OPTIONS}, *, tz=None, {CONTROLS})", CRON_DOC),
    ("at", f"($self, when, {OPTIONS}, *, tz=None, misfire_grace=None)", AT_DOC),
    ("next_run_times", "($self, job_id, count=5)", NEXT_RUN_TIMES_DOC),
    (
        "list_jobs",
        "($self)",
        "A snapshot of every registered job's current state, as a list of\n"
        "dicts with keys: id, name, schedule, enabled, run_count, error_count,\n"
        "last_run_at, next_run_at, max_retries, last_error. Plain dicts\n"
        "(rather than a dedicated pyclass) keep this easy to\n"
        "print/inspect/serialize from Python.\n"
        "`time_zone` is the IANA name of a cron job's zone; None for local\n"
        "time and for interval jobs.\n"
        "`start_at`, `end_at` (Unix seconds text), `max_runs` and `jitter`\n"
        "(seconds) are the job's controls; None where not set.\n"
        "`missed_count` counts the firings missed for being later than\n"
        "`misfire_grace` (seconds; None where not set).",
    ),
    (
        "remove_job",
        "($self, job_id)",
        "Unregisters a job by id, so it never runs again. Raises `KeyError`\n"
        "if no job with that id exists (mirrors `dict.pop()`'s semantics on a\n"
        "missing key, which is the closest Python analogue).",
    ),
    (
        "pause_job",
        "($self, job_id)",
        "Pauses a job: none of its firings is admitted until `resume_job()`.\n"
        "Runs already in progress finish normally. While paused, the job's\n"
        "`enabled` in `list_jobs()` is False and its `next_run_at` None.\n"
        "Pausing a paused job does nothing. Raises `KeyError` for an unknown\n"
        "id, as `remove_job()` does.",
    ),
    (
        "resume_job",
        "($self, job_id)",
        "Resumes a paused job. Its next firing is the schedule's next due time\n"
        "strictly after now: firings missed while paused are not made up (an\n"
        "interval job keeps its phase). Resuming a job that is not paused does\n"
        "nothing. Raises `KeyError` for an unknown id, as `remove_job()` does.",
    ),
    (
        "run_job",
        "($self, job_id)",
        "Admits one firing of the job now, outside its schedule, which stays\n"
        "as it was (`next_run_at` unchanged). The firing goes the way of a due\n"
        "one: with `max_instances` runs in progress it is coalesced and\n"
        "counted; otherwise it runs with the job's retries and time-out and\n"
        "counts in its counters. Returns at once, without waiting for the run.\n"
        "A running loop is woken and starts it within about a millisecond;\n"
        "with no loop running, the firing waits for the first pass of the next\n"
        "`run()` or `start_background()`. A paused job runs too: an explicit\n"
        "request wins over the pause, which stays. Raises `KeyError` for an\n"
        "unknown id, as `remove_job()` does.",
    ),
    (
        "reschedule_job",
        "($self, job_id, *, every=None, cron=None, tz=None)",
        "Gives a job a new schedule: exactly one of `every` (an interval such\n"
        'as "5m") or `cron` (an expression, with `tz` as in `cron()`). The\n'
        "next firing is computed from now. The id, callable, options,\n"
        "counters and paused state stay; runs in progress are unaffected.\n"
        "Invalid input raises as registration does and leaves the job as it\n"
        "was; neither or both of `every` and `cron`, or `tz` without `cron`,\n"
        "raise `ValueError`. Raises `KeyError` for an unknown id, as\n"
        "`remove_job()` does.",
    ),
    (
        "run",
        "($self)",
        "Blocks the calling thread, executing due jobs until `shutdown()` is\n"
        "called. Releases the GIL while idle/sleeping so other Python threads\n"
        "(e.g. one calling `shutdown()`) can keep running.",
    ),
    (
        "start_background",
        "($self)",
        "Spawns the same loop used by `run()` on a dedicated OS thread and\n"
        "returns immediately, so the caller (e.g. FastAPI's event loop) never\n"
        "blocks.",
    ),
    (
        "shutdown",
        "($self)",
        "Signals a running `run()`/background loop to stop, then (if running\n"
        "in background) waits for that thread to actually finish. Safe to\n"
        "call from any thread, including from inside a job callback.",
    ),
    (
        "add_listener",
        "($self, callback, events=None)",
        "Calls `callback(event)` for each event of the scheduler's runs, with a\n"
        'read-only `tickloom.Event`. `events` names the kinds wanted ("started",\n'
        '"succeeded", "failed", "retrying", "timed_out", "coalesced");\n'
        "None means all. The events of one run arrive in order, on the worker\n"
        'that ran it, after its outcome is recorded; "coalesced" on whichever\n'
        "worker is free next, never on the dispatch loop. A listener that raises\n"
        "is reported through `sys.unraisablehook` and counted in `stats()`; the\n"
        "job's outcome stays as it was. Raises `TypeError` for a callback that\n"
        "is not callable, `ValueError` for an unknown event name.\n"
        '"missed" is a firing later than its job\'s `misfire_grace`, which did\n'
        'not run; it arrives as "coalesced" does.',
    ),
    (
        "remove_listener",
        "($self, callback)",
        "Stops calling a listener that `add_listener()` registered (the first\n"
        "one that is, or equals, `callback`). Raises `ValueError` if there is\n"
        "none, as `list.remove()` does.",
    ),
    (
        "stats",
        "($self)",
        "A health snapshot as a dict, read without waiting for the loop:\n"
        "loop_running, seconds_since_pass (None before the first pass; keeps\n"
        "growing while a loop is stuck), passes, workers, busy_workers,\n"
        "queued, jobs; the totals runs, errors, timeouts, coalesced,\n"
        "listener_errors, events_dropped; and over the last `window` runs (at\n"
        "most 1024) lateness_p50, lateness_p99, duration_p50, duration_p99\n"
        "in seconds (None before the first run).\n"
        "`missed` totals the firings not run for being later than their job's\n"
        "`misfire_grace`.",
    ),
]


def test_module_publishes_exactly_the_three_classes():
    assert tickloom.__all__ == ["JobDecorator", "Scheduler", "Event"]
    assert tickloom.__doc__ == ""
    public = {name for name in vars(tickloom) if not name.startswith("_")}
    assert public == {"JobDecorator", "Scheduler", "Event"}
    # Besides the module's own dunders, only the test suite's hooks.
    private = {n for n in vars(tickloom) if n.startswith("_") and not n.startswith("__")}
    assert private == {"_next_fire", "_zone_offset", "_hold_registry_lock", "_add_suspended_time"}
    for cls in (tickloom.Scheduler, tickloom.JobDecorator, tickloom.Event):
        assert cls.__module__ == "tickloom"
        assert cls.__qualname__ == cls.__name__


def test_class_documentation():
    assert tickloom.Scheduler.__text_signature__ == "(max_workers=..., *, tz=None, loop=None)"
    assert tickloom.Scheduler.__doc__ in ("", None)
    assert tickloom.JobDecorator.__doc__ == JOB_DECORATOR_DOC
    assert tickloom.JobDecorator.__text_signature__ is None


@pytest.mark.parametrize(("name", "signature", "doc"), METHODS, ids=[m[0] for m in METHODS])
def test_method_documentation(name, signature, doc):
    method = getattr(tickloom.Scheduler, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_methods_in_published_order():
    own = [n for n in vars(tickloom.Scheduler) if not n.startswith("__")]
    assert own == [m[0] for m in METHODS]


def test_job_decorator_cannot_be_instantiated():
    with pytest.raises(TypeError):
        tickloom.JobDecorator()


def test_objects_have_no_attributes():
    scheduler = tickloom.Scheduler()
    decorator = scheduler.every("5s")
    with pytest.raises(AttributeError):
        scheduler.max_workers  # noqa: B018
    for obj in (scheduler, decorator):
        with pytest.raises(AttributeError):
            obj.anything = 1


@pytest.mark.parametrize(
    "args, kwargs", [((), {}), ((1,), {}), ((), {"max_workers": 1}), ((True,), {}), ((10**6,), {})]
)
def test_constructor_accepts(args, kwargs):
    assert isinstance(tickloom.Scheduler(*args, **kwargs), tickloom.Scheduler)


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (
            0,
            ValueError,
            "max_workers must be at least 1; a scheduler with no workers never runs anything",
        ),
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
        (2.0, TypeError, None),
        ("4", TypeError, None),
        (None, TypeError, None),
    ],
)
def test_constructor_rejects(value, exc, message):
    with pytest.raises(exc) as info:
        tickloom.Scheduler(value)
    if message is not None:
        assert info.value.args == (message,)
        assert getattr(info.value, "__notes__", []) == []
    else:
        assert_note(info.value, "max_workers")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2), {}, "Scheduler.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        ((), {"workers": 2}, "Scheduler.__new__() got an unexpected keyword argument 'workers'"),
        (
            (1,),
            {"max_workers": 2},
            "Scheduler.__new__() got multiple values for argument 'max_workers'",
        ),
    ],
)
def test_constructor_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        tickloom.Scheduler(*args, **kwargs)
    assert info.value.args == (message,)


def test_index_protocol_is_used_for_max_workers():
    class Two:
        def __index__(self):
            return 2

    assert isinstance(tickloom.Scheduler(Two()), tickloom.Scheduler)


@pytest.mark.parametrize("name", ["list_jobs", "run", "start_background", "shutdown"])
def test_methods_without_parameters_reject_arguments(name):
    with pytest.raises(TypeError):
        getattr(tickloom.Scheduler(), name)(1)


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="None is immortal from 3.12 on")
def test_methods_returning_none_give_a_reference_to_it():
    scheduler = tickloom.Scheduler()
    before = sys.getrefcount(None)
    for _ in range(1000):
        scheduler.remove_job(scheduler.every("5s", print))
        scheduler.shutdown()
    scheduler.start_background()
    scheduler.shutdown()
    # 2000 calls return None; a missing reference each would show as -2000.
    # Other threads of the test runner move the count by a few dozen.
    assert abs(sys.getrefcount(None) - before) < 500
