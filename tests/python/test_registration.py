"""every(), cron() and JobDecorator: binding, conversions, validation, names."""

import functools
import inspect
import re

import pytest
import tickloom
from conftest import assert_note, job, noop

# All of it runs under emulation as well (make pytest-arm64): nothing here waits on time.
pytestmark = pytest.mark.emulated

ID_PATTERN = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
INTERVAL_MESSAGE = "invalid interval '{}': expected formats like '10s', '5m' or '1h'"
CRON_MESSAGE = (
    "invalid cron expression '{}': expected 5 fields like '0 * * * *' "
    "(minute hour day-of-month month day-of-week)"
)
BACKOFF_MESSAGE = "retry_backoff must be a non-negative number of seconds (0 disables the wait)"
TIMEOUT_MESSAGE = "timeout must be a positive number of seconds, or None for no timeout"
INSTANCES_MESSAGE = (
    "max_instances must be at least 1; a job that can never run is a typo, not a config"
)
OUT_OF_RANGE = "out of range integral type conversion attempted"


def test_direct_call_returns_a_uuid4_and_registers(scheduler):
    job_id = scheduler.every("5s", noop)
    assert isinstance(job_id, str) and ID_PATTERN.fullmatch(job_id)
    assert [j["id"] for j in scheduler.list_jobs()] == [job_id]
    other = scheduler.cron("0 * * * *", noop)
    assert ID_PATTERN.fullmatch(other) and other != job_id


@pytest.mark.parametrize("method, text", [("every", "5s"), ("cron", "0 * * * *")])
def test_without_callback_returns_decorator_and_registers_nothing(scheduler, method, text):
    for decorator in (getattr(scheduler, method)(text), getattr(scheduler, method)(text, None)):
        assert type(decorator) is tickloom.JobDecorator
    assert scheduler.list_jobs() == []


def test_all_positional_call(scheduler):
    job_id = scheduler.every("5s", noop, 3, 1, 10, 2)
    j = job(scheduler, job_id)
    assert (j["max_retries"], j["retry_backoff"], j["timeout"], j["max_instances"]) == (
        3,
        1.0,
        10.0,
        2,
    )


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Scheduler.every() missing 1 required positional argument: 'interval'"),
        (
            ("5s", noop, 0, 0.5, None, 1, 7),
            {},
            "Scheduler.every() takes from 1 to 6 positional arguments but 7 were given",
        ),
        (
            ("5s",),
            {"interval": "5s"},
            "Scheduler.every() got multiple values for argument 'interval'",
        ),
        (
            ("5s", noop),
            {"retries": 1},
            "Scheduler.every() got an unexpected keyword argument 'retries'",
        ),
        # Keywords are examined in the order passed; the first bad one wins.
        (
            ("5s",),
            {"bogus": 1, "interval": "x"},
            "Scheduler.every() got an unexpected keyword argument 'bogus'",
        ),
        # Too many positionals is reported before any keyword.
        (
            ("5s", noop, 0, 0.5, None, 1, 7),
            {"bogus": 1},
            "Scheduler.every() takes from 1 to 6 positional arguments but 7 were given",
        ),
        (
            (),
            {"callback": noop},
            "Scheduler.every() missing 1 required positional argument: 'interval'",
        ),
    ],
)
def test_every_binding_errors(scheduler, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        scheduler.every(*args, **kwargs)
    assert info.value.args == (message,)
    assert getattr(info.value, "__notes__", []) == []


def test_cron_binding_uses_its_own_names(scheduler):
    with pytest.raises(
        TypeError,
        match=r"^Scheduler\.cron\(\) missing 1 required positional argument: 'expression'$",
    ):
        scheduler.cron()


@pytest.mark.parametrize(
    "kwargs, exc, message, note",
    [
        ({"interval": None}, TypeError, "'None' is not an instance of 'str'", "interval"),
        ({"interval": 5}, TypeError, "'int' object is not an instance of 'str'", "interval"),
        ({"interval": "\ud800s"}, UnicodeEncodeError, None, "interval"),
        ({"max_retries": -1}, OverflowError, None, "max_retries"),
        ({"max_retries": 2**32}, OverflowError, OUT_OF_RANGE, "max_retries"),
        ({"max_retries": 2**64}, OverflowError, None, "max_retries"),
        ({"max_retries": 1.5}, TypeError, None, "max_retries"),
        ({"retry_backoff": "1"}, TypeError, None, "retry_backoff"),
        ({"retry_backoff": None}, TypeError, None, "retry_backoff"),
        ({"retry_backoff": 10**400}, OverflowError, None, "retry_backoff"),
        ({"timeout": "1"}, TypeError, None, "timeout"),
        ({"max_instances": -1}, OverflowError, None, "max_instances"),
        ({"max_instances": 2**32}, OverflowError, OUT_OF_RANGE, "max_instances"),
        ({"max_instances": None}, TypeError, None, "max_instances"),
    ],
)
def test_conversion_errors_carry_the_parameter_note(scheduler, kwargs, exc, message, note):
    kwargs = {"interval": "5s", "callback": noop, **kwargs}
    with pytest.raises(exc) as info:
        scheduler.every(**kwargs)
    if message is not None:
        assert info.value.args == (message,)
    assert_note(info.value, note)
    assert scheduler.list_jobs() == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"retry_backoff": float("nan")}, BACKOFF_MESSAGE),
        ({"retry_backoff": float("inf")}, BACKOFF_MESSAGE),
        ({"retry_backoff": -1}, BACKOFF_MESSAGE),
        ({"retry_backoff": 2.0**64}, BACKOFF_MESSAGE),
        ({"timeout": 0}, TIMEOUT_MESSAGE),
        ({"timeout": -0.0}, TIMEOUT_MESSAGE),
        ({"timeout": -1}, TIMEOUT_MESSAGE),
        ({"timeout": float("inf")}, TIMEOUT_MESSAGE),
        ({"timeout": float("nan")}, TIMEOUT_MESSAGE),
        ({"timeout": 2.0**64}, TIMEOUT_MESSAGE),
        ({"max_instances": 0}, INSTANCES_MESSAGE),
    ],
)
def test_validation_errors(scheduler, kwargs, message):
    with pytest.raises(ValueError) as info:
        scheduler.every("5s", noop, **kwargs)
    assert info.value.args == (message,)
    assert getattr(info.value, "__notes__", []) == []
    assert scheduler.list_jobs() == []


@pytest.mark.parametrize(
    "call, exc, message",
    [
        # The schedule text is checked before the options...
        (
            lambda s: s.every("5x", noop, retry_backoff=-1),
            ValueError,
            INTERVAL_MESSAGE.format("5x"),
        ),
        # ...but after every conversion.
        (lambda s: s.every("5x", noop, retry_backoff="a"), TypeError, None),
        (
            lambda s: s.every("5s", noop, retry_backoff=-1, timeout=0, max_instances=0),
            ValueError,
            BACKOFF_MESSAGE,
        ),
        (lambda s: s.every("5s", noop, timeout=0, max_instances=0), ValueError, TIMEOUT_MESSAGE),
        (
            lambda s: s.every(5, noop, max_retries=-1),
            TypeError,
            "'int' object is not an instance of 'str'",
        ),
        (lambda s: s.every("5s", noop, max_retries="x", max_instances=-1), TypeError, None),
        (lambda s: s.cron("61 * * * *"), ValueError, CRON_MESSAGE.format("61 * * * *")),
    ],
)
def test_first_failure_in_order_wins(scheduler, call, exc, message):
    with pytest.raises(exc) as info:
        call(scheduler)
    if message is not None:
        assert info.value.args == (message,)
    assert scheduler.list_jobs() == []


@pytest.mark.parametrize(
    "text",
    [" 1x ", "1x", "10 s", "0s", "", "18446744073709551616s", "307445734561825861m"],
)
def test_invalid_interval_keeps_the_callers_text(scheduler, text):
    with pytest.raises(ValueError) as info:
        scheduler.every(text, noop)
    assert info.value.args == (INTERVAL_MESSAGE.format(text),)


@pytest.mark.parametrize("text", ["18446744073709551615s", "5124095576030431h"])
def test_interval_whose_first_due_time_cannot_be_held_is_rejected(scheduler, text):
    # Both parse, but "now + interval" does not fit the monotonic clock.
    with pytest.raises(ValueError) as info:
        scheduler.every(text, noop)
    assert info.value.args == (INTERVAL_MESSAGE.format(text),)
    with pytest.raises(ValueError):
        scheduler.every(text)
    assert scheduler.list_jobs() == []


@pytest.mark.parametrize("text", ["0 9 * *", "0 0 * * * *", "JAN * * * *", "*/0 * * * *"])
def test_invalid_cron_keeps_the_callers_text(scheduler, text):
    with pytest.raises(ValueError) as info:
        scheduler.cron(text, noop)
    assert info.value.args == (CRON_MESSAGE.format(text),)


@pytest.mark.parametrize(
    "kwargs, shown",
    [
        ({}, {"max_retries": 0, "retry_backoff": 0.5, "timeout": None, "max_instances": 1}),
        ({"retry_backoff": 0.1}, {"retry_backoff": 0.1}),
        ({"retry_backoff": True}, {"retry_backoff": 1.0}),
        ({"retry_backoff": -0.0}, {"retry_backoff": 0.0}),
        ({"retry_backoff": 0}, {"retry_backoff": 0.0}),
        ({"timeout": 1e-10}, {"timeout": 0.0}),
        ({"timeout": 0.001}, {"timeout": 0.001}),
        ({"timeout": 2.5}, {"timeout": 2.5}),
        ({"max_retries": 4294967295}, {"max_retries": 4294967295}),
        ({"max_instances": 4294967295}, {"max_instances": 4294967295}),
    ],
)
def test_stored_options(scheduler, kwargs, shown):
    j = job(scheduler, scheduler.every("5s", noop, **kwargs))
    assert {k: j[k] for k in shown} == shown
    for key in shown:
        assert type(j[key]) is type(shown[key])


class Named:
    def __init__(self, name):
        self.__name__ = name

    def __call__(self):
        pass


class Bound:
    def method(self):
        pass


class RaisingName:
    @property
    def __name__(self):
        raise RuntimeError("no name")

    def __call__(self):
        pass


NAME_CASES = [
    pytest.param(lambda: noop, "noop", id="function"),
    pytest.param(lambda: lambda: None, "<lambda>", id="lambda"),
    pytest.param(lambda: Bound().method, "method", id="bound-method"),
    pytest.param(lambda: functools.partial(noop), "job", id="partial-has-no-name"),
    pytest.param(lambda: Named(5), "job", id="name-not-a-str"),
    pytest.param(lambda: Named(""), "", id="empty-name"),
    pytest.param(lambda: Named("  spaced  "), "  spaced  ", id="spaces-kept"),
    pytest.param(lambda: Named("caf\u00e9"), "caf\u00e9", id="non-ascii"),
    pytest.param(lambda: Named("\ud800"), "job", id="lone-surrogate"),
    pytest.param(lambda: RaisingName(), "job", id="name-raises"),
    pytest.param(lambda: 42, "job", id="not-callable"),
]


@pytest.mark.parametrize("make, name", NAME_CASES)
def test_job_names(scheduler, make, name):
    assert job(scheduler, scheduler.every("5s", make()))["name"] == name


def test_decorator_returns_the_function_and_registers_each_application(scheduler):
    decorator = scheduler.every("5s", max_retries=2)

    def first():
        return "first"

    assert decorator(first) is first
    assert decorator(callback=first) is first
    jobs = scheduler.list_jobs()
    assert len(jobs) == 2 and jobs[0]["id"] != jobs[1]["id"]
    assert {j["name"] for j in jobs} == {"first"}
    assert {j["max_retries"] for j in jobs} == {2}

    @scheduler.cron("0 9 * * 1-5")
    def weekdays():
        return "kept"

    assert weekdays() == "kept"
    assert len(scheduler.list_jobs()) == 3


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "JobDecorator.__call__() missing 1 required positional argument: 'callback'"),
        ((noop, noop), {}, "JobDecorator.__call__() takes 1 positional arguments but 2 were given"),
        (
            (noop,),
            {"callback": noop},
            "JobDecorator.__call__() got multiple values for argument 'callback'",
        ),
        ((), {"fn": noop}, "JobDecorator.__call__() got an unexpected keyword argument 'fn'"),
    ],
)
def test_decorator_binding_errors(scheduler, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        scheduler.every("5s")(*args, **kwargs)
    assert info.value.args == (message,)


def test_decorator_outlives_its_scheduler():
    scheduler = tickloom.Scheduler()
    decorator = scheduler.every("5s")
    del scheduler
    assert decorator(noop) is noop  # registers into the orphaned registry without crashing


def test_registration_works_after_shutdown(scheduler):
    scheduler.shutdown()
    assert isinstance(scheduler.every("5s", noop), str)
    assert len(scheduler.list_jobs()) == 1


def test_two_schedulers_share_nothing():
    a, b = tickloom.Scheduler(), tickloom.Scheduler()
    a.every("5s", noop)
    assert b.list_jobs() == []


@pytest.mark.parametrize(("method", "text"), [("every", "5s"), ("cron", "0 9 * * *")])
def test_shown_defaults_are_the_defaults_a_job_gets(scheduler, method, text):
    register = getattr(scheduler, method)
    parameters = inspect.signature(register).parameters
    registered = job(scheduler, register(text, noop))
    for name in ("max_retries", "retry_backoff", "timeout", "max_instances"):
        assert registered[name] == parameters[name].default, name
