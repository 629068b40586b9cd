"""Polling with a deadline, shared by the suites of tests/python and tests/deploy.

Each suite runs from its own folder in a virtual environment of its own, so this
folder is no package: each conftest puts it on sys.path and imports from it.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import TypeVar

T = TypeVar("T")


def wait_for(
    predicate: Callable[[], T],
    timeout: float = 10.0,
    what: str = "condition",
    interval: float = 0.01,
) -> T:
    """Polls `predicate` until it returns a truthy value and returns that value;
    fails, naming `what` it waited for, after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout}s")
        time.sleep(interval)
