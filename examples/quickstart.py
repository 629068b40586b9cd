"""The quick start: one interval job, a few runs in the background, a clean stop.

Run with `python examples/quickstart.py`; it finishes by itself in about three seconds.
"""

import threading

import tickloom

scheduler = tickloom.Scheduler()  # four worker threads by default
enough = threading.Event()
runs = 0


def tick() -> None:
    global runs
    runs += 1
    print(f"tick {runs}", flush=True)
    if runs == 3:
        enough.set()


job_id = scheduler.every("1s", tick)  # first run one second from now
scheduler.start_background()  # returns at once; the loop runs on thread "tickloom"

enough.wait(timeout=30)
scheduler.shutdown()  # stops the loop and waits for a run in progress
print(scheduler.list_jobs())  # counters, timestamps and the last error of every job
