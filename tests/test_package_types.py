"""What the type checker makes of calls into the public API.

mypy reads a small program of calls and reports the type of each result, and
the calls it must refuse, as a caller's own type check would.
"""

from __future__ import annotations

import re
import textwrap
from pathlib import Path

import pytest
from mypy import api

ROOT = Path(__file__).resolve().parent.parent

CALLS = [
    ('zarkload.load("m.zark")', 'dict[str, numpy.ndarray'),
    ('zarkload.load("m.zark", device="cpu")', 'dict[str, numpy.ndarray'),
    ('zarkload.load("m.zark", device=("cpu", 0))', 'dict[str, numpy.ndarray'),
    ('zarkload.load("m.zark", device="cuda")',
     "dict[str, zarkload.loading.device.DeviceTensor]"),
    ('zarkload.load("m.zark", device=("rocm", 1))',
     "dict[str, zarkload.loading.device.DeviceTensor]"),
    ('zarkload.open("m.zark").load(device="cuda:1")',
     "dict[str, zarkload.loading.device.DeviceTensor]"),
    ('zarkload.open(b"ZARK...").get("w")', "numpy.ndarray"),
    ('zarkload.open(bytearray(b"ZARK")).get("w", device="cuda")', "zarkload.loading.device.DeviceTensor"),
]

REFUSED = [
    'zarkload.load("m.zark", thread=2)',
    'zarkload.open("m.zark", thread=2)',
    'zarkload.open(bytearray(b"ZARK"), mmap=True)',
    'zarkload.load("m.zark", device=0)',
]


@pytest.fixture(scope="module")
def monkeypatch_module():
    with pytest.MonkeyPatch.context() as patch:
        yield patch


@pytest.fixture(scope="module")
def report(tmp_path_factory, monkeypatch_module) -> dict[int, str]:
    """mypy's messages about the program of calls, by line."""
    # The package as written, not as last installed.
    monkeypatch_module.setenv("MYPYPATH", str(ROOT / "python"))
    lines = ["import zarkload"]
    lines += [f"reveal_type({call})" for call, _ in CALLS]
    lines += REFUSED
    program = tmp_path_factory.mktemp("types") / "calls.py"
    program.write_text("\n".join(lines) + "\n")
    out, err, _ = api.run(["--no-error-summary", "--cache-dir", str(ROOT / ".mypy_cache"),
                           "--python-version", "3.10", "--follow-imports", "silent",
                           str(program)])
    assert not err, err
    messages: dict[int, str] = {}
    for line in out.splitlines():
        m = re.match(r".*calls\.py:(\d+): (.*)", line)
        if m:
            messages[int(m.group(1))] = messages.get(int(m.group(1)), "") + m.group(2)
    return messages


@pytest.mark.parametrize("position, call, revealed",
                         [(i + 2, call, revealed) for i, (call, revealed) in enumerate(CALLS)],
                         ids=[call for call, _ in CALLS])
def test_results_are_typed_by_device(report, position, call, revealed):
    assert "error" not in report.get(position, ""), report[position]
    assert f'Revealed type is "{revealed}' in report.get(position, "")


@pytest.mark.parametrize("position, call",
                         [(len(CALLS) + 2 + i, call) for i, call in enumerate(REFUSED)],
                         ids=REFUSED)
def test_wrong_arguments_are_refused(report, position, call):
    assert "error" in report.get(position, ""), textwrap.shorten(str(report), 400)
