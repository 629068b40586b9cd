"""tools/check_layers.py on small source trees: what it rejects and what it lets through.

Run by `make check-layers` before the check of src/ itself.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

CHECKER = Path(__file__).resolve().parent / "check_layers.py"


def run_checker(tree: dict[str, str], root: Path) -> subprocess.CompletedProcess:
    for name, text in tree.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return subprocess.run(
        [sys.executable, str(CHECKER), str(root)], cwd=root, capture_output=True, text=True
    )


CLEAN = {
    "common/error.hpp": "#pragma once\n",
    "time/clock.hpp": '#pragma once\n#include "common/error.hpp"\n',
    # A .cpp including its own header is not a cycle, nor is a diamond.
    "time/clock.cpp": '#include "time/clock.hpp"\n#include "time/zone.hpp"\n',
    "time/zone.hpp": '#pragma once\n#include "time/civil.hpp"\n#include <vector>\n',
    "time/zone.cpp": '#include "time/zone.hpp"\n#include "time/civil.hpp"\n',
    "time/civil.hpp": '#pragma once\n#include "common/error.hpp"\n',
}


def test_a_clean_tree_passes(tmp_path):
    result = run_checker(CLEAN, tmp_path)
    assert result.returncode == 0, result.stdout
    assert "ok" in result.stdout


@pytest.mark.parametrize(
    "tree, expected",
    [
        (
            {"common/text.cpp": '#include <string>\n\n#include "time/clock.hpp"\n'},
            ['common/text.cpp:3: #include "time/clock.hpp"  (common may not include time)'],
        ),
        (
            {"time/clock.hpp": '#include "gui/window.hpp"\n'},
            ["time/clock.hpp:1: #include \"gui/window.hpp\"  (unknown layer 'gui')"],
        ),
        ({"gui/window.hpp": ""}, ["gui: folder is not a known layer"]),
        (
            # The arrow from a unit may come from either of its files.
            {
                "time/civil.cpp": '#include "time/civil.hpp"\n#include "time/zone.hpp"\n',
                "time/zone.hpp": '#pragma once\n\n#include "time/civil.hpp"\n',
                "time/zone.cpp": '#include "time/zone.hpp"\n',
            },
            [
                "time: include cycle civil -> zone -> civil",
                'time/civil.cpp:2: #include "time/zone.hpp"',
                'time/zone.hpp:3: #include "time/civil.hpp"',
            ],
        ),
        (
            {
                "module/a.cpp": '#include "module/b.hpp"\n',
                "module/b.cpp": '#include "module/c.hpp"\n',
                "module/c.cpp": '#include "module/a.hpp"\n',
                "module/a.hpp": "",
                "module/b.hpp": "",
                "module/c.hpp": "",
            },
            [
                "module: include cycle a -> b -> c -> a",
                'module/a.cpp:1: #include "module/b.hpp"',
                'module/b.cpp:1: #include "module/c.hpp"',
                'module/c.cpp:1: #include "module/a.hpp"',
            ],
        ),
    ],
    ids=["upward-include", "unknown-layer", "unknown-folder", "two-unit-cycle", "three-unit-cycle"],
)
def test_a_broken_tree_is_rejected_with_each_offending_line(tree, expected, tmp_path):
    result = run_checker({**CLEAN, **tree}, tmp_path)
    assert result.returncode == 1, result.stdout
    for text in expected:
        assert text in result.stdout, result.stdout


def test_each_cycle_is_reported_once(tmp_path):
    # Two cycles through one unit: each shows up once, from its smallest unit.
    tree = {
        "module/a.cpp": '#include "module/b.hpp"\n#include "module/c.hpp"\n',
        "module/b.cpp": '#include "module/a.hpp"\n',
        "module/c.cpp": '#include "module/a.hpp"\n',
        "module/a.hpp": "",
        "module/b.hpp": "",
        "module/c.hpp": "",
    }
    result = run_checker(tree, tmp_path)
    cycles = [line for line in result.stdout.splitlines() if "include cycle" in line]
    assert cycles == ["module: include cycle a -> b -> a", "module: include cycle a -> c -> a"]
