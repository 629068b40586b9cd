"""The health-check recipe with one more route, for the test alone: /wedge holds the
scheduler's registry lock for a while (a test hook), so its loop makes no pass."""

from __future__ import annotations

import threading

import tickloom
from healthz import app, scheduler

__all__ = ["app"]


@app.post("/wedge")
def wedge(seconds: float) -> dict[str, float]:
    threading.Thread(
        target=tickloom._hold_registry_lock, args=(scheduler, seconds), daemon=True
    ).start()
    return {"wedged_for": seconds}
