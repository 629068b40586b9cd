"""Scale the work out: tickloom is the clock in one process, and RQ workers on any
number of hosts do the work.

The clock runs under the PostgreSQL leader (pg_leader.py), so exactly one process
enqueues each firing; a firing's job then runs on whichever worker takes it first.

    def build() -> tickloom.Scheduler:
        scheduler = tickloom.Scheduler()
        scheduler.every("5m", enqueue_each_firing(queue, "reports.refresh"))
        return scheduler

    run_as_leader(DSN, LOCK_KEY, build)  # the clock process
    # and on every worker host:  rq worker --url redis://queue.internal:6379/0

RQ because it needs nothing but Redis, a task is a plain function named by its
import path, and each task runs in a forked work-horse, so a task that crashes or is
killed takes down neither the worker nor its other work. A work-horse killed
mid-task fails its job at once, and a job enqueued with `Retry` is queued again: at
least once. A whole worker host that dies leaves its job started until the job's
heartbeat expires and a worker's periodic maintenance moves it on, in the same way.
"""

from __future__ import annotations

from collections.abc import Callable

from rq import Queue, Retry


def enqueue_each_firing(
    queue: Queue, task: str | Callable[..., object], *args: object, retry: Retry | None = None
) -> Callable[[], None]:
    """A job for `every()` or `cron()` that queues `task(*args)` at each firing."""
    retry = retry or Retry(max=3)

    def fire() -> None:
        queue.enqueue(task, *args, retry=retry)

    fire.__name__ = f"enqueue {getattr(task, '__name__', task)}"
    return fire
