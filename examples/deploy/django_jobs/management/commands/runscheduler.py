from __future__ import annotations

import signal
import threading

from django.core.management.base import BaseCommand
from django.utils.module_loading import autodiscover_modules

from django_jobs import scheduler


class Command(BaseCommand):
    help = "Runs the jobs registered in the installed apps' jobs modules until stopped."

    def handle(self, *args: object, **options: object) -> None:
        autodiscover_modules("jobs")
        stop = threading.Event()
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, lambda *_: stop.set())
        scheduler.start_background()
        self.stdout.write(f"running {len(scheduler.list_jobs())} jobs")
        self.stdout.flush()
        stop.wait()  # signal handlers run during the wait
        scheduler.shutdown()  # waits for runs in progress
        self.stdout.write("stopped")
