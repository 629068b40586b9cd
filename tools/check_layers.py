#!/usr/bin/env python3
"""Checks the include graph of src/.

Between folders: each folder is a layer (tools/layers.txt lists them bottom to
top); a file may include its own layer's headers and those of the layers below
it, never those above.

Within a folder: no include cycles between files. A .cpp and the .hpp of the
same stem count as one unit, so x.cpp including y.hpp is an arrow x -> y; a
chain of arrows that comes back to where it started is a cycle, and the files
on it can be neither read nor split one at a time.

Prints every offending include as file:line: text and every cycle as a chain
followed by the include behind each arrow; exits 1 if there is any.

Usage: tools/check_layers.py [source root, default: src beside this script]
"""

from __future__ import annotations

import re
import sys
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
LAYERS_FILE = HERE / "layers.txt"
SUFFIXES = {".hpp", ".cpp", ".h", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"(([^"/]+)/[^"]*)"')


def read_layers(path: Path = LAYERS_FILE) -> list[str]:
    """The layer folders, bottom to top: every line that is not blank or a comment."""
    lines = (line.strip() for line in path.read_text(encoding="utf-8").splitlines())
    return [line for line in lines if line and not line.startswith("#")]


@dataclass(frozen=True)
class Include:
    path: Path  # the including file
    line: int
    text: str

    def where(self) -> str:
        return f"{shown(self.path)}:{self.line}: {self.text}"


def shown(path: Path) -> str:
    try:
        return str(path.relative_to(Path.cwd()))
    except ValueError:
        return str(path)


def unit(path: Path, root: Path) -> str:
    """x.cpp and x.hpp are one unit, named by their path under root without the suffix."""
    return path.relative_to(root).with_suffix("").as_posix()


def check(root: Path, layers: list[str]) -> list[str]:
    rank = {name: i for i, name in enumerate(layers)}
    problems = []
    for folder in sorted(p for p in root.iterdir() if p.is_dir()):
        if folder.name not in rank:
            problems.append(f"{shown(folder)}: folder is not a known layer; add it to layers.txt")
            continue
        # Arrows between the units of this folder; the first include behind each.
        arrows: dict[str, dict[str, Include]] = {}
        for path in sorted(p for p in folder.rglob("*") if p.suffix in SUFFIXES):
            source = unit(path, root)
            arrows.setdefault(source, {})
            lines = path.read_text(encoding="utf-8").splitlines()
            for number, line in enumerate(lines, start=1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included, target = match.group(1), match.group(2)
                include = Include(path, number, line.strip())
                if target not in rank:
                    problems.append(f"{include.where()}  (unknown layer '{target}')")
                elif rank[target] > rank[folder.name]:
                    problems.append(f"{include.where()}  ({folder.name} may not include {target})")
                elif target == folder.name and (root / included).is_file():
                    destination = unit(root / included, root)
                    if destination != source:
                        arrows[source].setdefault(destination, include)
        for cycle in cycles(arrows):
            names = [Path(u).name for u in cycle + [cycle[0]]]
            steps = [arrows[a][b] for a, b in zip(cycle, cycle[1:] + cycle[:1], strict=True)]
            problems.append(
                f"{shown(folder)}: include cycle {' -> '.join(names)}\n"
                + "\n".join(f"  {step.where()}" for step in steps)
            )
    return problems


def cycles(arrows: dict[str, dict[str, Include]]) -> list[list[str]]:
    """Every elementary cycle, each once: it starts at its smallest unit, and the
    search from a unit only passes through larger ones."""
    found = []

    def walk(start: str, path: list[str]) -> None:
        for nxt in sorted(arrows.get(path[-1], {})):
            if nxt == start:
                found.append(list(path))
            elif nxt > start and nxt not in path:
                walk(start, path + [nxt])

    for start in sorted(on_a_cycle(arrows)):
        walk(start, [start])
    return found


def on_a_cycle(arrows: dict[str, dict[str, Include]]) -> set[str]:
    """The units that lie on some cycle: those that reach themselves again.
    Only they can start one, which keeps the search off the acyclic rest."""

    def reachable(start: str) -> set[str]:
        seen: set[str] = set()
        todo = list(arrows.get(start, {}))
        while todo:
            node = todo.pop()
            if node not in seen:
                seen.add(node)
                todo.extend(arrows.get(node, {}))
        return seen

    return {node for node in arrows if node in reachable(node)}


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE.parent / "src"
    layers = read_layers()
    problems = check(root, layers)
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_layers: {len(problems)} problem(s) in the include graph", file=sys.stderr)
        return 1
    print("check_layers: " + " <- ".join(layers) + ", no include cycles: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
