"""tickloom as the clock, two RQ workers doing the work on a real Redis."""

from __future__ import annotations

import os
import signal
import sys
import time

import redis
from conftest import HERE, venv_bin, wait_for
from rq import Queue, Retry
from rq.registry import StartedJobRegistry


def start_workers(spawn, redis_url, names=("w1", "w2")):
    return [
        spawn(
            [venv_bin("rq"), "worker", "--url", redis_url, "--name", name, "tickloom"],
            name,
            REDIS_URL=redis_url,
            WORKER=name,
        )
        for name in names
    ]


def test_each_firing_runs_exactly_once_on_one_of_two_workers(postgres, redis_url, spawn):
    r = redis.Redis.from_url(redis_url, decode_responses=True)
    r.flushdb()
    workers = start_workers(spawn, redis_url)
    clock = spawn(
        [sys.executable, str(HERE / "apps" / "rq_clock_host.py")],
        "clock",
        DSN=postgres,
        REDIS_URL=redis_url,
    )
    wait_for(lambda: r.llen("executed") >= 8, 60, "eight firings executed")
    assert clock.stop(signal.SIGTERM) == 0, clock.output()

    queue = Queue("tickloom", connection=redis.Redis.from_url(redis_url))
    started = StartedJobRegistry(queue=queue)
    wait_for(lambda: queue.count == 0 and started.count == 0, 30, "the queue drained")
    executed = [entry.split() for entry in r.lrange("executed", 0, -1)]
    keys = sorted((key for key, _ in executed), key=lambda key: int(key.split("-")[1]))
    assert keys == [f"firing-{n}" for n in range(1, len(keys) + 1)]  # none lost, none twice
    assert {worker for _, worker in executed} == {"w1", "w2"}
    for worker in workers:
        assert "Traceback" not in worker.output(), worker.output()


def test_a_task_whose_work_horse_is_killed_is_retried(redis_url, spawn, figure):
    r = redis.Redis.from_url(redis_url, decode_responses=True)
    r.flushdb()
    start_workers(spawn, redis_url)
    queue = Queue("tickloom", connection=redis.Redis.from_url(redis_url))
    job = queue.enqueue("rq_tasks.slow_on_first_attempt", "k", retry=Retry(max=1))

    (first,) = wait_for(lambda: r.lrange("started", 0, -1), 30, "the task started")
    _, pid, attempt = first.split()
    assert attempt == "1"
    killed_at = time.monotonic()
    os.kill(int(pid), signal.SIGKILL)
    wait_for(lambda: r.lrange("finished", 0, -1) == ["k"], 60, "the retry finished")
    figure(
        "RQ: work-horse SIGKILLed mid-task,"
        f" retry finished {time.monotonic() - killed_at:.2f}s later"
    )
    assert r.get("attempts:k") == "2"
    wait_for(lambda: job.get_status(refresh=True) == "finished", 10, "the job finished")
