"""The benchmark scripts still run, at sizes small enough for the suite.

Only whether they finish and print their ratios is checked here; the figures
themselves mean nothing at these sizes.
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from conftest import clean_env

BENCH = Path(__file__).resolve().parent.parent / "bench"

CASES = [
    ("codec.py", ["--decode-mib", "2", "--write-mib", "2", "--rounds", "1"], "ratio wall"),
    ("readers.py", ["--size-mib", "8", "--runs", "1"], "best ratio to the baseline"),
    ("peers.py", ["--model-mib", "8", "--pairs", "1"], "| 4 processes holding the model |"),
    ("limits.py", ["--model-mib", "8", "--pairs", "1"], "| mapped load + touch |"),
    ("device.py", ["--size-mib", "16", "--runs", "1"], "vs host load: ratio"),
    ("save.py", ["--size-mib", "4", "--tensors", "4", "--rounds", "1"], "median ratio"),
    ("convert.py", ["--size-mib", "8", "--tensor-mib", "2", "--rounds", "1", "--rss"],
     "ratio"),
    ("format.py", ["--rows", "512", "--cols", "256", "--rounds", "1"], "get_slice 1/8 rows"),
    ("save_speed.py", ["--layers", "1", "--hidden", "128", "--rounds", "1"], "peak disk"),
    ("torch_peers.py", ["--size-mib", "8", "--pairs", "1"], "load_file + touch every page"),
    ("pack_memory.py", ["--size-mib", "4", "--array-mib", "1", "--rounds", "1"],
     "median paired ratio"),
    ("distributed.py", ["--size-mib", "4", "--pairs", "1", "--ranks", "1,2"],
     "ratio wall baseline/group"),
]


@pytest.mark.parametrize("script,args,marker", CASES, ids=[c[0] for c in CASES])
def test_bench_script_runs_small(tmp_path, script, args, marker):
    env = {**clean_env(), "BENCH_DIR": str(tmp_path)}
    done = subprocess.run([sys.executable, str(BENCH / script), *args], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert marker in done.stdout
