"""The demo is the first thing a new user runs: it must save, load and check
every sample tensor and decode a KV-cache block."""

from __future__ import annotations

from pathlib import Path

from conftest import run_python

DEMO = Path(__file__).parent.parent / "examples" / "demo.py"


def test_demo_round_trips_every_tensor():
    lines = run_python(DEMO.read_text()).stdout.splitlines()
    rows = [line for line in lines if line.endswith(" ok")]
    assert len(rows) == 8
    assert any(" zstd " in row for row in rows) and any(" none " in row for row in rows)
    assert "'general.revision': 2" in lines[0]
    assert lines[-2].endswith("every tensor matches its source")
    assert lines[-1].endswith("8 KV blocks; layer1.V.seq0 decoded, same as written")
