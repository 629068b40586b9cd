"""Scale the work out: tickloom is the clock in one process, and RQ workers on any
number of hosts do the work.

The clock runs under the PostgreSQL leader (pg_leader.py), so exactly one process
enqueues each firing; a firing's job then runs on whichever worker takes it first.

    queue = Queue(connection=redis.Redis.from_url(URL, socket_timeout=2,
                                                  socket_connect_timeout=2))

    def build(lease: Lease) -> tickloom.Scheduler:
        scheduler = tickloom.Scheduler()
        scheduler.every("5m", enqueue_each_firing(lease, queue, "reports.refresh", period=300))
        return scheduler

    run_as_leader(DSN, LOCK_KEY, build)  # the clock process
    # and on every worker host:  rq worker --url redis://queue.internal:6379/0

Each firing gets one job id, and RQ queues a job id only once (`unique=True`), so an
enqueue whose reply was lost can be sent again without queueing the firing twice. An
enqueue that fails is sent again until shortly before the next firing; a firing
still not queued then is lost, and the job raises `FiringNotQueued`, which the
scheduler prints and records as the run's error. After `step_down_after` such
firings in a row the clock gives up its leadership, so that a standby that can reach
the queue takes over. What a queue outage loses, then: from a queue cut off from the
leader alone, the firings until the leader steps down and a standby leads (in the
tests, with a job every second: four); from a queue down for everyone, every firing
until it is back, each one reported, while the leadership passes from host to host.

RQ because it needs nothing but Redis, a task is a plain function named by its
import path, and each task runs in a forked work-horse, so a task that crashes or is
killed takes down neither the worker nor its other work. A work-horse killed
mid-task fails its job at once, and a job enqueued with `Retry` is queued again: at
least once. A whole worker host that dies leaves its job started until the job's
heartbeat expires and a worker's periodic maintenance moves it on, in the same way.
"""

from __future__ import annotations

import re
import secrets
import time
from collections.abc import Callable

import redis
from pg_leader import Lease
from rq import Queue, Retry
from rq.exceptions import DuplicateJobError


class FiringNotQueued(Exception):
    """A firing the queue did not take before the next firing was due."""


def enqueue_each_firing(
    lease: Lease,
    queue: Queue,
    task: str | Callable[..., object],
    *args: object,
    period: float,
    retry: Retry | None = None,
    step_down_after: int = 3,
) -> Callable[[], None]:
    """A job for `every()` or `cron()` that queues `task(*args)` at each firing.

    `period` is the shortest time between two firings of the job: a firing's enqueue
    is retried for that long, less one attempt. The queue's Redis client must have a
    socket time-out, which bounds each attempt.
    """
    pool_options = queue.connection.connection_pool.connection_kwargs
    attempt = (pool_options.get("socket_timeout") or 0) + (
        pool_options.get("socket_connect_timeout") or 0
    )
    if not pool_options.get("socket_timeout"):
        raise ValueError("the queue's Redis client needs a socket_timeout, to bound each enqueue")
    retry = retry or Retry(max=3)
    name = getattr(task, "__name__", task)
    slug = re.sub(r"[^A-Za-z0-9_-]", "_", str(name))
    failed_in_a_row = 0

    def fire() -> None:
        nonlocal failed_in_a_row
        # RQ accepts letters, digits, '_' and '-' in a job id.
        job_id = f"{slug}-{int(time.time() * 1000)}-{secrets.token_hex(3)}"
        give_up = time.monotonic() + max(period - attempt, 0.0)
        wait = 0.25
        while True:
            try:
                queue.enqueue_call(task, args, job_id=job_id, unique=True, retry=retry)
                break
            except DuplicateJobError:
                break  # an earlier attempt got in, and its reply was lost
            except (redis.ConnectionError, redis.TimeoutError) as error:
                if time.monotonic() + wait > give_up or lease.ending.wait(wait):
                    failed_in_a_row += 1
                    if failed_in_a_row >= step_down_after:
                        lease.step_down()
                    raise FiringNotQueued(
                        f"{job_id} not queued ({error}); {failed_in_a_row} firing(s) in a row"
                    ) from error
            wait = min(wait * 2, 2.0)
        failed_in_a_row = 0

    fire.__name__ = f"enqueue {name}"
    return fire
