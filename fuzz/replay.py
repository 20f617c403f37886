"""Runs every input of a corpus once through its target.

    python fuzz/replay.py TARGET CORPUS_DIR...

`make fuzz` replays each corpus this way under the AddressSanitizer build with
leak detection at exit. libFuzzer's own leak check cannot run inside the
interpreter (it reports every block the interpreter itself never frees), so
leaks on the paths the fuzzer found are caught here instead, with the same
narrow suppressions as `make test-sanitize`.
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import targets  # noqa: E402


def main() -> None:
    if len(sys.argv) < 3 or sys.argv[1] not in targets.TARGETS:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(targets.TARGETS)}}} CORPUS_DIR...")
    target = targets.TARGETS[sys.argv[1]]
    count = 0
    for directory in sys.argv[2:]:
        for path in sorted(Path(directory).glob("*")):
            target(path.read_bytes())
            count += 1
    print(f"replayed {count} inputs of {sys.argv[1]}")


if __name__ == "__main__":
    main()
