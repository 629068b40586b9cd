"""One host, N worker processes: the worker that locks a file first runs the scheduler.

Every worker of uvicorn `--workers N` or gunicorn `-w N` calls `start_in_one_process()`
in its start-up, after the fork (a FastAPI lifespan, a gunicorn `post_fork` hook). The
first one to take the lock keeps it, with its file descriptor open, for its whole life;
the others go on serving requests without a scheduler. The lock goes away with the
process that held it, however that process ends, and the worker the server starts in
its place takes it: fail-over depends on the server restarting dead workers, which
gunicorn and uvicorn both do.
"""

from __future__ import annotations

import fcntl
from typing import IO

import tickloom

_held: list[IO[bytes]] = []  # the lock lives as long as its open file


def start_in_one_process(scheduler: tickloom.Scheduler, lock_path: str) -> bool:
    """Starts `scheduler` if no other process holds `lock_path`; True if it did."""
    lock_file = open(lock_path, "wb")
    try:
        fcntl.flock(lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        lock_file.close()  # another worker runs the scheduler
        return False
    _held.append(lock_file)
    scheduler.start_background()
    return True
