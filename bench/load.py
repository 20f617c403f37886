"""End-to-end load throughput of a sample container, per reader and decoder.

Builds a ~512 MiB sample (raw, ZSTD-compressed and checksummed tensors) and
prints the same table as `zarkload bench`. The baseline is numpy.fromfile of
the same bytes, one tensor at a time, in the same run.
"""

from __future__ import annotations

import os
import statistics
import sys
import tempfile
import time

import numpy as np

import zarkload
from zarkload.cli.bench import bench_file


def main() -> None:
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        raw = os.path.join(tmp, "raw.zark")
        mixed = os.path.join(tmp, "mixed.zark")
        tensors = {f"layer{i}.w": rng.standard_normal((2048, 8192), dtype=np.float32)
                   for i in range(8)}
        zarkload.save(tensors, raw)
        smooth = {f"layer{i}.w": np.repeat(rng.standard_normal(2048 * 1024, dtype=np.float32), 8)
                  for i in range(4)}
        zarkload.save(smooth, mixed, compression="zstd", checksum="crc32")

        nbytes = sum(t.nbytes for t in tensors.values())
        with zarkload.open(raw) as f:
            spans = [(f.header_length + f.info(n).payload_offset, f.info(n)) for n in f.keys()]

        def baseline() -> None:
            with open(raw, "rb") as fh:
                for offset, info in spans:
                    fh.seek(offset)
                    np.fromfile(fh, dtype=np.float32, count=info.logical_nbytes // 4)

        times = []
        for _ in range(5):
            t = time.perf_counter()
            baseline()
            times.append(time.perf_counter() - t)
        base_gbps = nbytes / statistics.median(times) / 1e9
        print(f"baseline numpy.fromfile: {base_gbps:.2f} GB/s")
        for path in (raw, mixed):
            print(f"\n{os.path.basename(path)}")
            for row in bench_file(path, threads=4, repeat=5):
                ratio = f"  ({row['gbps'] / base_gbps:.2f}x baseline)" if path == raw else ""
                print(f"  {row['path']:<30} {row['gbps']:7.2f} GB/s{ratio}")


if __name__ == "__main__":
    sys.exit(main())
