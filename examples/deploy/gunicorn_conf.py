"""gunicorn settings that run one scheduler per host, in one of the workers.

    gunicorn -c examples/deploy/gunicorn_conf.py -w 3 myapp:app

`myapp` holds a module-level `scheduler = tickloom.Scheduler()` with its jobs, and
never starts it at import. The `post_fork` hook runs in each new worker, after the
fork, so it works the same with and without `--preload`: the first worker to take
the file lock starts the scheduler, and a worker that gunicorn starts in place of a
dead one takes the lock over.
"""

from __future__ import annotations

import importlib
import os
import tempfile

from file_lock import start_in_one_process


def post_fork(server, worker) -> None:
    module_name = server.app.app_uri.partition(":")[0]
    scheduler = importlib.import_module(module_name).scheduler
    lock_path = os.path.join(tempfile.gettempdir(), f"{module_name}-scheduler.lock")
    if start_in_one_process(scheduler, lock_path):
        server.log.info("worker %s runs the scheduler", worker.pid)
