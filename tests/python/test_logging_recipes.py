"""The README's recipes for failures, run for real: the logging hook, the logging
wrapper's attempt numbers, and Sentry (with a transport that records instead of
sending)."""

from __future__ import annotations

import json
import re

import pytest
from conftest import run_python
from test_readme import SNIPPETS


def recipe(marker: str) -> str:
    (snippet,) = [s for s in SNIPPETS if marker in s.code]
    return snippet.code


def test_hook_logs_job_failures_and_leaves_other_exceptions_to_the_previous_hook():
    code = recipe("def log_job_failures") + 'raise KeyError("from the main thread")\n'
    result = run_python(code, timeout=60)
    assert result.returncode == 1, result.stderr
    assert "ERROR job sync_orders failed: ValueError: no orders table" in result.stdout
    # The job's traceback went to the log, not to standard error...
    assert "no orders table" not in result.stderr
    # ...while the main thread's own exception was printed the usual way.
    assert "KeyError: 'from the main thread'" in result.stderr
    assert "from the main thread" not in result.stdout


WRAPPED_JOBS = """
import re
ran = []
def always_fails() -> None:
    ran.append(1)
    raise OSError("disk full")
job_id = scheduler.every("1s", logged(always_fails, max_retries=2), max_retries=2,
                         retry_backoff=0)
deadline = time.monotonic() + 30
while sum(j["error_count"] for j in scheduler.list_jobs() if j["id"] == job_id) < 2:
    assert time.monotonic() < deadline, "two firings did not fail in time"
    time.sleep(0.02)
scheduler.shutdown()
print("names", sorted(j["name"] for j in scheduler.list_jobs()))
"""


def test_wrapper_numbers_attempts_within_each_firing():
    code = recipe("def logged(").replace("scheduler.shutdown()\n", "") + WRAPPED_JOBS
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    failed = re.findall(
        r"job always_fails failed after [\d.]+ s \((attempt \d of \d)\)", result.stdout
    )
    assert failed[:6] == [f"attempt {n} of 3" for n in (1, 2, 3, 1, 2, 3)], result.stdout
    # The flaky job of the recipe: one failure, then success on the retry.
    assert "job flaky failed after" in result.stdout
    assert "job flaky started (attempt 2 of 2)" in result.stdout
    assert "job flaky finished in" in result.stdout
    # functools.wraps keeps the names that list_jobs() reports.
    assert "names ['always_fails', 'flaky']" in result.stdout


RECORDING_INIT = """
import json as _json
import sentry_sdk.transport

EVENTS = []

class RecordingTransport(sentry_sdk.transport.Transport):
    def capture_envelope(self, envelope):
        event = envelope.get_event()
        if event is not None:
            EVENTS.append(event)

sentry_sdk.init(dsn="https://key@sentry.invalid/1", transport=RecordingTransport,
                default_integrations={default})
"""

# One firing only (a one-shot due now): an interval job could fire again before
# shutdown() on a loaded machine, and send a third event.
SENTRY_JOBS = """
import time
from datetime import datetime, timezone
def always_fails() -> None:
    raise RuntimeError("export bucket is full")
scheduler.at(datetime.now(timezone.utc), {job}, max_retries=1, retry_backoff=0)
scheduler.start_background()
deadline = time.monotonic() + 30
while sum(j["error_count"] for j in scheduler.list_jobs()) < 1:
    assert time.monotonic() < deadline, "the job did not fail in time"
    time.sleep(0.02)
scheduler.shutdown()
sentry_sdk.flush()
print(_json.dumps([
    {{"tag": e.get("tags", {{}}).get("job"), "value": e["exception"]["values"][-1]["value"]}}
    for e in EVENTS
]))
"""


@pytest.mark.parametrize(
    "job, default_integrations, tag",
    [
        # Plain init: the excepthook integration reports each printed attempt.
        ("always_fails", True, None),
        # The recipe's wrapper tags the events; the same exception is not sent twice.
        ("reported(always_fails)", True, "always_fails"),
        ("reported(always_fails)", False, "always_fails"),
    ],
    ids=["excepthook-integration", "wrapper", "wrapper-only"],
)
def test_sentry_gets_one_event_per_failed_attempt(job, default_integrations, tag):
    pytest.importorskip("sentry_sdk")
    code = recipe("import sentry_sdk").replace(
        'sentry_sdk.init(dsn=os.environ.get("SENTRY_DSN"))  # no DSN: the SDK sends nothing\n',
        RECORDING_INIT.format(default=default_integrations),
    )
    assert "RecordingTransport" in code, "the recipe's init line changed"
    result = run_python(code + SENTRY_JOBS.format(job=job), timeout=60)
    assert result.returncode == 0, result.stderr
    events = json.loads(result.stdout.strip().splitlines()[-1])
    assert events == [{"tag": tag, "value": "export bucket is full"}] * 2, result.stdout
