"""The demo is the first thing a new user runs: it must write, load and check
every sample tensor."""

from __future__ import annotations

from pathlib import Path

from conftest import run_python

DEMO = Path(__file__).parent.parent / "examples" / "demo.py"


def test_demo_round_trips_every_tensor():
    proc = run_python(DEMO.read_text())
    lines = proc.stdout.splitlines()
    rows = [line for line in lines if line.endswith(" ok")]
    assert len(rows) == 8
    assert any(" ZSTD " in row for row in rows) and any(" none " in row for row in rows)
    assert lines[-1].endswith("every tensor matches its source")
    assert "'general.revision': '2'" in lines[0]
