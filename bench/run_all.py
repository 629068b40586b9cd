"""Runs every benchmark in bench/ against the peers; writes bench/REPORT.md and bench/lateness.png.

Run:  python bench/run_all.py [--quick] [--skip-cpp]

- bench/registration_bench.py and bench/execution_bench.py (tickloom, APScheduler 3.x, schedule);
- bench/controls_bench.py (pause_job, resume_job, run_job against APScheduler 3.x);
- bench/async_bench.py (async def jobs' lateness on the event loop, against its call_at floor);
- bench/cron_bench.py, when present (tickloom's cron against croniter);
- the C++ benchmarks bench/cpp/*_bench.cpp (Google Benchmark), built in build-bench/cpp when
  cmake, ninja and Google Benchmark are installed.

tickloom is imported as the interpreter finds it: the installed wheel under `make bench`, or a
build directory put on PYTHONPATH.
"""

from __future__ import annotations

import argparse
import datetime
import glob
import json
import os
import platform
import shlex
import shutil
import subprocess
import sys
import time
from importlib import metadata

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "out")
sys.path.insert(0, HERE)

from benchutil import (  # noqa: E402
    Figure,
    figures_from_json,
    fmt,
    fmt_ratio,
    fmt_spread,
    percentile,
    rounds_wanted,
    verdict,
)

CPP_BUILD = os.path.join(ROOT, "build-bench", "cpp")
DISPATCH_PASS = "BM_DispatchPassNothingDue/100000"


def run(command: list[str], **kwargs) -> subprocess.CompletedProcess:
    print("$", shlex.join(command), flush=True)
    return subprocess.run(command, text=True, **kwargs)


def python_bench(script: str, quick: bool) -> tuple[list[Figure], dict]:
    path = os.path.join(OUT, script.replace(".py", ".json"))
    command = [sys.executable, os.path.join(HERE, script), "--json", path]
    if quick:
        command.append("--quick")
    run(command, check=True)
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    return figures_from_json(data), data


def cron_bench(quick: bool) -> tuple[list[Figure], str | None]:
    """Runs bench/cron_bench.py if it exists; its figures if it writes our JSON, else its output."""
    script = os.path.join(HERE, "cron_bench.py")
    if not os.path.exists(script):
        return [], None
    usage = subprocess.run([sys.executable, script, "--help"], capture_output=True, text=True)
    command = [sys.executable, script]
    path = os.path.join(OUT, "cron_bench.json")
    takes_json = "--json" in usage.stdout
    if takes_json:
        command += ["--json", path]
    if quick and "--quick" in usage.stdout:
        command.append("--quick")
    binary = os.path.join(CPP_BUILD, "cron_bench")
    if "--binary" in usage.stdout and os.access(binary, os.X_OK):
        command += ["--binary", binary]
    done = run(command, capture_output=True)
    print(done.stdout, done.stderr, sep="", end="")
    if done.returncode != 0:
        return [], f"bench/cron_bench.py failed (exit {done.returncode}):\n{done.stderr[-2000:]}"
    if takes_json and os.path.exists(path):
        try:
            with open(path, encoding="utf-8") as f:
                return figures_from_json(json.load(f)), None
        except (KeyError, TypeError, ValueError):
            pass
    return [], done.stdout


def cpp_benches() -> tuple[list[dict], str | None]:
    """Builds and runs bench/cpp/*_bench.cpp; returns Google Benchmark's rows, or why not."""
    sources = sorted(glob.glob(os.path.join(HERE, "cpp", "*_bench.cpp")))
    if not sources:
        return [], "no C++ benchmarks in bench/cpp"
    for tool in ("cmake", "ninja"):
        if shutil.which(tool) is None:
            return [], f"{tool} not found: C++ benchmarks skipped"
    configure = [
        "cmake",
        "-S",
        ROOT,
        "-B",
        CPP_BUILD,
        "-G",
        "Ninja",
        "-DCMAKE_BUILD_TYPE=Release",
        "-DTICKLOOM_BUILD_MODULE=OFF",
        "-DTICKLOOM_BUILD_TESTS=OFF",
        "-DTICKLOOM_BUILD_BENCH=ON",
    ]
    names = [os.path.basename(s)[: -len(".cpp")] for s in sources]
    for command in (configure, ["cmake", "--build", CPP_BUILD, "-j2", "--target", *names]):
        done = run(command, capture_output=True)
        if done.returncode != 0:
            return [], f"C++ benchmarks not built:\n{(done.stdout + done.stderr)[-2000:]}"
    rows = []
    for name in names:
        path = os.path.join(OUT, f"{name}.json")
        binary = os.path.join(CPP_BUILD, name)
        done = run([binary, "--benchmark_out_format=json", f"--benchmark_out={path}"])
        if done.returncode != 0:
            return rows, f"{name} failed (exit {done.returncode})"
        with open(path, encoding="utf-8") as f:
            for row in json.load(f)["benchmarks"]:
                rows.append({"binary": name, **row})
    return rows, None


def cpp_figure(rows: list[dict]) -> Figure | None:
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    for row in rows:
        if row.get("name") == DISPATCH_PASS:
            return Figure(
                "dispatch_pass",
                "claim_due_jobs + earliest_due, nothing due, 100,000 jobs (C++)",
                "µs",
                row["real_time"] * scale[row["time_unit"]],
                "≤ 1 ms",
                1000.0,
                note="Google Benchmark, bench/cpp/registry_bench.cpp",
            )
    return None


def plot(samples: dict, path: str) -> None:
    """Lateness distributions of tickloom, APScheduler and the machine floor, and CPU per run
    against the interpreter's floor, all from this run."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    jobs = samples.get("jobs", {"instant": 200, "burst": 2000})
    panels = [
        ("staggered", f"{jobs['instant']} one-second jobs, staggered due times", None),
        ("instant", f"{jobs['instant']} one-second jobs due at one instant, 4 workers", 0.5),
        ("burst", f"{jobs['burst']:,} one-second jobs due at one instant, 4 workers", 3.0),
    ]
    colours = {
        "tickloom": "tab:blue",
        "apscheduler": "tab:orange",
        "machine floor": "tab:gray",
    }
    labels = {
        "tickloom": "tickloom",
        "apscheduler": "APScheduler 3.x BackgroundScheduler",
        "machine floor": "machine floor: time.sleep() to the same due times",
    }
    fig, axes = plt.subplots(2, 2, figsize=(13, 9))
    for ax, (case, title, target) in zip(axes.flat, panels, strict=False):
        series = samples.get(case, {})
        floor_p99 = None
        for lib, values in series.items():
            late = sorted(max(v * 1e3, 1e-3) for v in values)
            if not late:
                continue
            share = [(i + 1) / len(late) for i in range(len(late))]
            p99 = percentile(late, 99)
            if lib == "machine floor":
                floor_p99 = p99
            ax.step(
                late,
                share,
                where="post",
                color=colours.get(lib, "black"),
                label=f"{labels.get(lib, lib)} (p50 {percentile(late, 50):.2f} ms, "
                f"p99 {p99:.2f} ms)",
            )
        if target is None:
            # The machine floor's p99 as the table has it: the median of the rounds' p99s.
            target = samples.get("staggered_target", floor_p99)
        if target is not None:
            ax.axvline(
                target,
                color="grey",
                linestyle="--",
                linewidth=1,
                label=f"tickloom's p99 target, {target:.2g} ms",
            )
        ax.set_xscale("log")
        ax.set_xlabel("lateness: callable start minus due time (ms, log scale)")
        ax.set_ylabel("share of runs started within that lateness")
        ax.set_title(title, fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7, loc="lower right")

    ax = axes.flat[3]
    cpu = {k: v for k, v in samples.get("cpu_per_run", {}).items() if v}
    names = list(cpu)
    bars = ax.barh(
        range(len(names)),
        [cpu[n] for n in names],
        color=[
            "tab:blue"
            if n == "tickloom"
            else ("tab:gray" if n.startswith("floor") else "tab:orange")
            for n in names
        ],
    )
    for bar, name in zip(bars, names, strict=True):
        ax.text(
            bar.get_width() * 1.1,
            bar.get_y() + bar.get_height() / 2,
            f"{cpu[name]:.3g} µs",
            va="center",
            fontsize=8,
        )
    ax.set_yticks(range(len(names)), [n.replace(" (", "\n(") for n in names], fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(2.0, color="grey", linestyle="--", linewidth=1, label="tickloom's target, 2 µs")
    ax.set_xlabel("CPU per run (µs, log scale)")
    ax.set_title(
        "CPU per no-op run, demand above capacity, against the interpreter's floor", fontsize=10
    )
    ax.grid(True, axis="x", which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="lower right")
    rounds = samples.get("rounds")
    fig.suptitle(
        "tickloom, APScheduler and the floor in one run"
        + (
            f" (lateness: all runs of {rounds} rounds pooled; CPU: medians of rounds)"
            if rounds
            else ""
        )
    )
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def machine() -> dict[str, str]:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass

    def version(dist: str) -> str:
        try:
            return metadata.version(dist)
        except metadata.PackageNotFoundError:
            return "not installed"

    import tickloom

    return {
        "CPU": f"{cpu}, {os.cpu_count()} logical CPUs",
        "OS": f"{platform.system()} {platform.release()}",
        "Python": f"{platform.python_implementation()} {platform.python_version()}",
        "tickloom": os.path.relpath(tickloom.__file__, ROOT)
        if tickloom.__file__.startswith(ROOT)
        else tickloom.__file__,
        "Peers": ", ".join(
            f"{name} {version(name)}" for name in ("APScheduler", "schedule", "croniter")
        ),
    }


def load_average() -> str:
    try:
        return " / ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "unknown"


def with_spread(value: float | None, spread: list[float] | None, unit: str) -> str:
    return f"{fmt(value, unit)} {fmt_spread(spread)}".strip()


def busy(loads: str) -> float:
    """The 1-minute figure of a load_average() text, 0 when unknown."""
    try:
        return float(loads.split(" / ")[0])
    except ValueError:
        return 0.0


def peer_cells(figure: Figure) -> str:
    if not figure.peers:
        return "—"
    return "<br>".join(
        f"{peer}: {fmt(value, figure.unit)} {fmt_spread(figure.peer_spreads.get(peer))} "
        f"({fmt_ratio(figure.ratio(peer))})".replace("  ", " ")
        for peer, value in figure.peers.items()
    )


def table(figures: list[Figure]) -> list[str]:
    lines = [
        "| What | tickloom, median (min–max) | Target | Verdict | Rounds "
        "| Peers and floors, same run: median (min–max) (ratio) |",
        "|---|---|---|---|---|---|",
    ]
    for f in figures:
        lines.append(
            f"| {f.what} | {with_spread(f.value, f.spread, f.unit)} | {f.target or '—'} "
            f"| {verdict(f)} | {f.rounds or 1} | {peer_cells(f)} |"
        )
    notes = [f"- {f.what}: {f.note}" for f in figures if f.note]
    return lines + ([""] + notes if notes else [])


# The figures the performance targets are set for, in the order they are listed.
HEADLINE = (
    "capacity",
    "cpu_per_run",
    "late_inst_p99",
    "late_burst_p99",
    "late_stag_p50",
    "late_stag_p99",
    "every_call",
    "rss_per_job",
    "wake_cpu",
    "wake_rate",
    "run_call_loop",
    "run_late_p99",
)


def headline(figures: list[Figure]) -> list[str]:
    """One table of the targeted figures: tickloom, APScheduler and the floors side by side."""
    by_key = {f.key: f for f in figures}
    lines = [
        "| Figure | Target | tickloom | Verdict | APScheduler 3.x | Floor, same run |",
        "|---|---|---|---|---|---|",
    ]

    def cell(f: Figure, names: list[str]) -> str:
        return "<br>".join(
            (f"{n}: " if len(names) > 1 else "")
            + f"{fmt(f.peers[n], f.unit)} {fmt_spread(f.peer_spreads.get(n))}".strip()
            for n in names
        )

    for key in HEADLINE:
        f = by_key.get(key)
        if f is None:
            continue
        aps = [n for n in f.peers if n.startswith("APScheduler")][:1]
        floors = [n for n in f.peers if "floor" in n or n.startswith("Python thread")]
        lines.append(
            f"| {f.what} | {f.target or '—'} | {with_spread(f.value, f.spread, f.unit)} "
            f"| {verdict(f)} | {cell(f, aps) or '—'} | {cell(f, floors) or '—'} |"
        )
    return lines


def report(
    sections: list[tuple[str, list[Figure]]],
    cpp_rows: list[dict],
    remarks: list[str],
    info: dict[str, str],
    command: str,
    started: datetime.datetime,
    elapsed: float,
    loads: tuple[str, str],
    cron_text: str | None,
) -> str:
    out = [
        "# tickloom benchmarks",
        "",
        f"Measured {started:%Y-%m-%d %H:%M} UTC in {elapsed / 60:.1f} minutes. Reproduce with "
        f"`{command}` from the repository root.",
        "",
        *[f"- {k}: {v}" for k, v in info.items()],
        f"- Load average (1/5/15 min) at start: {loads[0]}; at end: {loads[1]}. The "
        "timeliness figures (lateness, throughput) are sensitive to other processes on the "
        "machine.",
        "",
        f"Every figure with more than one round is the median of {rounds_wanted()} rounds, with "
        "the least and greatest round in brackets. Within a figure the contenders take turns "
        "round by round, each in a fresh interpreter, so a slow spell of the machine falls on "
        "all of them alike.",
        "",
        'Ratios read "how many times better tickloom is": peer / tickloom for a cost (time, '
        "memory, CPU), tickloom / peer for a rate. Below 1 the peer did better. Every peer and "
        "floor was measured in the same run as tickloom. The floors are what the interpreter and "
        "the machine allow any scheduler: a native thread that takes the interpreter lock, calls "
        "a no-op and releases it; one Python thread calling the same no-op; one Python thread "
        "sleeping to the same due times.",
        "",
    ]
    out += [
        "## Targets (4 workers, medians of rounds in one run)",
        "",
        *headline([f for _, figures in sections for f in figures]),
        "",
    ]
    for title, figures in sections:
        if figures:
            out += [f"## {title}", "", *table(figures), ""]
    if cron_text:
        out += ["## Cron (bench/cron_bench.py)", "", "```", cron_text.strip(), "```", ""]
    if cpp_rows:
        out += [
            "## C++ benchmarks (Google Benchmark)",
            "",
            "| Binary | Benchmark | Real time | CPU time |",
            "|---|---|---|---|",
        ]
        for row in cpp_rows:
            if row.get("run_type", "iteration") != "iteration":
                continue
            unit = row.get("time_unit", "ns")
            out.append(
                f"| {row['binary']} | {row['name']} | {row['real_time']:.4g} {unit} "
                f"| {row['cpu_time']:.4g} {unit} |"
            )
        out.append("")
    if remarks:
        out += ["## Remarks", "", *[f"- {r}" for r in remarks], ""]
    out += [
        "## Lateness distribution",
        "",
        "![Lateness and CPU per run of tickloom, APScheduler and the floor](lateness.png)",
        "",
    ]
    return "\n".join(out)


def kept_churn_section(path: str) -> str:
    """The section `make bench-churn` wrote into the report, which this run does not measure."""
    try:
        with open(path, encoding="utf-8") as f:
            old = f.read()
    except FileNotFoundError:
        return ""
    start = old.find("## Memory under churn")
    if start == -1:
        return ""
    end = old.find("\n## ", start + 1)
    return "\n" + (old[start:] if end == -1 else old[start : end + 1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        default=os.environ.get("BENCH_QUICK", "") not in ("", "0"),
        help="short runs, for trying the harness (also BENCH_QUICK=1)",
    )
    parser.add_argument("--skip-cpp", action="store_true", help="leave out the C++ benchmarks")
    args = parser.parse_args()
    os.makedirs(OUT, exist_ok=True)
    started_wall = datetime.datetime.now(datetime.timezone.utc)
    started = time.monotonic()
    loads_start = load_average()
    info = machine()
    remarks: list[str] = []

    # The C++ build comes first so that compiling does not disturb the timeliness figures.
    cpp_rows: list[dict] = []
    if not args.skip_cpp:
        cpp_rows, why_not = cpp_benches()
        if why_not:
            remarks.append(why_not)
    registration, _ = python_bench("registration_bench.py", args.quick)
    execution, execution_data = python_bench("execution_bench.py", args.quick)
    controls, _ = python_bench("controls_bench.py", args.quick)
    async_jobs, _ = python_bench("async_bench.py", args.quick)
    cron_figures, cron_text = cron_bench(args.quick)
    dispatch = cpp_figure(cpp_rows)
    if dispatch is not None:
        registration.append(dispatch)

    # A quick run only tries the harness: it leaves the committed report and plot alone.
    where = OUT if args.quick else HERE
    plot(execution_data["lateness_samples"], os.path.join(where, "lateness.png"))
    command = "make bench" if not args.quick else "python bench/run_all.py --quick"
    if args.quick:
        remarks.append("Quick run: shorter windows and drift over 10 runs, not the full figures.")
    loads = (loads_start, load_average())
    busiest = max(busy(loads_start), busy(loads[1]))
    if busiest > (os.cpu_count() or 1):
        remarks.append(
            f"The machine was busy: a 1-minute load average of {busiest:.1f} on "
            f"{os.cpu_count()} CPUs. Timeliness and per-call figures come out worse than on a "
            "quiet machine; compare them with the peers and floors of the same run."
        )
    text = report(
        [
            ("Registration, removal, listing, memory", registration),
            ("Execution (4 workers)", execution),
            ("Scheduling controls", controls),
            ("Async jobs (lateness on the event loop)", async_jobs),
            ("Cron", cron_figures),
        ],
        cpp_rows,
        remarks,
        info,
        command,
        started_wall,
        time.monotonic() - started,
        loads,
        cron_text,
    )
    path = os.path.join(where, "REPORT.md")
    text += kept_churn_section(path)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    print(text)
    missed = [
        f.what
        for fs in (registration, execution, controls, async_jobs)
        for f in fs
        if f.met() is False
    ]
    if missed:
        print("\nTargets missed: " + "; ".join(missed))


if __name__ == "__main__":
    main()
