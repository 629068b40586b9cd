"""Many threads using one scheduler at once while loops run: no deadlock, no crash."""

from conftest import run_python

STRESS = r"""
import random, sys, threading, time, tickloom

scheduler = tickloom.Scheduler(max_workers=3)
errors = []
stop = threading.Event()
snapshots = [0]

def check(jobs):
    for j in jobs:
        if j["running"] > j["max_instances"] or j["error_count"] < j["timeout_count"]:
            errors.append(dict(j))
    snapshots[0] += 1

def job_body():
    # Jobs use the scheduler too, from worker threads.
    check(scheduler.list_jobs())
    if random.random() < 0.3:
        raise RuntimeError("planned failure")
    time.sleep(random.random() * 0.01)

def churn(seed):
    rng = random.Random(seed)
    mine = []
    while not stop.is_set():
        action = rng.random()
        try:
            if action < 0.35:
                mine.append(scheduler.every("1s", job_body, max_retries=rng.randrange(3),
                                            retry_backoff=0, timeout=rng.choice([None, 0.005, 1]),
                                            max_instances=rng.randrange(1, 3)))
            elif action < 0.45:
                mine.append(scheduler.cron("* * * * *", job_body))
            elif action < 0.7 and mine:
                scheduler.remove_job(mine.pop(rng.randrange(len(mine))))
            else:
                check(scheduler.list_jobs())
        except Exception as exc:  # any exception here is a fault
            errors.append(repr(exc))

# Suppress the printed tracebacks of the planned failures.
sys.excepthook = lambda *a: None
threading.excepthook = lambda *a: None
import io
sys.stderr = io.StringIO()

scheduler.start_background()
loops = [threading.Thread(target=scheduler.run, daemon=True) for _ in range(2)]
for t in loops:
    t.start()
threads = [threading.Thread(target=churn, args=(i,)) for i in range(6)]
for t in threads:
    t.start()
time.sleep(3)
# shutdown() from a second scheduler's thread while the first churns on.
other = tickloom.Scheduler(max_workers=2)
other.every("1s", lambda: other.list_jobs())
other.start_background()
time.sleep(1.5)
stop.set()
for t in threads:
    t.join()
other.shutdown()
scheduler.shutdown()
for t in loops:
    t.join(30)
    assert not t.is_alive(), "a foreground loop did not end"
check(scheduler.list_jobs())
ran = sum(j["run_count"] + j["error_count"] for j in scheduler.list_jobs())
print("snapshots", snapshots[0], "ran", ran, "errors", errors[:3])
assert not errors, errors[:3]
assert all(j["running"] == 0 for j in scheduler.list_jobs())
"""


def test_concurrent_use_under_a_watchdog():
    # The child's timeout is the watchdog: a deadlock fails the test instead of hanging it.
    result = run_python(STRESS, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "errors []" in result.stdout
