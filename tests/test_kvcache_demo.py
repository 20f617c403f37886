"""The KV-cache step of the demo writes, parses and decodes a made-up cache."""

from __future__ import annotations

from pathlib import Path

from conftest import run_python

DEMO_KV = Path(__file__).parent.parent / "examples" / "demo_kv.py"


def test_demo_kv_decodes_a_block_back():
    lines = run_python(DEMO_KV.read_text()).stdout.splitlines()
    assert "  entries            : 8" in lines
    assert lines[-1] == "  decoded entry      : layer1.V.seq0, 512 bytes, same as written"
