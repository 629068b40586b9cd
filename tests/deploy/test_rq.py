"""tickloom as the clock, two RQ workers doing the work on a real Redis; a clock that
cannot reach the queue hands over to one that can."""

from __future__ import annotations

import os
import re
import signal
import sys
import time

import redis
from conftest import HERE, venv_bin, wait_for
from lossy_proxy import lossy_proxy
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


def executed(r: redis.Redis) -> list[tuple[str, float, str, str]]:
    """(job id, fire time, clock host, worker) of each task run, in the order they ran.

    The clock's job id names the firing: its second field is the fire time in ms."""
    found = []
    for entry in r.lrange("executed", 0, -1):
        job_id, clock, worker = entry.split()
        found.append((job_id, int(job_id.split("-")[1]) / 1000, clock, worker))
    return found


def lines(process, word: str) -> list[tuple[str, float]]:
    return [
        (h, float(t)) for h, t in re.findall(rf"^{word} (\w+) ([\d.]+)$", process.output(), re.M)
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
    runs = executed(r)
    ids = [job_id for job_id, *_ in runs]
    assert len(set(ids)) == len(ids), ids  # none twice
    fire_times = sorted(at for _, at, _, _ in runs)
    gaps = [b - a for a, b in zip(fire_times, fire_times[1:], strict=False)]
    assert max(gaps) < 1.5, gaps  # none lost: one every second
    assert {worker for *_, worker in runs} == {"w1", "w2"}
    for worker in workers:
        assert "Traceback" not in worker.output(), worker.output()


def test_a_clock_cut_off_from_its_queue_steps_down_for_one_that_reaches_it(
    postgres, redis_url, spawn, figure
):
    r = redis.Redis.from_url(redis_url, decode_responses=True)
    r.flushdb()
    start_workers(spawn, redis_url)
    clock = [sys.executable, str(HERE / "apps" / "rq_clock_host.py")]
    redis_port = int(redis_url.rsplit(":", 1)[1].split("/")[0])
    with lossy_proxy(redis_port) as proxy:
        a = spawn(
            [*clock, "a"],
            "a",
            DSN=postgres,
            REDIS_URL=redis_url,
            CLOCK_REDIS_URL=f"redis://127.0.0.1:{proxy.port}/0",
        )
        wait_for(lambda: lines(a, "leader"), 30, "clock a leads")
        b = spawn([*clock, "b"], "b", DSN=postgres, REDIS_URL=redis_url)
        wait_for(lambda: lines(b, "standby"), 30, "clock b waits")
        wait_for(lambda: r.llen("executed") >= 3, 30, "three firings from a")

        proxy.cut()  # the queue is out of a's reach, and of a's alone
        cut_at = time.time()
        ((_, led_at),) = wait_for(lambda: lines(b, "leader"), 60, "clock b leads")
        wait_for(lambda: sum(c == "b" for _, _, c, _ in executed(r)) >= 5, 30, "five from b")

    runs = executed(r)
    ids = [job_id for job_id, *_ in runs]
    assert len(set(ids)) == len(ids), ids
    # a reported each firing it could not queue, then gave the lock up before b took it.
    assert "FiringNotQueued" in a.output(), a.output()
    ((_, stepped_down_at),) = lines(a, "stepped-down")
    assert cut_at < stepped_down_at < led_at
    # Nothing of a's was queued after the cut, and b's firings follow one a second.
    last_a = max(at for _, at, c, _ in runs if c == "a")
    b_times = sorted(at for _, at, c, _ in runs if c == "b")
    assert last_a < cut_at + 0.5
    assert max(y - x for x, y in zip(b_times, b_times[1:], strict=False)) < 1.5
    lost = round(b_times[0] - last_a) - 1
    figure(
        f"RQ clock, queue cut off from the leader: it stepped down {stepped_down_at - cut_at:.2f}s"
        f" after the cut, a standby led {led_at - cut_at:.2f}s after the cut; {lost} firings lost,"
        " none twice"
    )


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
