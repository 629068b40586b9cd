"""A time zone per cron job: `Scheduler(tz=...)`, `cron(..., tz=...)`, and the
zone rules read from the tz database, held against Python's zoneinfo.

Python's zoneinfo reads the same files with a reader of its own, so it serves
as the oracle. The module's private hooks `_zone_offset` and `_next_fire` let
the tests ask our rules and our search about any instant (see CONTRIBUTING).
"""

from __future__ import annotations

import functools
import io
import os
import shutil
import time
import zoneinfo
from datetime import datetime, timedelta, timezone
from pathlib import Path
from zoneinfo import _common  # Python's own TZif reader, for the transitions it lists

import pytest
import tickloom
from conftest import assert_note, job, noop, run_python
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

SYSTEM_ZONES = "/usr/share/zoneinfo"
ZONES = sorted(zoneinfo.available_timezones())
FIRST = -2_208_988_800  # 1900-01-01T00:00:00Z
LAST = 4_102_444_800  # 2100-01-01T00:00:00Z
WEEK = 7 * 86_400
NOT_A_NAME = "not a zone name (a relative path without empty, '.' or '..' parts, NUL or backslash)"


def at(year: int, month: int, day: int, hour: int, minute: int, offset: str) -> int:
    """The instant at which clocks on UTC`offset` ("+05:45") show the civil time."""
    hours, minutes = offset[1:].split(":")
    delta = timedelta(hours=int(hours), minutes=int(minutes)) * (1 if offset[0] == "+" else -1)
    return int(datetime(year, month, day, hour, minute, tzinfo=timezone(delta)).timestamp())


def python_offset(zone: zoneinfo.ZoneInfo, t: int) -> int:
    return int(datetime.fromtimestamp(t, zone).utcoffset().total_seconds())


@functools.cache
def transitions(key: str) -> tuple[int, ...]:
    """The instants in 1900-2100 at which `key` changes, as zoneinfo sees it: the
    transitions its file lists, then the changes of its footer's rule, found by
    weekly samples and bisection (no rule changes twice within a week)."""
    zone = zoneinfo.ZoneInfo(key)
    with open(os.path.join(SYSTEM_ZONES, key), "rb") as f:
        _, listed, *_, rule = _common.load_data(f)
    found = {t for t in listed if FIRST <= t <= LAST}
    t = max(FIRST, listed[-1] + 1 if listed else FIRST)
    found.add(t)  # where the rule takes over
    if rule and b"," in rule:
        offset = python_offset(zone, t)
        while t < LAST:
            u = min(t + WEEK, LAST)
            if python_offset(zone, u) == offset:
                t = u
                continue
            lo, hi = t, u
            while hi - lo > 1:
                mid = (lo + hi) // 2
                lo, hi = (mid, hi) if python_offset(zone, mid) == offset else (lo, mid)
            found.add(hi)
            t, offset = hi, python_offset(zone, hi)
    return tuple(sorted(found))


def field_values(text: str, low: int, high: int) -> set[int]:
    """The values one field of the numeric cron dialect denotes."""
    values: set[int] = set()
    for item in text.split(","):
        body, _, step = item.partition("/")
        if body == "*":
            first, last = low, high
        elif "-" in body:
            first, last = map(int, body.split("-"))
        else:
            first = last = int(body)
        values.update(range(first, last + 1, int(step or 1)))
    return values


def scan_next_fire(expression: str, key: str, after: int, limit: int) -> int | None:
    """The definition of the next fire time, minute by minute in zoneinfo: from
    the first instant after `after` at which a local minute begins, every 60 s,
    the first whose wall time matches; None when none of `limit` does."""
    minute, hour, dom, month, dow = expression.split()
    minutes, hours = field_values(minute, 0, 59), field_values(hour, 0, 23)
    days, months = field_values(dom, 1, 31), field_values(month, 1, 12)
    weekdays = {d % 7 for d in field_values(dow, 0, 7)}
    zone = zoneinfo.ZoneInfo(key)
    t = after + 1
    while (t + python_offset(zone, t)) % 60:
        t += 1
    for _ in range(limit):
        wall = datetime.fromtimestamp(t, timezone.utc) + timedelta(seconds=python_offset(zone, t))
        day_ok = wall.day in days, (wall.weekday() + 1) % 7 in weekdays
        if dom != "*" and dow != "*":
            day = day_ok[0] or day_ok[1]
        else:
            day = day_ok[0] and day_ok[1]
        if wall.minute in minutes and wall.hour in hours and wall.month in months and day:
            return t
        t += 60
    return None


# ---------------------------------------------------------------------------
# The surface


@pytest.mark.emulated
def test_cron_jobs_take_the_schedulers_zone_unless_they_name_their_own():
    scheduler = tickloom.Scheduler(tz="Europe/London")
    inherits = scheduler.cron("0 9 * * *", noop)
    also_inherits = scheduler.cron("0 9 * * *", noop, tz=None)
    own = scheduler.cron("0 9 * * *", noop, tz="Asia/Kathmandu")
    from_object = scheduler.cron("0 9 * * *", noop, tz=zoneinfo.ZoneInfo("Pacific/Chatham"))
    interval = scheduler.every("5s", noop)
    zones = {j["id"]: j["time_zone"] for j in scheduler.list_jobs()}
    assert zones == {
        inherits: "Europe/London",
        also_inherits: "Europe/London",
        own: "Asia/Kathmandu",
        from_object: "Pacific/Chatham",
        interval: None,
    }
    local = tickloom.Scheduler()
    assert job(local, local.cron("0 9 * * *", noop))["time_zone"] is None


@pytest.mark.emulated
def test_time_zone_is_the_key_after_the_sixteen(scheduler):
    j = job(scheduler, scheduler.cron("0 9 * * *", noop, tz="UTC"))
    # The scheduling controls' keys follow it, then the late firings'.
    assert list(j)[16:21] == ["time_zone", "start_at", "end_at", "max_runs", "jitter"]
    assert list(j)[21:] == ["missed_count", "misfire_grace"]


@pytest.mark.emulated
@pytest.mark.parametrize("key", ["Asia/Kathmandu", "Pacific/Chatham", "America/Santiago", "UTC"])
def test_next_run_at_is_the_next_wall_clock_match_in_the_zone(scheduler, key):
    before = int(time.time())
    j = job(scheduler, scheduler.cron("0 9 * * *", noop, tz=key))
    after = int(time.time())
    # Registration straddles no 09:00 in practice; either answer is right.
    expected = {scan_next_fire("0 9 * * *", key, t, 3 * 1440) for t in (before, after)}
    assert int(j["next_run_at"]) in expected


@pytest.mark.emulated
def test_decorator_form_takes_a_zone(scheduler):
    @scheduler.cron("0 9 * * *", tz="Europe/London")
    def report():
        pass

    (j,) = scheduler.list_jobs()
    assert (j["name"], j["time_zone"]) == ("report", "Europe/London")


@pytest.mark.emulated
def test_the_zone_is_keyword_only_and_every_has_none(scheduler):
    with pytest.raises(TypeError) as info:
        scheduler.cron("0 9 * * *", noop, 0, 0.5, None, 1, "UTC")
    assert info.value.args == (
        "Scheduler.cron() takes from 1 to 6 positional arguments but 7 were given",
    )
    with pytest.raises(TypeError) as info:
        scheduler.every("5s", noop, tz="UTC")
    assert info.value.args == ("Scheduler.every() got an unexpected keyword argument 'tz'",)
    with pytest.raises(TypeError) as info:
        tickloom.Scheduler(4, "UTC")
    assert info.value.args == (
        "Scheduler.__new__() takes from 0 to 1 positional arguments but 2 were given",
    )
    assert scheduler.list_jobs() == []


def unknown(name: str, why: str) -> str:
    return f"unknown time zone '{name}': {why}"


def searched_folders() -> str:
    folders = [os.environ["TZDIR"]] if os.environ.get("TZDIR") else []
    folders.append(SYSTEM_ZONES)
    try:
        import tzdata  # noqa: PLC0415

        folders.append(os.path.join(os.path.dirname(tzdata.__file__), "zoneinfo"))
    except ImportError:
        pass
    return ", ".join(folders)


@pytest.mark.emulated
@pytest.mark.parametrize(
    "name, why",
    [
        ("Mars/Base", None),
        ("Europe/Londn", None),
        ("europe/london", None),  # names are case-sensitive, as the files are
        ("America", None),  # a folder, not a zone
        ("zone.tab", f"{SYSTEM_ZONES}/zone.tab is not a valid zone file (not a TZif file)"),
        ("", NOT_A_NAME),
        ("../../etc/passwd", NOT_A_NAME),
        ("/usr/share/zoneinfo/UTC", NOT_A_NAME),
        ("Europe/../UTC", NOT_A_NAME),
        ("Europe//London", NOT_A_NAME),
        ("Europe\\London", NOT_A_NAME),
        ("UTC\0", NOT_A_NAME),
    ],
)
def test_unknown_zones_raise_value_error_naming_the_zone(scheduler, monkeypatch, name, why):
    monkeypatch.delenv("TZDIR", raising=False)
    message = unknown(name, why or f"no such zone in {searched_folders()}")
    for register in (
        lambda: scheduler.cron("0 9 * * *", noop, tz=name),
        lambda: scheduler.cron("0 9 * * *", tz=name),
        lambda: tickloom.Scheduler(tz=name),
    ):
        with pytest.raises(ValueError) as info:
            register()
        assert info.value.args == (message,)
    assert scheduler.list_jobs() == []


class Keyed:
    def __init__(self, key: object) -> None:
        self.key = key


@pytest.mark.emulated
@pytest.mark.parametrize(
    "value, type_name",
    [
        (5, "int"),
        (b"UTC", "bytes"),
        (timezone.utc, "datetime.timezone"),
        (Keyed(5), "Keyed"),
        (Keyed(None), "Keyed"),
        # A ZoneInfo read from a file has no name to look up.
        (
            zoneinfo.ZoneInfo.from_file(io.BytesIO(Path(SYSTEM_ZONES, "UTC").read_bytes())),
            "ZoneInfo",
        ),
    ],
)
def test_anything_but_a_name_or_a_keyed_object_is_a_type_error(scheduler, value, type_name):
    for register, note in (
        (lambda: scheduler.cron("0 9 * * *", noop, tz=value), "tz"),
        (lambda: tickloom.Scheduler(tz=value), "tz"),
    ):
        with pytest.raises(TypeError) as info:
            register()
        assert info.value.args[0].endswith("object is not an instance of 'str'")
        assert type_name.split(".")[-1] in info.value.args[0]
        assert_note(info.value, note)
    assert scheduler.list_jobs() == []


@pytest.mark.emulated
def test_keyed_objects_and_str_subclasses_name_zones(scheduler):
    class Name(str):
        pass

    first = scheduler.cron("0 9 * * *", noop, tz=Keyed("Asia/Kathmandu"))
    second = scheduler.cron("0 9 * * *", noop, tz=Name("Asia/Kathmandu"))
    assert job(scheduler, first)["time_zone"] == job(scheduler, second)["time_zone"]


@pytest.mark.emulated
@pytest.mark.parametrize(
    "call, exc, message",
    [
        # Every conversion comes before any check...
        (lambda s: s.cron("61 * * * *", noop, tz=5), TypeError, None),
        (lambda s: tickloom.Scheduler(0, tz=5), TypeError, None),
        # ...then the expression before the zone, the workers before the zone.
        (
            lambda s: s.cron("61 * * * *", noop, tz="Mars/Base"),
            ValueError,
            "invalid cron expression '61 * * * *': expected 5 fields like '0 * * * *' "
            "(minute hour day-of-month month day-of-week)",
        ),
        (
            lambda s: tickloom.Scheduler(0, tz="Mars/Base"),
            ValueError,
            "max_workers must be at least 1; a scheduler with no workers never runs anything",
        ),
        # ...and the zone before the options.
        (
            lambda s: s.cron("0 9 * * *", noop, tz="Mars/Base", max_instances=0),
            ValueError,
            None,
        ),
    ],
)
def test_first_failure_in_order_wins(scheduler, call, exc, message):
    with pytest.raises(exc) as info:
        call(scheduler)
    if message is not None:
        assert info.value.args == (message,)
    if exc is ValueError and message is None:
        assert info.value.args[0].startswith("unknown time zone 'Mars/Base'")
    assert scheduler.list_jobs() == []


# ---------------------------------------------------------------------------
# Where zone data comes from


@pytest.mark.emulated
def test_tzdir_comes_first(scheduler, monkeypatch, tmp_path):
    # A TZDIR whose "Europe/London" is Kathmandu: the name is found there first.
    (tmp_path / "Europe").mkdir()
    shutil.copy(f"{SYSTEM_ZONES}/Asia/Kathmandu", tmp_path / "Europe" / "London")
    shutil.copy(f"{SYSTEM_ZONES}/Asia/Kathmandu", tmp_path / "Only_Here")
    monkeypatch.setenv("TZDIR", str(tmp_path))
    shadowed = job(scheduler, scheduler.cron("0 9 * * *", noop, tz="Europe/London"))
    only = job(scheduler, scheduler.cron("0 9 * * *", noop, tz="Only_Here"))
    # 09:00 at +05:45 is 03:15 UTC.
    for j in (shadowed, only):
        assert int(j["next_run_at"]) % 86_400 == 3 * 3600 + 15 * 60
    with pytest.raises(ValueError) as info:
        scheduler.cron("0 9 * * *", noop, tz="Mars/Base")
    assert info.value.args == (unknown("Mars/Base", f"no such zone in {searched_folders()}"),)
    assert searched_folders().startswith(f"{tmp_path}, {SYSTEM_ZONES}")


@pytest.mark.emulated
def test_zones_missing_from_the_system_come_from_the_tzdata_package(tmp_path):
    package = tmp_path / "tzdata"
    (package / "zoneinfo" / "Test").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    shutil.copy(f"{SYSTEM_ZONES}/Asia/Kathmandu", package / "zoneinfo" / "Test" / "In_Tzdata")
    done = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import tickloom
        scheduler = tickloom.Scheduler(tz="Test/In_Tzdata")
        scheduler.cron("0 9 * * *", print)
        (job,) = scheduler.list_jobs()
        print(job["time_zone"], int(job["next_run_at"]) % 86400)
        try:
            scheduler.cron("0 9 * * *", print, tz="Mars/Base")
        except ValueError as error:
            print(error)
        """,
        env={"TZDIR": ""},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"Test/In_Tzdata {3 * 3600 + 15 * 60}",
        unknown("Mars/Base", f"no such zone in {SYSTEM_ZONES}, {package / 'zoneinfo'}"),
    ]


# ---------------------------------------------------------------------------
# Every zone of the system's database against zoneinfo


# Under emulation a few zones of each kind stand for the whole database: a
# 45-minute offset, half-hour summer time, negative summer time, southern
# summers, a footer rule that changes twice a year, and none at all.
EMULATED_ZONES = {
    "America/New_York",
    "America/Santiago",
    "Asia/Kathmandu",
    "Australia/Lord_Howe",
    "Europe/Dublin",
    "Pacific/Chatham",
    "UTC",
}


@pytest.mark.parametrize(
    "key",
    [pytest.param(k, marks=pytest.mark.emulated) if k in EMULATED_ZONES else k for k in ZONES],
)
def test_offsets_match_zoneinfo_around_every_transition(key):
    zone = zoneinfo.ZoneInfo(key)
    points = transitions(key)
    instants = {FIRST, LAST}
    for t in points:
        instants.update((t - 1, t, t + 1))
    # Between two transitions as well, to catch a change zoneinfo does not have.
    for a, b in zip((FIRST, *points), (*points, LAST), strict=True):
        instants.add((a + b) // 2)
    mismatches = [
        (t, ours, theirs)
        for t in sorted(instants)
        if FIRST <= t <= LAST
        and (ours := tickloom._zone_offset(key, t)) != (theirs := python_offset(zone, t))
    ]
    assert mismatches == []


# ---------------------------------------------------------------------------
# Cron around the clock changes that break naive code


CASES = [
    # Lord Howe moves by half an hour: 02:00 +11 became 01:30 +10:30 on
    # 2021-04-04, and 02:00 +10:30 became 02:30 +11 on 2021-10-03.
    (
        "Lord Howe, 01:45 twice: first under +11",
        "Australia/Lord_Howe",
        "45 1 * * *",
        at(2021, 4, 4, 1, 0, "+11:00"),
        at(2021, 4, 4, 1, 45, "+11:00"),
    ),
    (
        "Lord Howe, 01:45 twice: again under +10:30",
        "Australia/Lord_Howe",
        "45 1 * * *",
        at(2021, 4, 4, 1, 45, "+11:00"),
        at(2021, 4, 4, 1, 45, "+10:30"),
    ),
    (
        "Lord Howe, 02:15 skipped: the next day's",
        "Australia/Lord_Howe",
        "15 2 * * *",
        at(2021, 10, 3, 1, 0, "+10:30"),
        at(2021, 10, 4, 2, 15, "+11:00"),
    ),
    # Chatham: 02:45 +12:45 became 03:45 +13:45 on 2021-09-26; 03:45 +13:45
    # became 02:45 +12:45 on 2021-04-04.
    (
        "Chatham, 03:00 skipped: the next day's",
        "Pacific/Chatham",
        "0 3 * * *",
        at(2021, 9, 26, 0, 0, "+12:45"),
        at(2021, 9, 27, 3, 0, "+13:45"),
    ),
    (
        "Chatham, the minute after 02:44 is 03:45",
        "Pacific/Chatham",
        "* * * * *",
        at(2021, 9, 26, 2, 44, "+12:45"),
        at(2021, 9, 26, 3, 45, "+13:45"),
    ),
    (
        "Chatham, 03:00 twice: first under +13:45",
        "Pacific/Chatham",
        "0 3 * * *",
        at(2021, 4, 4, 0, 0, "+13:45"),
        at(2021, 4, 4, 3, 0, "+13:45"),
    ),
    (
        "Chatham, 03:00 twice: again under +12:45",
        "Pacific/Chatham",
        "0 3 * * *",
        at(2021, 4, 4, 3, 0, "+13:45"),
        at(2021, 4, 4, 3, 0, "+12:45"),
    ),
    (
        "Kathmandu, 09:00 at +05:45 is 03:15 UTC",
        "Asia/Kathmandu",
        "0 9 * * *",
        at(2024, 6, 1, 0, 0, "+00:00"),
        at(2024, 6, 1, 9, 0, "+05:45"),
    ),
    (
        "Kathmandu, 00:05 skipped when +05:30 became +05:45 in 1986",
        "Asia/Kathmandu",
        "5 0 * * *",
        at(1985, 12, 31, 12, 0, "+05:30"),
        at(1986, 1, 2, 0, 5, "+05:45"),
    ),
    # Sydney, in the southern hemisphere: summer time spans the new year.
    (
        "Sydney, 02:30 skipped in October: the next day's",
        "Australia/Sydney",
        "30 2 * * *",
        at(2021, 10, 2, 12, 0, "+10:00"),
        at(2021, 10, 4, 2, 30, "+11:00"),
    ),
    (
        "Sydney, 02:30 twice in April: first under +11",
        "Australia/Sydney",
        "30 2 * * *",
        at(2022, 4, 3, 0, 0, "+11:00"),
        at(2022, 4, 3, 2, 30, "+11:00"),
    ),
    (
        "Sydney, 02:30 twice in April: again under +10",
        "Australia/Sydney",
        "30 2 * * *",
        at(2022, 4, 3, 2, 30, "+11:00"),
        at(2022, 4, 3, 2, 30, "+10:00"),
    ),
    (
        "Sydney, New Year's midnight in summer time",
        "Australia/Sydney",
        "0 0 1 1 *",
        at(2021, 12, 30, 0, 0, "+11:00"),
        at(2022, 1, 1, 0, 0, "+11:00"),
    ),
    # Sao Paulo kept summer time until 2019; its rules changed, its file says so.
    (
        "Sao Paulo, midnight skipped in 2018",
        "America/Sao_Paulo",
        "0 0 * * *",
        at(2018, 11, 3, 12, 0, "-03:00"),
        at(2018, 11, 5, 0, 0, "-02:00"),
    ),
    (
        "Sao Paulo, midnight kept in 2019, summer time abolished",
        "America/Sao_Paulo",
        "0 0 * * *",
        at(2019, 11, 2, 12, 0, "-03:00"),
        at(2019, 11, 3, 0, 0, "-03:00"),
    ),
    (
        "Sao Paulo, January 2030 stays at -03:00",
        "America/Sao_Paulo",
        "0 12 15 1 *",
        at(2030, 1, 14, 0, 0, "-03:00"),
        at(2030, 1, 15, 12, 0, "-03:00"),
    ),
    # Dublin's "daylight" time is winter's, an hour behind its standard time.
    (
        "Dublin, 01:30 twice in October: again under +00:00",
        "Europe/Dublin",
        "30 1 * * *",
        at(2021, 10, 31, 1, 30, "+01:00"),
        at(2021, 10, 31, 1, 30, "+00:00"),
    ),
    # Past the 2037 end of the listed transitions the footer's rule answers.
    (
        "New York, 02:30 skipped in 2040",
        "America/New_York",
        "30 2 * * *",
        at(2040, 3, 10, 12, 0, "-05:00"),
        at(2040, 3, 12, 2, 30, "-04:00"),
    ),
]


@pytest.mark.emulated
@pytest.mark.parametrize("name, key, expression, after, expected", CASES, ids=[c[0] for c in CASES])
def test_next_fire_around_clock_changes(name, key, expression, after, expected):
    assert tickloom._next_fire(expression, key, after) == expected
    assert scan_next_fire(expression, key, after, 4 * 1440) == expected


# ---------------------------------------------------------------------------
# Any zone, any instant: the search against the minute-by-minute scan

SCAN_MINUTES = 8 * 1440
DAYLIGHT_ZONES = [
    "America/New_York",
    "America/Santiago",
    "America/Sao_Paulo",
    "America/Nuuk",
    "Asia/Gaza",
    "Australia/Lord_Howe",
    "Europe/Dublin",
    "Pacific/Chatham",
    "Africa/Casablanca",
]


def cron_field(low: int, high: int, star_weight: int) -> st.SearchStrategy[str]:
    values = st.lists(st.integers(low, high), min_size=1, max_size=3, unique=True)
    return st.one_of(
        *[st.just("*")] * star_weight,
        st.integers(2, max(2, (high - low + 1) // 2)).map(lambda n: f"*/{n}"),
        values.map(lambda v: ",".join(map(str, sorted(v)))),
        st.tuples(st.integers(low, high), st.integers(low, high)).map(
            lambda ab: f"{min(ab)}-{max(ab)}"
        ),
    )


@st.composite
def starts(draw: st.DrawFn) -> tuple[str, int]:
    key = draw(st.one_of(st.sampled_from(DAYLIGHT_ZONES), st.sampled_from(ZONES)))
    near = [t for t in transitions(key) if 0 <= t <= 3_786_825_600]
    if near and draw(st.booleans()):
        return key, draw(st.sampled_from(near)) + draw(st.integers(-3 * 3600, 3 * 3600))
    return key, draw(st.integers(0, 3_786_825_600))  # 1970-2090


expressions = st.tuples(
    cron_field(0, 59, 1),
    cron_field(0, 23, 2),
    cron_field(1, 31, 6),
    cron_field(1, 12, 8),
    cron_field(0, 6, 4),
).map(" ".join)


@settings(
    max_examples=200,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
@given(start=starts(), expression=expressions)
def test_next_fire_matches_a_minute_by_minute_scan_in_zoneinfo(start, expression):
    key, after = start
    ours = tickloom._next_fire(expression, key, after)
    scanned = scan_next_fire(expression, key, after, SCAN_MINUTES)
    if scanned is not None:
        assert ours == scanned
    else:
        # Nothing within the scan's reach: ours lies beyond it, or nowhere.
        assert ours is None or ours > after + SCAN_MINUTES * 60
