# Type information for the tickloom extension module, shipped as a stub-only
# package (tickloom-stubs) because an extension module cannot carry inline
# annotations. Keep it in step with the classes' text signatures.

from collections.abc import Callable
from typing import TypedDict, TypeVar, final, overload

__all__ = ["JobDecorator", "Scheduler"]

_Job = TypeVar("_Job", bound=Callable[[], object])

# One entry of Scheduler.list_jobs(). Exists for type checkers only: import it
# under `if TYPE_CHECKING:`. Timestamps are whole Unix seconds as decimal text.
class JobInfo(TypedDict):
    id: str
    name: str
    schedule: str
    enabled: bool
    run_count: int
    error_count: int
    last_run_at: str | None
    next_run_at: str | None
    max_retries: int
    last_error: str | None
    retry_backoff: float
    timeout: float | None
    max_instances: int
    running: int
    coalesced_count: int
    timeout_count: int

@final
class JobDecorator:
    """Registers one job per application and returns the function unchanged."""

    def __call__(self, callback: _Job) -> _Job: ...

@final
class Scheduler:
    def __init__(self, max_workers: int = 4) -> None: ...
    @overload
    def every(
        self,
        interval: str,
        callback: None = None,
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
    ) -> JobDecorator: ...
    @overload
    def every(
        self,
        interval: str,
        callback: Callable[[], object],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
    ) -> str: ...
    @overload
    def cron(
        self,
        expression: str,
        callback: None = None,
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
    ) -> JobDecorator: ...
    @overload
    def cron(
        self,
        expression: str,
        callback: Callable[[], object],
        max_retries: int = 0,
        retry_backoff: float = 0.5,
        timeout: float | None = None,
        max_instances: int = 1,
    ) -> str: ...
    def list_jobs(self) -> list[JobInfo]: ...
    def remove_job(self, job_id: str) -> None: ...
    def run(self) -> None: ...
    def start_background(self) -> None: ...
    def shutdown(self) -> None: ...
