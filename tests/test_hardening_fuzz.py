"""The fuzz targets (fuzz/targets.py) inside the test suite: every seed and
every kept regression input through its target, then a short atheris run of
each target against whichever build of the module is installed.

`make fuzz` runs the same targets for minutes each against a build with
coverage and sanitizers; what it finds is kept in tests/fuzz_regressions/
TARGET/ and replayed here for good.
"""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SANITIZER_PRELOAD, clean_env

FUZZ_DIR = Path(__file__).resolve().parent.parent / "fuzz"
REGRESSIONS = Path(__file__).resolve().parent / "fuzz_regressions"
sys.path.insert(0, str(FUZZ_DIR))

import seeds  # noqa: E402
import targets  # noqa: E402

# Inputs per target in the smoke run: a fixed count and seed keep it repeatable.
SMOKE_RUNS = 3000


def kept_inputs() -> list:
    return [pytest.param(path.parent.name, path, id=f"{path.parent.name}/{path.name}")
            for path in sorted(REGRESSIONS.glob("*/*"))]


@pytest.mark.parametrize("target", targets.TARGETS)
def test_seeds_pass_their_target(target):
    made = seeds.make_seeds(target)
    assert made
    for data in made:
        targets.TARGETS[target](data)


@pytest.mark.parametrize("target,path", kept_inputs())
def test_kept_regression_inputs_pass(target, path):
    targets.TARGETS[target](path.read_bytes())


@pytest.mark.skipif(bool(SANITIZER_PRELOAD),
                    reason="under a sanitizer runtime the short run takes minutes; make fuzz covers it")
@pytest.mark.skipif(importlib.util.find_spec("atheris") is None,
                    reason="atheris is not installed (it has no release for this Python)")
@pytest.mark.parametrize("target", targets.TARGETS)
def test_short_fuzz_run(target, tmp_path):
    proc = subprocess.run(
        [sys.executable, str(FUZZ_DIR / "run.py"), target, str(tmp_path / "corpus"),
         f"-runs={SMOKE_RUNS}", "-seed=1", "-timeout=20",
         f"-artifact_prefix={tmp_path}/"],
        env=clean_env(), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    # libFuzzer's closing line: the run went through inputs, not just set-up.
    assert "Done " in proc.stderr, proc.stderr[-3000:]
