"""Tasks the RQ workers run. Each records what it did in Redis (REDIS_URL)."""

from __future__ import annotations

import os
import time

import redis
from rq import get_current_job


def _redis() -> redis.Redis:
    return redis.Redis.from_url(os.environ["REDIS_URL"])


def record(clock: str) -> None:
    """Takes a while, so that both workers have work. Records the job's id, which names
    its firing, and the clock host that queued it."""
    time.sleep(0.7)
    _redis().rpush("executed", f"{get_current_job().id} {clock} {os.environ['WORKER']}")


def slow_on_first_attempt(key: str) -> None:
    """Announces its process, then hangs on the first attempt only."""
    r = _redis()
    attempt = r.incr(f"attempts:{key}")
    r.rpush("started", f"{key} {os.getpid()} {attempt}")
    if attempt == 1:
        time.sleep(120)
    r.rpush("finished", key)
