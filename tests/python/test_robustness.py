"""Hostile arguments, reference cycles, foreign interpreters and impossible
worker counts: each either works as ordinary Python code expects or fails with
a clear error, and never hangs, leaks or crashes."""

from __future__ import annotations

import pytest
import tickloom


def noop() -> None:
    pass


SURROGATE = "\ud800"


@pytest.mark.parametrize(
    "call, function",
    [
        (lambda s, kw: tickloom.Scheduler(**kw), "Scheduler.__new__()"),
        (lambda s, kw: s.every("1s", noop, **kw), "Scheduler.every()"),
        (lambda s, kw: s.cron("* * * * *", noop, **kw), "Scheduler.cron()"),
        (lambda s, kw: s.remove_job("x", **kw), "Scheduler.remove_job()"),
        (lambda s, kw: s.every("1s")(noop, **kw), "JobDecorator.__call__()"),
    ],
    ids=["constructor", "every", "cron", "remove_job", "decorator"],
)
def test_keyword_that_utf8_cannot_hold_is_an_unexpected_keyword(scheduler, call, function):
    with pytest.raises(TypeError) as info:
        call(scheduler, {SURROGATE: 1})
    assert info.value.args == (f"{function} got an unexpected keyword argument '{SURROGATE}'",)
    assert scheduler.list_jobs() == []
