"""What the storage options of zarkload.save buy, side by side in one run.

On weight-like data (N(0, 0.02) drawn once, stored as BF16 and as F16):

  size    compressed size of the same tensors at ZSTD levels 1 (the default)
          and 3: unshuffled, byte-shuffled (both stored whole, one frame per
          tensor, and shuffled in the default 1 MiB chunks), against the
          `zstd` command line at the same level over the raw bytes.
  decode  ZarkFile.load of one large compressed tensor with 2 threads: stored
          in chunks (decoded in parallel) against stored as one frame.
  slice   get_slice(name)[:rows/8] against loading the whole tensor, for the
          tensor stored raw and stored chunked.

Timed cases alternate ours and the baseline, several rounds, and print the
median of the paired ratios baseline / ours (above 1: ours is faster). The
files are read right after they were written, so the page cache is warm.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import tempfile
import time

import ml_dtypes
import numpy as np

import zarkload

LEVELS = (1, 3)
DTYPES = {"BF16": ml_dtypes.bfloat16, "F16": np.float16}


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def paired(ours, baseline, rounds: int) -> tuple[float, float, float]:
    """Median seconds of ours and of the baseline, and the median paired ratio
    baseline / ours, the two run alternately."""
    mine, theirs, ratios = [], [], []
    for r in range(rounds):
        pair = (ours, baseline) if r % 2 == 0 else (baseline, ours)
        first, second = timed(pair[0]), timed(pair[1])
        a, b = (first, second) if r % 2 == 0 else (second, first)
        mine.append(a)
        theirs.append(b)
        ratios.append(b / a)
    return statistics.median(mine), statistics.median(theirs), statistics.median(ratios)


def cli_size(raw: bytes, tmp: str, level: int) -> int:
    src = os.path.join(tmp, "raw.bin")
    with open(src, "wb") as f:
        f.write(raw)
    out = subprocess.run(["zstd", f"-{level}", "-q", "-c", src], check=True,
                         capture_output=True).stdout
    os.unlink(src)
    return len(out)


def size_rows(arrays: dict[str, np.ndarray], tmp: str, level: int) -> list[tuple[str, ...]]:
    rows = []
    path = os.path.join(tmp, "size.zark")
    raw = b"".join(a.tobytes() for a in arrays.values())
    cli = cli_size(raw, tmp, level)
    for label, kwargs in [("unshuffled, whole", {"shuffle": False, "chunk_size": None}),
                          ("shuffled, whole", {"shuffle": True, "chunk_size": None}),
                          ("shuffled, 1 MiB chunks", {"shuffle": True})]:
        summary = zarkload.save(arrays, path, compression="zstd", level=level, min_ratio=1.0,
                                **kwargs)
        rows.append((label, f"{summary.ratio:.4f}", f"{cli / len(raw):.4f}",
                     f"{summary.stored_nbytes / cli:.3f}"))
    return rows


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rows", type=int, default=8192, help="rows of the large tensor")
    p.add_argument("--cols", type=int, default=8192, help="columns of the large tensor")
    p.add_argument("--rounds", type=int, default=7)
    args = p.parse_args()
    rng = np.random.default_rng(0)
    base = rng.normal(0, 0.02, size=(args.rows, args.cols)).astype(np.float32)
    small = {f"layer{i}.w": rng.normal(0, 0.02, size=(max(8, args.rows // 8), args.cols))
             .astype(np.float32) for i in range(4)}
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        print("sizes are stored bytes / raw bytes (lower is better)")
        print(f"{'dtype':6} {'level':>5} {'zarkload storage':24} {'ratio':>8} {'zstd CLI':>9} "
              f"{'ours/CLI':>9}")
        for dtype, np_dtype in DTYPES.items():
            arrays = {k: v.astype(np_dtype) for k, v in small.items()}
            for level in LEVELS:
                for row in size_rows(arrays, tmp, level):
                    print(f"{dtype:6} {level:5} {row[0]:24} {row[1]:>8} {row[2]:>9} "
                          f"{row[3]:>9}")

        big = base.astype(ml_dtypes.bfloat16)
        chunked, whole, raw = (os.path.join(tmp, n) for n in ("c.zark", "w.zark", "r.zark"))
        zarkload.save({"w": big}, chunked, compression="zstd")
        zarkload.save({"w": big}, whole, compression="zstd", chunk_size=None)
        zarkload.save({"w": big}, raw)
        mib = big.nbytes / (1 << 20)
        print(f"\nwarm page cache; one BF16 tensor of {mib:.0f} MiB, {args.rounds} rounds, "
              "ratio = baseline time / our time (median of pairs)")
        print(f"{'case':44} {'ours s':>8} {'base s':>8} {'ratio':>7} {'target':>7}")

        def load(path: str):
            return lambda: zarkload.load(path, threads=2)

        ours, theirs, ratio = paired(load(chunked), load(whole), args.rounds)
        print(f"{'load 2 threads: chunked vs one frame':44} {ours:8.3f} {theirs:8.3f} "
              f"{ratio:7.2f} {'1.6':>7}")
        eighth = args.rows // 8
        for label, path in [("raw", raw), ("chunked", chunked)]:
            def part(path=path):
                with zarkload.open(path) as f:
                    f.get_slice("w")[:eighth]
            ours, theirs, ratio = paired(part, load(path), args.rounds)
            print(f"{'get_slice 1/8 rows vs full load, ' + label:44} {ours:8.3f} {theirs:8.3f} "
                  f"{ratio:7.2f} {'4.0':>7}")


if __name__ == "__main__":
    main()
