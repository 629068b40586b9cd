"""One host's claims of one firing: `python claim_once.py JOB FIRE_TIME DEADLINE`.

Makes the recipe's claims in PostgreSQL (DSN) and Redis (REDIS_URL), prints its token
and `ready`, waits for the file GO to exist, then claims (JOB, FIRE_TIME) in both
stores at once, with DEADLINE seconds to get an answer. Prints each attempt's fate
and each store's result: won, lost, or FiringLost."""

from __future__ import annotations

import os
import sys
import threading
import time

from claim import OWNER, FiringLost, Unanswered, claim_firing, postgres_claim, redis_claim

job, fire_time, deadline = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
claims = {
    "postgres": postgres_claim(os.environ["DSN"]),
    "redis": redis_claim(os.environ["REDIS_URL"]),
}
print(f"token {OWNER}", flush=True)
print("ready", flush=True)
while not os.path.exists(os.environ["GO"]):
    time.sleep(0.02)
give_up = time.time() + deadline


def run(store: str) -> None:
    def attempt(job_name: str, at: int) -> bool:
        try:
            return claims[store](job_name, at)
        except Unanswered:
            print(f"{store} unanswered", flush=True)
            raise

    try:
        won = claim_firing(attempt, job, fire_time, give_up)
        print(f"{store} {'won' if won else 'lost'}", flush=True)
    except FiringLost:
        print(f"{store} FiringLost", flush=True)


threads = [threading.Thread(target=run, args=(store,)) for store in claims]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("done", flush=True)
