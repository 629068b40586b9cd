"""A Django app's jobs module: one job that records each firing with its pid."""

from __future__ import annotations

import os
import time

from django_jobs import scheduler


@scheduler.every("1s")
def record_firing() -> None:
    with open(os.environ["FIRINGS"], "a") as out:
        out.write(f"{os.getpid()} {time.time():.3f}\n")
