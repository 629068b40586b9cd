"""Django: the jobs run in a process of their own, `python manage.py runscheduler`.

Add "django_jobs" to INSTALLED_APPS and register jobs on `django_jobs.scheduler` in a
module `jobs.py` of any installed app; the command imports every such module. The
web processes (runserver and its autoreloader, gunicorn or uvicorn workers) never
start the scheduler, so their number and their reloads do not matter: run the
command once, as a service of its own.
"""

from __future__ import annotations

import tickloom

scheduler = tickloom.Scheduler()
