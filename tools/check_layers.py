#!/usr/bin/env python3
"""Checks that includes between the folders of src/ only point downwards.

Each folder is a layer; a file in one layer may include its own layer's
headers and those of the layers below it, never those above. Prints every
offending line as file:line: text and exits 1 if there is any.

Usage: tools/check_layers.py [source root, default: src beside this script]
"""

import re
import sys
from pathlib import Path

# Bottom to top. cron sits below schedule: the schedule variant holds a cron
# expression, never the other way round.
LAYERS = ["common", "time", "cron", "schedule", "registry", "executor", "module"]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')


def check(root: Path) -> list[str]:
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems = []
    folders = sorted(p for p in root.iterdir() if p.is_dir())
    for folder in folders:
        if folder.name not in rank:
            problems.append(f"{folder}: folder is not a known layer; add it to LAYERS")
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in {".hpp", ".cpp", ".h", ".cc"}:
                continue
            lines = path.read_text(encoding="utf-8").splitlines()
            for number, line in enumerate(lines, start=1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                if target not in rank:
                    problems.append(f"{path}:{number}: {line.strip()}  (unknown layer '{target}')")
                elif rank[target] > rank[folder.name]:
                    problems.append(
                        f"{path}:{number}: {line.strip()}  ({folder.name} may not include {target})"
                    )
    return problems


def main() -> int:
    default = Path(__file__).resolve().parent.parent / "src"
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_layers: {len(problems)} include(s) against the layer order", file=sys.stderr)
        return 1
    print("check_layers: " + " <- ".join(LAYERS) + ": ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
