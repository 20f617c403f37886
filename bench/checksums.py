"""Payload digests against zlib and hashlib over the same 1 GiB file range.

Writes a 1 GiB file, reads it once so that it sits in the page cache, then
times payload_crc32_fd against zlib.crc32 and payload_sha256_fd against
hashlib.sha256. Each baseline reads the range the same way the native code
does (16 MiB blocks into one reused buffer, the largest block the native
functions may use) and digests block by block. Runs are interleaved; medians
and ratios (baseline time / our time) are printed.
"""

from __future__ import annotations

import hashlib
import os
import statistics
import tempfile
import time
import zlib

import zarkload.cpp as zc

SIZE = 1 << 30
BLOCK = 16 << 20
CRC_RUNS = 5
SHA_RUNS = 3  # SHA-256 is slow enough that a few runs settle the median


def python_digest(fd: int, size: int, update) -> None:
    buf = bytearray(BLOCK)
    view = memoryview(buf)
    offset = 0
    while offset < size:
        n = os.preadv(fd, [view[:min(BLOCK, size - offset)]], offset)
        update(view[:n])
        offset += n


def zlib_crc32(fd: int, size: int) -> int:
    crc = 0

    def update(chunk):
        nonlocal crc
        crc = zlib.crc32(chunk, crc)
    python_digest(fd, size, update)
    return crc


def hashlib_sha256(fd: int, size: int) -> bytes:
    h = hashlib.sha256()
    python_digest(fd, size, h.update)
    return h.digest()


def make_file(directory: str) -> str:
    path = os.path.join(directory, "payload.bin")
    pattern = os.urandom(BLOCK)
    with open(path, "wb") as f:
        for _ in range(SIZE // BLOCK):
            f.write(pattern)
    with open(path, "rb") as f:  # warm the page cache
        while f.read(BLOCK):
            pass
    return path


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def compare(name: str, ours, baseline, baseline_name: str, target: float, runs: int) -> None:
    our_times, base_times = [], []
    for _ in range(runs):
        t_ours, v_ours = timed(ours)
        t_base, v_base = timed(baseline)
        assert v_ours == v_base, name
        our_times.append(t_ours)
        base_times.append(t_base)
    mo, mb = statistics.median(our_times), statistics.median(base_times)
    gib = SIZE / (1 << 30)
    print(f"{name:18s} median {mo * 1e3:8.1f} ms  ({gib / mo:5.2f} GiB/s)")
    print(f"{baseline_name:18s} median {mb * 1e3:8.1f} ms  ({gib / mb:5.2f} GiB/s)")
    print(f"  ratio {mb / mo:.2f}x  (target >= {target}), {runs} runs")


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = make_file(tmp)
        fd = os.open(path, os.O_RDONLY)
        try:
            print("range: 1 GiB in the page cache; runs interleaved")
            compare("payload_crc32_fd", lambda: zc.payload_crc32_fd(fd, path, 0, SIZE),
                    lambda: zlib_crc32(fd, SIZE), "zlib.crc32", 2.0, CRC_RUNS)
            compare("payload_sha256_fd", lambda: zc.payload_sha256_fd(fd, path, 0, SIZE),
                    lambda: hashlib_sha256(fd, SIZE), "hashlib.sha256", 0.95, SHA_RUNS)
        finally:
            os.close(fd)


if __name__ == "__main__":
    main()
