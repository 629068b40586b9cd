"""The Flask recipe's app with one more job: it records each firing with its pid."""

from __future__ import annotations

import os
import time

from flask_app import create_app, scheduler

__all__ = ["create_app"]


@scheduler.every("1s")
def record_firing() -> None:
    with open(os.environ["FIRINGS"], "a") as out:
        out.write(f"{os.getpid()} {time.time():.3f}\n")
