"""Real servers on loopback for the deployment recipes, and the processes that use them.

Each pytest worker starts its own PostgreSQL cluster and Redis server on free ports,
with data directories of their own, and stops them when its session ends, whatever
the tests did. PostgreSQL refuses to run as root, so as root the cluster belongs to
the `postgres` account that Debian's package creates.
"""

from __future__ import annotations

import functools
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest
import tickloom

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import polling  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
RECIPES = ROOT / "examples" / "deploy"
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(RECIPES))  # the tests use the recipes as an application does
PG_USER = "postgres"


def pytest_configure(config: pytest.Config) -> None:
    # pytest-xdist's workers ignore SIGINT, and an ignored signal stays ignored in the
    # programs they start: the servers here must see Ctrl-C as they would in a terminal.
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_terminal_summary(terminalreporter) -> None:
    # Under xdist the figures travel from the workers in the tests' reports.
    lines = []
    for report in terminalreporter.stats.get("passed", []):
        lines += [text for name, text in report.user_properties if name == "figure"]
    if lines:
        terminalreporter.section("measured")
        for line in lines:
            terminalreporter.write_line(line)


@pytest.fixture
def figure(record_property) -> Callable[[str], None]:
    """Records a measured figure, printed at the end of the run."""

    def record(text: str) -> None:
        record_property("figure", text)

    return record


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Some predicates open a database connection each time: the servers are asked
# twenty times a second at most.
wait_for = functools.partial(polling.wait_for, interval=0.05)


def child_env(**extra: str) -> dict[str, str]:
    """The environment of a child interpreter that imports this tickloom and the recipes."""
    env = dict(os.environ)
    paths = [os.path.dirname(tickloom.__file__), str(RECIPES), str(HERE / "apps")]
    env["PYTHONPATH"] = os.pathsep.join(p for p in [*paths, env.get("PYTHONPATH")] if p)
    env["PYTHONUNBUFFERED"] = "1"
    env.update(extra)
    return env


def venv_bin(name: str) -> str:
    """A console script of the interpreter running the tests (uvicorn, gunicorn, rq)."""
    return str(Path(sys.executable).parent / name)


def firings(path: Path) -> list[tuple[int, float]]:
    """The (pid, time) lines a test application appends at each firing."""
    if not path.exists():
        return []
    rows = [line.split() for line in path.read_text().splitlines()]
    return [(int(pid), float(at)) for pid, at in rows]


def parent_of(pid: int) -> int:
    stat = Path(f"/proc/{pid}/stat").read_text()
    return int(stat.rpartition(")")[2].split()[1])


@dataclass
class Process:
    """A child process whose output goes to a file, read while it runs."""

    popen: subprocess.Popen
    log: Path

    @property
    def pid(self) -> int:
        return self.popen.pid

    def output(self) -> str:
        return self.log.read_text(errors="replace")

    def alive(self) -> bool:
        return self.popen.poll() is None

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 20, group: bool = False) -> int:
        """Signals the process, or its whole group as Ctrl-C in a terminal does."""
        if self.alive():
            if group:
                os.killpg(self.pid, sig)
            else:
                self.popen.send_signal(sig)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        return self.popen.returncode


@pytest.fixture
def spawn(tmp_path: Path) -> Iterator[Callable[..., Process]]:
    """Starts child processes, each in a process group of its own; all are killed at the end."""
    started: list[Process] = []

    def start(args: list[str], name: str, **env: str) -> Process:
        log = tmp_path / f"{name}.log"
        with open(log, "wb") as out:
            popen = subprocess.Popen(
                args,
                cwd=tmp_path,
                env=child_env(**env),
                stdout=out,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )
        process = Process(popen, log)
        started.append(process)
        return process

    yield start
    for process in started:
        if process.alive():
            process.popen.send_signal(signal.SIGTERM)
    for process in started:
        try:
            process.popen.wait(10)
        except subprocess.TimeoutExpired:
            pass
        try:  # whatever the group still holds: server workers, a hung child
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.popen.wait()


def pg_bin(name: str) -> str:
    found = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"))
    if found:
        return found[-1]
    on_path = shutil.which(name)
    if not on_path:
        pytest.fail(f"PostgreSQL's {name} not found; `make deploy-tests` installs it")
    return on_path


def as_pg_user(args: list[str]) -> list[str]:
    return ["runuser", "-u", PG_USER, "--", *args] if os.geteuid() == 0 else args


@pytest.fixture(scope="session")
def postgres() -> Iterator[str]:
    """A fresh PostgreSQL cluster on 127.0.0.1; yields its connection string."""
    # Not under pytest's own temporary folder: that one is private to root.
    base = Path(tempfile.mkdtemp(prefix="tickloom-pg-"))
    data = base / "data"
    if os.geteuid() == 0:
        pw = pwd.getpwnam(PG_USER)
        os.chown(base, pw.pw_uid, pw.pw_gid)
    port = free_port()
    subprocess.run(
        as_pg_user([pg_bin("initdb"), "-D", str(data), "-U", "tickloom", "-A", "trust"]),
        check=True,
        capture_output=True,
    )
    options = f"-c listen_addresses=127.0.0.1 -c port={port} -c unix_socket_directories={base}"
    subprocess.run(
        as_pg_user(
            [pg_bin("pg_ctl"), "-D", str(data), "-l", str(base / "log"), "-o", options, "-w"]
            + ["start"]
        ),
        check=True,
        capture_output=True,
    )
    try:
        yield f"host=127.0.0.1 port={port} user=tickloom dbname=postgres"
    finally:
        subprocess.run(
            as_pg_user([pg_bin("pg_ctl"), "-D", str(data), "-m", "immediate", "-w", "stop"]),
            capture_output=True,
        )
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture(scope="session")
def redis_url() -> Iterator[str]:
    """A fresh Redis server on 127.0.0.1 that keeps nothing on disk; yields its URL."""
    server_bin = shutil.which("redis-server") or "/usr/bin/redis-server"
    if not os.path.exists(server_bin):
        pytest.fail("redis-server not found; `make deploy-tests` installs it")
    base = Path(tempfile.mkdtemp(prefix="tickloom-redis-"))
    port = free_port()
    args = [server_bin, "--bind", "127.0.0.1", "--port", str(port), "--dir", str(base)]
    args += ["--save", "", "--appendonly", "no", "--daemonize", "no"]
    with open(base / "log", "wb") as log:
        server = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
    try:
        import redis

        client = redis.Redis(port=port)
        wait_for(lambda: _pings(client), 20, "redis-server answering")
        yield f"redis://127.0.0.1:{port}/0"
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(base, ignore_errors=True)


def _pings(client) -> bool:
    import redis

    try:
        return bool(client.ping())
    except redis.ConnectionError:
        return False
