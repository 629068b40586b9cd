# Type information for the tickloom extension module, shipped as a stub-only
# package (tickloom-stubs) because an extension module cannot carry inline
# annotations. Keep it in step with the classes' text signatures. The
# docstrings are what editors show on hover and completion.

from asyncio import AbstractEventLoop
from collections.abc import Callable, Coroutine, Iterable
from datetime import datetime
from typing import Any, Literal, Protocol, TypedDict, TypeVar, final, overload

from typing_extensions import deprecated

__all__ = ["JobDecorator", "Scheduler", "Event"]

_Job = TypeVar("_Job", bound=Callable[[], object])
_AsyncJob = TypeVar("_AsyncJob", bound=Callable[[], Coroutine[Any, Any, Any]])

# The overloads marked deprecated catch `async def` jobs (their message must be a
# literal for type checkers to read it). They apply whether or not the scheduler
# was given `loop=`: a stub cannot tell the two apart short of making Scheduler
# generic, which would change every existing annotation of it. With `loop=`,
# silence the warning at the registration (`# pyright: ignore[reportDeprecated]`).

class _NamedZone(Protocol):
    """Anything whose `key` is an IANA zone name, such as `zoneinfo.ZoneInfo`."""

    @property
    def key(self) -> str: ...

class JobInfo(TypedDict):
    """One entry of `Scheduler.list_jobs()`; exists for type checkers only.

    Import it under `if TYPE_CHECKING:`. Timestamps are whole Unix seconds as
    decimal text.
    """

    id: str
    name: str
    schedule: str
    enabled: bool
    run_count: int
    error_count: int
    last_run_at: str | None
    next_run_at: str | None
    max_retries: int
    last_error: str | None
    retry_backoff: float
    timeout: float | None
    max_instances: int
    running: int
    coalesced_count: int
    timeout_count: int
    time_zone: str | None
    start_at: str | None
    end_at: str | None
    max_runs: int | None
    jitter: float | None
    missed_count: int
    misfire_grace: float | None

EventName = Literal[
    "started", "succeeded", "failed", "retrying", "timed_out", "coalesced", "missed"
]

class SchedulerStats(TypedDict):
    """What `Scheduler.stats()` returns; exists for type checkers only.

    Import it under `if TYPE_CHECKING:`. Times are seconds (floats); the
    percentiles cover the last `window` runs, at most 1024, and are None
    before the first run.
    """

    loop_running: bool
    seconds_since_pass: float | None
    passes: int
    workers: int
    busy_workers: int
    queued: int
    jobs: int
    runs: int
    errors: int
    timeouts: int
    coalesced: int
    listener_errors: int
    events_dropped: int
    window: int
    lateness_p50: float | None
    lateness_p99: float | None
    duration_p50: float | None
    duration_p99: float | None
    missed: int

@final
class Event:
    """One event of a job's run, as a listener of `Scheduler.add_listener()` receives it.

    Read-only; made by the scheduler only. `scheduled_at` and `started_at` are
    Unix seconds; `lateness` and `duration` are seconds.
    """

    @property
    def event(self) -> EventName:
        """What happened."""
    @property
    def job_id(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def attempt(self) -> int:
        """The attempt the event is about, from 1; 0 for "coalesced" and "missed"."""
    @property
    def scheduled_at(self) -> float:
        """When the firing was due."""
    @property
    def started_at(self) -> float | None:
        """When the attempt started; None for "coalesced" and "missed"."""
    @property
    def lateness(self) -> float | None:
        """From `scheduled_at` to the start of the run's first attempt; None for "coalesced".

        For "missed", how late the firing was when the miss was delivered, time
        the machine slept included.
        """
    @property
    def duration(self) -> float | None:
        """How long the attempt ran; None for "started", "coalesced" and "missed"."""
    @property
    def error(self) -> BaseException | None:
        """The exception the attempt raised, for "failed" and "retrying"."""

@final
class JobDecorator:
    """What `every()` and `cron()` return when called without a callback.

    Applying it to a function registers one job with the schedule and options
    it was made with, and returns the function unchanged. It can be applied to
    several functions: one job each.
    """

    @overload
    @deprecated(
        "an async def function cannot be a job: each run only creates a coroutine, recorded as a "
        "TypeError; register a plain function that hands it to your event loop with "
        "asyncio.run_coroutine_threadsafe()"
    )
    def __call__(self, callback: _AsyncJob) -> _AsyncJob: ...
    @overload
    def __call__(self, callback: _Job) -> _Job: ...

@final
class Scheduler:
    """An in-process job scheduler with its own jobs and worker threads.

    Register jobs with `every()` or `cron()`, then run the dispatch loop with
    `run()` (on the calling thread) or `start_background()` (on the thread
    "tickloom"). `shutdown()` stops it from any thread.
    """

    def __init__(
        self,
        max_workers: int = 4,
        *,
        tz: str | _NamedZone | None = None,
        loop: AbstractEventLoop | None = None,
    ) -> None:
        """Creates a scheduler whose loop runs jobs on `max_workers` threads (at least 1).

        Nothing starts until `run()` or `start_background()`.

        `tz` is the zone of its cron jobs that name none: an IANA name such as
        `"Europe/London"` or a `zoneinfo.ZoneInfo`; None for local time. Raises
        `ValueError` for an unknown zone.

        `loop` is an asyncio event loop for `async def` jobs: a job whose call
        returns a coroutine runs as a task on that loop (submitted with
        `asyncio.run_coroutine_threadsafe()`), holding no worker while it
        awaits; `timeout` cancels the task, retries wait on the loop, and
        `shutdown()` cancels the runs still there. Without it such a job fails
        each run with `TypeError`, as it always has. Raises `TypeError` when
        `loop` is not an event loop.
        """

    @overload
    def every(
        self,
        interval: str,
        callback: None = None,
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        start: datetime | None = None,
        end: datetime | None = None,
        max_runs: int | None = None,
        jitter: float | str | None = None,
        misfire_grace: float | str | None = None,
    ) -> JobDecorator:
        """Runs a job every `interval`: `"10s"`, `"5m"` or `"1h"`.

        With a callback, registers it now and returns the job id; without one,
        returns a decorator that registers the function it is applied to. The
        first run comes one interval after registration; missed ticks are
        skipped, never replayed.

        - `max_retries`: extra attempts after a failed attempt (default 0).
        - `retry_backoff`: base wait in seconds before a retry; doubles per
          retry, capped at 30 s, jittered (default 0.5; 0 retries at once).
        - `timeout`: seconds after which the scheduler stops waiting on a run
          and records a time-out; the callable is not killed (default None).
        - `max_instances`: how many runs may overlap; further firings are
          skipped and counted as coalesced (default 1).

        Raises `ValueError` for a malformed interval or option.

        Keyword-only controls (also on `cron()`): `start` and `end` (datetimes;
        naive ones in the scheduler's `tz`, else local time) bound the firings,
        the end included; with `start` the firings fall on the grid
        start + k * interval, kept across restarts. `max_runs` caps the firings
        admitted, after which `next_run_at` is None. `jitter` (seconds, or an
        interval text) delays each firing by a random amount up to it; it must be
        shorter than the interval, and the schedule does not drift.

        `misfire_grace` (seconds, or an interval text; also on `cron()` and
        `at()`): a firing that would start more than this after its due time is
        missed, not run; it counts in `missed_count` and the job moves on to
        its next due time. Time the machine spent suspended counts as
        lateness. None (the default) runs a late firing once, however late.
        """
    @overload
    @deprecated(
        "an async def function cannot be a job: each run only creates a coroutine, recorded as a "
        "TypeError; register a plain function that hands it to your event loop with "
        "asyncio.run_coroutine_threadsafe()"
    )
    def every(
        self,
        interval: str,
        callback: Callable[[], Coroutine[Any, Any, Any]],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        start: datetime | None = None,
        end: datetime | None = None,
        max_runs: int | None = None,
        jitter: float | str | None = None,
        misfire_grace: float | str | None = None,
    ) -> str: ...
    @overload
    def every(
        self,
        interval: str,
        callback: Callable[[], object],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        start: datetime | None = None,
        end: datetime | None = None,
        max_runs: int | None = None,
        jitter: float | str | None = None,
        misfire_grace: float | str | None = None,
    ) -> str:
        """Runs `callback` every `interval` (`"10s"`, `"5m"`, `"1h"`); returns the job id.

        The first run comes one interval after registration; missed ticks are
        skipped, never replayed. Options as for the decorator form: `max_retries`,
        `retry_backoff`, `timeout`, `max_instances`. Raises `ValueError` for a
        malformed interval or option.
        """
    @overload
    def cron(
        self,
        expression: str,
        callback: None = None,
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        tz: str | _NamedZone | None = None,
        start: datetime | None = None,
        end: datetime | None = None,
        max_runs: int | None = None,
        jitter: float | str | None = None,
        misfire_grace: float | str | None = None,
    ) -> JobDecorator:
        """Runs a job at the local times a five-field cron expression matches.

        `"minute hour day-of-month month day-of-week"`, numbers only, e.g.
        `"0 9 * * 1-5"` for 09:00 on weekdays. With a callback, registers it
        now and returns the job id; without one, returns a decorator. Options
        as for `every()`. Raises `ValueError` for a malformed expression (names,
        `L`, `W`, `#`, `?`, `@daily` and a seconds field are not accepted).

        `tz` (keyword-only) reads the times in that zone instead: an IANA name
        or a `zoneinfo.ZoneInfo`; by default the scheduler's `tz`, else local
        time. Raises `ValueError` for an unknown zone.
        """
    @overload
    @deprecated(
        "an async def function cannot be a job: each run only creates a coroutine, recorded as a "
        "TypeError; register a plain function that hands it to your event loop with "
        "asyncio.run_coroutine_threadsafe()"
    )
    def cron(
        self,
        expression: str,
        callback: Callable[[], Coroutine[Any, Any, Any]],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        tz: str | _NamedZone | None = None,
        start: datetime | None = None,
        end: datetime | None = None,
        max_runs: int | None = None,
        jitter: float | str | None = None,
        misfire_grace: float | str | None = None,
    ) -> str: ...
    @overload
    def cron(
        self,
        expression: str,
        callback: Callable[[], object],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        tz: str | _NamedZone | None = None,
        start: datetime | None = None,
        end: datetime | None = None,
        max_runs: int | None = None,
        jitter: float | str | None = None,
        misfire_grace: float | str | None = None,
    ) -> str:
        """Runs `callback` at the local times a cron expression matches; returns the job id.

        Five numeric fields, `"minute hour day-of-month month day-of-week"`,
        e.g. `"0 9 * * 1-5"`. Options as for `every()`. Raises `ValueError` for
        a malformed expression.

        `tz` (keyword-only) reads the times in that zone instead: an IANA name
        or a `zoneinfo.ZoneInfo`; by default the scheduler's `tz`, else local
        time. Raises `ValueError` for an unknown zone.
        """
    @overload
    def at(
        self,
        when: datetime,
        callback: None = None,
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        tz: str | _NamedZone | None = None,
        misfire_grace: float | str | None = None,
    ) -> JobDecorator:
        """Runs a job once, at `when`.

        An aware datetime is an instant; a naive one is read in `tz`, else the
        scheduler's `tz`, else local time (a repeated local time means its first
        occurrence; a skipped one raises `ValueError`). A time already past fires
        on the next pass. With a callback, registers it now and returns the job
        id; without one, returns a decorator. Options as for `every()`. After
        its firing the job stays listed, `next_run_at` None, until removed.
        With `misfire_grace`, a firing later than that is spent without running
        and counted in `missed_count`.
        """
    @overload
    @deprecated(
        "an async def function cannot be a job: each run only creates a coroutine, recorded as a "
        "TypeError; register a plain function that hands it to your event loop with "
        "asyncio.run_coroutine_threadsafe()"
    )
    def at(
        self,
        when: datetime,
        callback: Callable[[], Coroutine[Any, Any, Any]],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        tz: str | _NamedZone | None = None,
        misfire_grace: float | str | None = None,
    ) -> str: ...
    @overload
    def at(
        self,
        when: datetime,
        callback: Callable[[], object],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
        *,
        tz: str | _NamedZone | None = None,
        misfire_grace: float | str | None = None,
    ) -> str:
        """Runs `callback` once, at `when` (a datetime); returns the job id.

        Naive datetimes are read in `tz`, else the scheduler's `tz`, else local
        time. A time already past fires on the next pass; afterwards the job stays
        listed with `next_run_at` None until removed.
        """
    def next_run_times(self, job_id: str, count: int = 5) -> list[str]:
        """Up to `count` coming due times of a job, as Unix seconds text.

        Without jitter; honours `start`, `end` and `max_runs`, so the list is
        shorter when the schedule ends first. Raises `KeyError` for an id that
        names no job.
        """
    def list_jobs(self) -> list[JobInfo]:
        """A snapshot of every job, sorted by id: one new dict per job.

        Counters (`run_count`, `error_count`, `coalesced_count`,
        `timeout_count`, `running`), timestamps (`last_run_at`, `next_run_at`,
        Unix seconds as text), `last_error` and the job's options.
        `time_zone` is a cron job's zone name, None for local time.
        `start_at`, `end_at`, `max_runs` and `jitter` are the job's controls.
        `missed_count` counts firings later than `misfire_grace` (seconds).
        """
    def remove_job(self, job_id: str) -> None:
        """Unregisters a job so it never fires again; a run in progress finishes.

        Raises `KeyError` for an id that names no job.
        """
    def pause_job(self, job_id: str) -> None:
        """Pauses a job: none of its firings is admitted until `resume_job()`.

        Runs in progress finish normally. While paused, `list_jobs()` shows the
        job with `enabled` False and `next_run_at` None. Pausing twice is pausing
        once. Raises `KeyError` for an id that names no job.
        """
    def resume_job(self, job_id: str) -> None:
        """Resumes a paused job at the schedule's next due time strictly after now.

        Firings missed while paused are not made up; an interval job keeps its
        phase. Resuming a job that is not paused does nothing. Raises `KeyError`
        for an id that names no job.
        """
    def run_job(self, job_id: str) -> None:
        """Admits one firing of the job now, outside its schedule; returns at once.

        The firing goes the way of a due one: coalesced and counted when
        `max_instances` runs are in progress, else run with the job's retries and
        time-out. `next_run_at` stays. A running loop starts it within about a
        millisecond; with no loop running, it waits for the next loop's first pass.
        A paused job runs too, and stays paused. Raises `KeyError` for an id that
        names no job.
        """
    def reschedule_job(
        self,
        job_id: str,
        *,
        every: str | None = None,
        cron: str | None = None,
        tz: str | _NamedZone | None = None,
    ) -> None:
        """Gives a job a new schedule: exactly one of `every` and `cron` (`tz` with `cron`).

        The next firing is computed from now; the id, callable, options, counters
        and paused state stay, and runs in progress go on. Invalid input raises as
        registration does (`ValueError`, `TypeError`) and leaves the job as it was;
        neither or both of `every` and `cron`, or `tz` without `cron`, raise
        `ValueError`. Raises `KeyError` for an id that names no job.
        """
    def run(self) -> None:
        """Runs the dispatch loop on the calling thread until `shutdown()`.

        The interpreter lock is released meanwhile; Ctrl-C does not interrupt it.
        """
    def start_background(self) -> None:
        """Runs the dispatch loop on the thread "tickloom" and returns at once.

        Raises `RuntimeError` if this scheduler's loop already runs in the background.
        """
    def shutdown(self) -> None:
        """Stops every loop of this scheduler and waits for a background loop and its runs.

        Safe from any thread, including from inside a job. A shut-down scheduler
        stays shut down.
        """
    def add_listener(
        self, callback: Callable[[Event], object], events: Iterable[EventName] | None = None
    ) -> None:
        """Calls `callback(event)` for each event of this scheduler's runs.

        `events` names the kinds wanted; None means all. The events of one run
        arrive in order, on the worker that ran it, after its outcome is
        recorded; "coalesced" on whichever worker is free next, never on the
        dispatch loop. A coroutine job on the scheduler's event loop has its
        later events on the loop's thread. A listener that raises is reported through
        `sys.unraisablehook` and counted (`stats()["listener_errors"]`); the
        job's outcome stays as it was. Keep listeners short: they run on the
        workers. Raises `TypeError` for a callback that is not callable and
        `ValueError` for an unknown event name.
        """
    def remove_listener(self, callback: Callable[[Event], object]) -> None:
        """Stops calling a listener (the first that is, or equals, `callback`).

        Raises `ValueError` if there is none, as `list.remove()` does.
        """
    def stats(self) -> SchedulerStats:
        """A health snapshot, read without any lock: see `SchedulerStats`.

        `seconds_since_pass` keeps growing while a loop is stuck; a running
        loop completes a pass at least every 200 ms.
        """
