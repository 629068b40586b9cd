"""Helpers shared by the Python benchmarks: figures with targets and peer ratios, timing, RSS.

A `Figure` is one measured quantity of tickloom with its target and the same quantity measured
for the peers in the same run. Ratios always read "how many times better tickloom is": for a cost
(time, memory, CPU) it is peer / tickloom, for a rate (runs per second) tickloom / peer. So
tickloom at 2 µs against APScheduler at 48 µs is "x24.0", and 150,000 runs/s against 15,000 is
"x10.0"; a ratio below 1 means the peer did better.
"""

from __future__ import annotations

import gc
import json
import math
import os
import statistics
import time
from collections.abc import Callable
from dataclasses import asdict, dataclass, field


@dataclass
class Figure:
    key: str
    what: str
    unit: str
    value: float | None
    target: str = ""
    limit: float | None = None  # the target as a number in `unit`, if it has one
    higher_is_better: bool = False
    peers: dict[str, float | None] = field(default_factory=dict)
    note: str = ""
    # Figures measured over several rounds: `value` and each peer's value are medians, and these
    # hold the [least, greatest] of the rounds.
    spread: list[float] | None = None
    peer_spreads: dict[str, list[float]] = field(default_factory=dict)
    rounds: int = 0

    @classmethod
    def from_rounds(
        cls,
        key: str,
        what: str,
        unit: str,
        samples: list[float],
        target: str = "",
        limit: float | None = None,
        *,
        higher_is_better: bool = False,
        peers: dict[str, list[float]] | None = None,
        note: str = "",
    ) -> Figure:
        """A figure whose value, and each peer's, is the median of per-round measurements."""
        peers = peers or {}
        return cls(
            key,
            what,
            unit,
            median_or_none(samples),
            target,
            limit,
            higher_is_better,
            peers={name: median_or_none(values) for name, values in peers.items()},
            note=note,
            spread=[min(samples), max(samples)] if samples else None,
            peer_spreads={name: [min(v), max(v)] for name, v in peers.items() if v},
            rounds=len(samples),
        )

    def met(self) -> bool | None:
        if self.limit is None or self.value is None:
            return None
        if self.higher_is_better:
            return self.value >= self.limit
        return self.value <= self.limit

    def ratio(self, peer: str) -> float | None:
        other = self.peers.get(peer)
        if other is None or self.value is None:
            return None
        if self.higher_is_better:
            return self.value / other if other > 0 else math.inf
        return other / self.value if self.value > 0 else math.inf


def rounds_wanted() -> int:
    """Rounds per figure: three, or more when BENCH_ROUNDS asks for them."""
    return max(3, int(os.environ.get("BENCH_ROUNDS", "3")))


def alternate(contenders: tuple[str, ...], round_index: int) -> tuple[str, ...]:
    """Round by round the contenders take turns at going first, so that a slow spell of the
    machine does not always land on the same one."""
    shift = round_index % len(contenders)
    return contenders[shift:] + contenders[:shift]


def median_or_none(values: list[float]) -> float | None:
    return statistics.median(values) if values else None


def fmt_spread(spread: list[float] | None) -> str:
    """The range of the rounds, as "(min–max)", in the figure's unit."""
    if not spread:
        return ""
    low, high = (fmt(v).split(" ")[0] for v in spread)
    return f"({low}–{high})"


def fmt(value: float | None, unit: str = "") -> str:
    if value is None:
        return "—"
    if math.isinf(value):
        return "∞"
    magnitude = abs(value)
    if magnitude >= 10_000:
        text = f"{value:,.0f}"
    elif magnitude >= 100:
        text = f"{value:.0f}"
    elif magnitude >= 10:
        text = f"{value:.1f}"
    elif magnitude >= 1:
        text = f"{value:.2f}"
    else:
        text = f"{value:.3g}"
    return f"{text} {unit}".strip()


def fmt_ratio(ratio: float | None) -> str:
    if ratio is None:
        return "—"
    if math.isinf(ratio):
        return "x∞"
    return f"x{ratio:.1f}" if ratio >= 0.95 else f"x{ratio:.2f}"


def verdict(figure: Figure) -> str:
    met = figure.met()
    return "—" if met is None else ("met" if met else "MISSED")


def print_figures(title: str, figures: list[Figure]) -> None:
    print(f"\n== {title} ==")
    print("(ratio = how many times better tickloom is than the peer; below 1 the peer is better)")
    for f in figures:
        line = f"{f.what}: {fmt(f.value, f.unit)} {fmt_spread(f.spread)}"
        if f.target:
            line += f"  [target {f.target}: {verdict(f)}]"
        print(line)
        for peer, value in f.peers.items():
            spread = fmt_spread(f.peer_spreads.get(peer))
            print(f"    {peer}: {fmt(value, f.unit)} {spread}  ratio {fmt_ratio(f.ratio(peer))}")
        if f.note:
            print(f"    note: {f.note}")


def write_json(path: str, figures: list[Figure], **extra: object) -> None:
    with open(path, "w", encoding="utf-8") as out:
        json.dump({"figures": [asdict(f) for f in figures], **extra}, out, indent=1)


def figures_from_json(data: dict) -> list[Figure]:
    return [Figure(**f) for f in data["figures"]]


def per_call_seconds(setup: Callable[[], Callable[[], None]], repeats: int) -> float:
    """Median over `repeats` fresh setups of one timed batch, garbage collector off as in timeit.

    `setup` prepares a fresh state and returns the timed body, which makes `count` calls and
    returns that count; the median of the per-call times is returned.
    """
    samples = []
    for _ in range(repeats):
        body = setup()
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            count = body()
            elapsed = time.perf_counter() - start
        finally:
            gc.enable()
        samples.append(elapsed / count)
    return statistics.median(samples)


def rss_bytes() -> int:
    """Resident set size of this process, from /proc (no third-party package needed)."""
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def percentile(values: list[float], q: float) -> float:
    """The q-th percentile (0..100) with linear interpolation, as numpy's default."""
    ordered = sorted(values)
    if not ordered:
        return math.nan
    position = (len(ordered) - 1) * q / 100.0
    low = math.floor(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def wait_for(predicate: Callable[[], bool], timeout: float, poll: float = 0.02) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(poll)
    return predicate()


# --- the interpreter's floor, a native helper built on demand -----------------------------------

FLOOR_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor", "benchfloor.c")
FLOOR_BUILD = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build-bench", "floor"
)


def build_floor_module() -> str | None:
    """Compiles bench/floor/benchfloor.c for this interpreter into build-bench/floor, unless an
    up-to-date build is there; returns the directory to put on sys.path, or None with the reason
    printed (the floor figures are then left out)."""
    import shlex
    import subprocess
    import sysconfig

    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
    target = os.path.join(FLOOR_BUILD, "benchfloor" + suffix)
    if os.path.exists(target) and os.path.getmtime(target) >= os.path.getmtime(FLOOR_SOURCE):
        return FLOOR_BUILD
    os.makedirs(FLOOR_BUILD, exist_ok=True)
    compiler = os.environ.get("CC") or "cc"
    command = [
        compiler,
        "-O2",
        "-shared",
        "-fPIC",
        "-pthread",
        "-I" + sysconfig.get_paths()["include"],
        FLOOR_SOURCE,
        "-o",
        target,
    ]
    print("$", shlex.join(command), flush=True)
    try:
        done = subprocess.run(command, capture_output=True, text=True)
    except OSError as error:
        print(f"native floor helper not built: {error}")
        return None
    if done.returncode != 0:
        print(f"native floor helper not built:\n{done.stderr[-2000:]}")
        return None
    return FLOOR_BUILD
