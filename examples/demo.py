"""A few seconds of tickloom: two interval jobs, one of which fails and is retried.

Run with `make demo`.
"""

import sys
import threading
import time

import tickloom

scheduler = tickloom.Scheduler(max_workers=2)
ticks = []
attempts = []
done = threading.Event()


@scheduler.every("1s")
def heartbeat():
    ticks.append(time.monotonic())
    print(f"heartbeat #{len(ticks)}", flush=True)
    if len(ticks) >= 3:
        done.set()


def flaky():
    """Fails on every other attempt; the retry succeeds."""
    attempts.append(time.monotonic())
    if len(attempts) % 2 == 1:
        raise ConnectionError(f"upstream not ready (attempt {len(attempts)})")
    print(f"flaky succeeded on attempt {len(attempts)}", flush=True)


scheduler.every("1s", flaky, max_retries=2, retry_backoff=0.2)
scheduler.cron("0 9 * * 1-5", lambda: print("good morning"))

print("starting the background loop; failed attempts print their traceback below", flush=True)
scheduler.start_background()
if not done.wait(timeout=10):
    sys.exit("the heartbeat did not fire three times within 10 seconds")

jobs = scheduler.list_jobs()
scheduler.shutdown()

columns = ["name", "schedule", "run_count", "error_count", "running", "next_run_at", "last_error"]
rows = [[str(j[c]) for c in columns] for j in jobs]
widths = [max(len(c), *(len(r[i]) for r in rows)) for i, c in enumerate(columns)]
print()
print("  ".join(c.ljust(w) for c, w in zip(columns, widths, strict=True)))
print("  ".join("-" * w for w in widths))
for row in rows:
    print("  ".join(v.ljust(w) for v, w in zip(row, widths, strict=True)))
print()
print("shut down cleanly")
