"""Runs one fuzz target under atheris (libFuzzer driving Python).

    python fuzz/run.py TARGET CORPUS_DIR [libFuzzer flags...]

The corpus directory is seeded with files the module writes (fuzz/seeds.py)
and keeps what the fuzzer finds, so a later run starts where this one ended.
Kept regression inputs (tests/fuzz_regressions/TARGET) are read as a second
corpus. Coverage of the native code comes from building the module with
-fsanitize=fuzzer-no-link (`make fuzz` does); against a plain build only the
Python side of the harness is measured, which is enough for a smoke run.
"""

from __future__ import annotations

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import atheris  # noqa: E402

import zarkload.cpp  # noqa: E402,F401  (loaded before the harness is instrumented)

with atheris.instrument_imports(include=["targets"]):
    import targets  # noqa: E402

import seeds  # noqa: E402

REGRESSIONS = HERE.parent / "tests" / "fuzz_regressions"


def main() -> None:
    if len(sys.argv) < 3 or sys.argv[1] not in targets.TARGETS:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(targets.TARGETS)}}} CORPUS_DIR [flags]")
    name, corpus, flags = sys.argv[1], Path(sys.argv[2]), sys.argv[3:]
    seeds.write_seeds(name, corpus)
    dirs = [str(corpus)]
    if (REGRESSIONS / name).is_dir():
        dirs.append(str(REGRESSIONS / name))
    target = targets.TARGETS[name]
    atheris.Setup([sys.argv[0], *flags, *dirs], target)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
