"""Throughput of both readers against one plain readinto.

A 1 GiB file, held in the page cache, is read whole into host memory by
  (a) nogds_file_reader with positional reads,
  (b) nogds_file_reader through a memory mapping,
  (c) gds_file_reader over the host path (positional reads, no driver),
each with 1, 2 and 4 threads (the file split into one read per thread) and,
for the fallback reader, a few bounce-slice sizes. The baseline is a single
FileIO.readinto of the whole file into the same preallocated buffer. Runs of
a reader alternate with baseline runs, so that load from elsewhere on the
machine touches both alike; every figure is a median over the runs, and the
ratio is the median of baseline time over reader time, pair by pair.

Usage: python bench/readers.py [--size-mib N] [--runs N] [--path FILE]
"""

from __future__ import annotations

import argparse
import ctypes
import os
import random
import statistics
import tempfile
import time

import zarkload.cpp as zc

MIB = 1 << 20
THREADS = (1, 2, 4)
SLICES_KIB = (64, 256, 1024, 4096)


def make_file(path: str, size: int) -> None:
    block = os.urandom(64 * MIB)
    with open(path, "wb") as f:
        written = 0
        while written < size:
            n = min(len(block), size - written)
            f.write(block[:n])
            written += n


def warm_page_cache(path: str) -> None:
    with open(path, "rb", buffering=0) as f:
        while f.read(64 * MIB):
            pass


def host_buffer(size: int) -> int:
    base = zc.cpu_malloc(size)
    if not base:
        raise SystemExit("cannot allocate the destination buffer")
    ctypes.memset(base, 0, size)  # fault every page in before anything is timed
    return base


def timed(run) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def baseline(path: str, base: int, size: int):
    view = memoryview((ctypes.c_char * size).from_address(base)).cast("B")

    def run():
        with open(path, "rb", buffering=0) as f:
            if f.readinto(view) != size:
                raise SystemExit("short readinto")
    return run


def chunks(size: int, parts: int):
    step = -(-size // parts)
    return [(o, min(step, size - o)) for o in range(0, size, step)]


def nogds(fd: int, dst, base: int, size: int, use_mmap: bool, threads: int, slice_kib: int):
    reader = zc.nogds_file_reader(use_mmap, slice_kib * threads, threads, False, -1)

    def run():
        ids = [reader.submit_read(fd, dst, o, n, o) for o, n in chunks(size, threads)]
        if any(reader.wait_read(i) != base + o for i, (o, _) in zip(ids, chunks(size, threads))):
            raise SystemExit("a fallback read failed")
    return run


def gds(path: str, dst, size: int, threads: int):
    fh = zc.gds_file_handle(path, False, False)
    reader = zc.gds_file_reader(threads, False, -1)

    def run():
        ids = [reader.submit_read(fh, dst, o, n, o, size) for o, n in chunks(size, threads)]
        if any(reader.wait_read(i) != n for i, (_, n) in zip(ids, chunks(size, threads))):
            raise SystemExit("a direct-storage read failed")
    return run


def verify(path: str, base: int, size: int) -> None:
    rng = random.Random(size)
    with open(path, "rb") as f:
        for _ in range(16):
            at = rng.randrange(0, size - 4096)
            f.seek(at)
            if f.read(4096) != ctypes.string_at(base + at, 4096):
                raise SystemExit(f"bytes at {at} differ from the file")


def measure(run, base_run, runs: int, path: str, base: int, size: int):
    """Median reader time, median baseline time and median pairwise ratio."""
    ctypes.memset(base, 0, size)
    run()  # warm-up: first touch of the bounce buffer, thread start-up
    verify(path, base, size)
    pairs = [(timed(base_run), timed(run)) for _ in range(runs)]
    return (statistics.median(r for _, r in pairs), statistics.median(b for b, _ in pairs),
            statistics.median(b / r for b, r in pairs))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--path", help="file to use (created when missing)")
    args = parser.parse_args()
    size = args.size_mib * MIB

    tmp = None
    path = args.path
    if path is None:
        tmp = tempfile.TemporaryDirectory(prefix="zarkload-bench-")
        path = os.path.join(tmp.name, "readers.bin")
    if not os.path.exists(path) or os.path.getsize(path) != size:
        make_file(path, size)
    warm_page_cache(path)

    base = host_buffer(size)
    dst = zc.gds_device_buffer(base, size, False)
    fd = os.open(path, os.O_RDONLY)
    try:
        base_run = baseline(path, base, size)
        configs = []
        for label, use_mmap in (("(a) nogds pread", False), ("(b) nogds mmap", True)):
            for threads in THREADS:
                for slice_kib in SLICES_KIB:
                    configs.append((label, threads, f"{slice_kib} KiB",
                                    nogds(fd, dst, base, size, use_mmap, threads, slice_kib)))
        for threads in THREADS:
            configs.append(("(c) gds host path", threads, "-", gds(path, dst, size, threads)))
        rows = [(label, threads, slice_, *measure(run, base_run, args.runs, path, base, size))
                for label, threads, slice_, run in configs]
    finally:
        os.close(fd)
        zc.cpu_free(base)
        if tmp is not None:
            tmp.cleanup()

    gib = size / (1 << 30)
    base_s = statistics.median(b for *_, b, _ in rows)
    print(f"file {args.size_mib} MiB in the page cache, {args.runs} alternating runs per row, "
          f"{os.cpu_count()} CPUs")
    print(f"baseline readinto (median over all rows): {gib / base_s:.2f} GiB/s "
          f"({base_s * 1e3:.1f} ms)\n")
    print(f"{'reader':<20}{'threads':>8}{'slice':>11}{'GiB/s':>8}{'ms':>8}{'base ms':>9}"
          f"{'ratio':>8}")
    best: dict[str, tuple[float, str]] = {}
    for label, threads, slice_, seconds, base_seconds, ratio in rows:
        where = f"{threads} threads, slice {slice_}"
        if ratio > best.get(label, (0.0, ""))[0]:
            best[label] = (ratio, where)
        print(f"{label:<20}{threads:>8}{slice_:>11}{gib / seconds:>8.2f}{seconds * 1e3:>8.1f}"
              f"{base_seconds * 1e3:>9.1f}{ratio:>7.2f}x")
    print("\nbest ratio to the baseline:")
    for label, (ratio, where) in best.items():
        print(f"  {label:<20}{ratio:5.2f}x  ({where})")


if __name__ == "__main__":
    main()
