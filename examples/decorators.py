"""Both calling conventions, the per-job options, inspection and removal.

Run with `python examples/decorators.py`; it finishes by itself in a few seconds.
"""

import threading
import time

import tickloom

scheduler = tickloom.Scheduler(max_workers=2)
attempts = 0
recovered = threading.Event()
report_done = threading.Event()


# Decorator form: the options are checked here, and the function stays a plain function.
@scheduler.every("1s", max_retries=2, retry_backoff=0.1)
def flaky_fetch() -> None:
    """Fails on its first attempt; the retry 0.05 to 0.1 s later succeeds."""
    global attempts
    attempts += 1
    if attempts == 1:
        raise ConnectionError("upstream not ready")
    recovered.set()


@scheduler.cron("0 9 * * 1-5", timeout=60)
def weekday_report() -> None:
    print("good morning", flush=True)


def slow() -> None:
    time.sleep(1.5)  # outlives its 1 s interval, so the next firing is coalesced
    report_done.set()


# Direct form: registers at once and returns the job id.
slow_id = scheduler.every("1s", slow, max_instances=1, timeout=5)

scheduler.start_background()
if not (recovered.wait(timeout=30) and report_done.wait(timeout=30)):
    raise SystemExit("the jobs did not run within 30 seconds")
scheduler.shutdown()  # waits for runs in progress; the table can still be read and changed

for job in scheduler.list_jobs():
    print(
        f"{job['name']:<15} {job['schedule']:<22} runs={job['run_count']} "
        f"errors={job['error_count']} coalesced={job['coalesced_count']} "
        f"next_run_at={job['next_run_at']}"
    )

scheduler.remove_job(slow_id)  # it never fires again
print("jobs left:", sorted(job["name"] for job in scheduler.list_jobs()))
weekday_report()  # still an ordinary function
