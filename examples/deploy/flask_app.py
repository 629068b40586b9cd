"""Flask: the app factory starts the scheduler in the process that serves requests.

    flask --app flask_app run --debug                     # development, with the reloader
    gunicorn -c gunicorn_conf.py -w 3 "flask_app:create_app(start_scheduler=False)"

Under the debug reloader the factory runs in two processes: the parent, which only
watches the files, and the child that serves and that the parent restarts on every
change, marked WERKZEUG_RUN_MAIN=true. Only the child starts the scheduler, so one
scheduler runs at a time and each reload starts it afresh with the new code. Under
gunicorn the `post_fork` hook of gunicorn_conf.py starts it in one worker instead.
"""

from __future__ import annotations

import os

import tickloom
from flask import Flask

scheduler = tickloom.Scheduler()


@scheduler.every("10m")
def refresh_cache() -> None:
    print("refreshing the cache", flush=True)


def create_app(start_scheduler: bool = True) -> Flask:
    app = Flask(__name__)

    @app.get("/jobs")
    def jobs() -> list:
        return scheduler.list_jobs()

    reloader_parent = app.debug and os.environ.get("WERKZEUG_RUN_MAIN") != "true"
    if start_scheduler and not reloader_parent:
        scheduler.start_background()
    return app
