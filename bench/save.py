"""What a CRC-32 on every tensor costs a save and a load, and what a save writes.

Saves the same weight-like tensors (float16, normal with std 0.02) without a
checksum and with CRC-32, alternating, and loads each result the same number
of times, alternating too. The page cache is warm for the loads (each file was
just written). Printed: medians of the paired ratios (checksummed time / plain
time), and the bytes each kind of save passed to write calls (from
/proc/self/io), as a multiple of the model size.
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

import zarkload


def written_bytes() -> int:
    with open("/proc/self/io") as fh:
        return int(fh.read().split("wchar: ")[1].split()[0])


def timed(run) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--size-mib", type=int, default=512)
    p.add_argument("--tensors", type=int, default=32)
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    rng = np.random.default_rng(0)
    each = (args.size_mib << 20) // args.tensors // 2
    tensors = {f"w{i}": (rng.standard_normal(each, dtype=np.float32) * 0.02).astype(np.float16)
               for i in range(args.tensors)}
    size = sum(t.nbytes for t in tensors.values())
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as d:
        plain, crc = os.path.join(d, "plain.zark"), os.path.join(d, "crc.zark")
        save_ratios, load_ratios = [], []
        for _ in range(args.rounds):
            t_plain = timed(lambda: zarkload.save(tensors, plain))
            t_crc = timed(lambda: zarkload.save(tensors, crc, checksum="crc32"))
            save_ratios.append(t_crc / t_plain)
            l_plain = timed(lambda: zarkload.load(plain))
            l_crc = timed(lambda: zarkload.load(crc))
            load_ratios.append(l_crc / l_plain)
        print(f"model: {args.tensors} float16 tensors, {size / 2**20:.0f} MiB; "
              f"{args.rounds} paired rounds, page cache warm for loads")
        print(f"save crc32 / save plain: median ratio {statistics.median(save_ratios):.2f} "
              f"({', '.join(f'{r:.2f}' for r in save_ratios)})")
        print(f"load crc32 / load plain: median ratio {statistics.median(load_ratios):.2f} "
              f"({', '.join(f'{r:.2f}' for r in load_ratios)})")
        for label, kwargs in (("plain", {}), ("crc32", {"checksum": "crc32"}),
                              ("zstd", {"compression": "zstd"})):
            before = written_bytes()
            zarkload.save(tensors, plain, **kwargs)
            print(f"bytes written by a {label} save: {(written_bytes() - before) / size:.2f}x "
                  f"the model")


if __name__ == "__main__":
    main()
