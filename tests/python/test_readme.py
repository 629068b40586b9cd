"""Every Python snippet of the README runs as pasted, and its references resolve.

A snippet may be preceded by a comment that states what running it shows, e.g.
<!-- test: expect output "tick" -->, <!-- test: expect exit code 3 --> or
<!-- test: interrupt after output "started", expect output "stopped" -->.
Without one, a snippet must exit with code 0. A snippet that imports a package
tickloom does not depend on names it, <!-- test: needs sentry_sdk -->, and is
skipped where that package is not installed.
"""

from __future__ import annotations

import importlib.util
import os
import re
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest
import tickloom

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")

PROJECT_URL = "https://github.com/tickloom/tickloom"
RAW_URL = "https://raw.githubusercontent.com/tickloom/tickloom"

# Files that `make bench` writes; the README links to them before they exist.
GENERATED = {"bench/REPORT.md", "bench/lateness.png"}


@dataclass
class Snippet:
    line: int
    code: str
    exit_code: int = 0
    outputs: list[str] = field(default_factory=list)
    interrupt_after: str | None = None
    needs: list[str] = field(default_factory=list)


def parse_directive(text: str, snippet: Snippet) -> None:
    for clause in (c.strip() for c in text.split(",")):
        if m := re.fullmatch(r'expect output "(.+)"', clause):
            snippet.outputs.append(m.group(1))
        elif m := re.fullmatch(r"expect exit code (\d+)", clause):
            snippet.exit_code = int(m.group(1))
        elif m := re.fullmatch(r'interrupt after output "(.+)"', clause):
            snippet.interrupt_after = m.group(1)
        elif m := re.fullmatch(r"needs ([\w.]+)", clause):
            snippet.needs.append(m.group(1))
        else:
            raise ValueError(f"unknown test directive {clause!r}")


def python_snippets(markdown: str) -> list[Snippet]:
    snippets = []
    lines = markdown.splitlines()
    directive = None
    i = 0
    while i < len(lines):
        line = lines[i]
        if m := re.fullmatch(r"<!-- test: (.*) -->", line):
            directive = m.group(1)
        elif line.startswith("```"):
            end = lines.index("```", i + 1)
            if line == "```python":
                snippet = Snippet(line=i + 1, code="\n".join(lines[i + 1 : end]) + "\n")
                if directive:
                    parse_directive(directive, snippet)
                snippets.append(snippet)
            directive = None
            i = end
        elif line.strip():
            directive = None  # a directive applies to the block right below it
        i += 1
    return snippets


SNIPPETS = python_snippets(README)


def child_env(tmp_path: Path) -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [os.path.dirname(tickloom.__file__), env.get("PYTHONPATH")] if p
    )
    env["TMPDIR"] = str(tmp_path)  # snippets that make files keep them to this test
    return env


def test_readme_has_the_snippets_it_promises():
    assert len(SNIPPETS) >= 10
    assert any(s.interrupt_after for s in SNIPPETS)
    assert any(s.exit_code for s in SNIPPETS)


@pytest.mark.parametrize("snippet", SNIPPETS, ids=[f"line{s.line}" for s in SNIPPETS])
def test_snippet_runs(snippet, tmp_path):
    if "fcntl" in snippet.code and sys.platform == "win32":
        pytest.skip("file locks through fcntl are POSIX only")
    for module in snippet.needs:
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed")
    script = tmp_path / "snippet.py"
    script.write_text(snippet.code, encoding="utf-8")
    stdout_path = tmp_path / "stdout.txt"
    with open(stdout_path, "w") as stdout:
        child = subprocess.Popen(
            [sys.executable, str(script)],
            cwd=tmp_path,
            env=child_env(tmp_path),
            stdout=stdout,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            if snippet.interrupt_after:
                deadline = time.monotonic() + 30
                while snippet.interrupt_after not in stdout_path.read_text():
                    assert child.poll() is None, child.communicate()[1]
                    assert time.monotonic() < deadline, "the snippet never got going"
                    time.sleep(0.02)
                child.send_signal(signal.SIGINT)
            _, stderr = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
    output = stdout_path.read_text()
    assert child.returncode == snippet.exit_code, f"stdout:\n{output}\nstderr:\n{stderr}"
    for text in snippet.outputs:
        assert text in output, f"stdout:\n{output}\nstderr:\n{stderr}"


def test_make_targets_named_in_the_readme_exist():
    makefile = (ROOT / "Makefile").read_text()
    targets = set(re.findall(r"^([\w-]+):", makefile, re.M))
    named = set(re.findall(r"`make (\w[\w-]*)`", README))
    named |= set(re.findall(r"^make (\w[\w-]*)", README, re.M))
    assert named, "the README names no make target"
    assert named <= targets, named - targets


def test_links_work_on_a_package_index():
    # The README is also the package's page on the index, where a relative link
    # or image has nothing to point at: files are linked by their absolute URL.
    links = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", README)
    relative = [link for link in links if not link.startswith("https://")]
    assert not relative
    files = [
        m.group(2)
        for link in links
        if (m := re.fullmatch(re.escape(PROJECT_URL) + r"/(blob|tree)/main/(.+)", link))
        or (m := re.fullmatch(re.escape(RAW_URL) + r"/()main/(.+)", link))
    ]
    assert files
    missing = [path for path in files if path not in GENERATED and not (ROOT / path).exists()]
    assert not missing


def test_project_url_is_the_one_in_the_metadata():
    pyproject = (ROOT / "pyproject.toml").read_text()
    assert f'Source = "{PROJECT_URL}"' in pyproject
    foreign = set(
        re.findall(r"https://(?:raw\.)?github(?:usercontent)?\.com/[\w.-]+/[\w.-]+", README)
    )
    assert foreign <= {PROJECT_URL, RAW_URL}, foreign


def test_anchor_links_name_headings():
    anchors = set()
    for heading in re.findall(r"^#+ (.+)$", README, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        anchors.add(slug)
    targets = re.findall(r"\]\(#([^)]+)\)", README)
    assert targets
    assert set(targets) <= anchors, set(targets) - anchors
