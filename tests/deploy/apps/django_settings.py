"""The smallest Django project that runs the scheduler command."""

SECRET_KEY = "tests only"
INSTALLED_APPS = ["django_jobs", "firing_jobs"]
USE_TZ = True
