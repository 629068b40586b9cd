"""gunicorn settings that start the scheduler in the master, before it forks the workers."""

from __future__ import annotations

import importlib


def when_ready(server) -> None:
    importlib.import_module(server.app.app_uri.partition(":")[0]).scheduler.start_background()
