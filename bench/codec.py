"""Payload decoding, tensor encoding and container writing against the tools
people would otherwise use, side by side in one run.

  decode  decode_payload_fd of one ZSTD tensor (about 256 MiB of moderately
          compressible bytes), without and with a CRC-32 checksum, against
          decompressing the same frame with
            - python-zstandard (its own bundled zstd), the frame already in
              memory, or read from the file first as ours is;
            - one ZSTD_decompress call of the system libzstd that the module
              links, frame in memory, fresh output buffer: the library's cost
              alone, without our read, checksum and copy;
            - the zstd command line (file to /dev/null).
  encode  encode_file_tensors of the same bytes against `zstd -3 --single-thread`
  write   write_file of a 1 GiB raw payload against `cp`, and against
          os.copy_file_range from this process (the kernel path cp takes), with
          the payload area page-aligned (alignment 4096) and at the default
          alignment of 32, where every page copied straddles two output pages

Each case runs ours and its baselines in turn, several rounds, and prints the
medians and the ratio baseline time / our time: 1.0 is parity, above 1 we are
faster. Targets are 0.9 or better. Decoding is shown twice from the same run:
for the first of two calls in a row and for the second (see race). Wall time is what a user waits; CPU time
(user + system, of this process or of the child tool) is also shown because it
is far steadier on a machine shared with other work.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import resource
import statistics
import subprocess
import tempfile
import time
import zlib

import zstandard

import zarkload.cpp as zc

ZSTD_LEVEL = 3
TARGET = 0.9


def weight_like(n: int) -> bytes:
    """Bytes shaped like 16-bit weights: random low bytes, and high bytes
    (sign and exponent) drawn from a few common values."""
    exponents = bytes([0x3B, 0x3C, 0x3C, 0x3D, 0x3D, 0x3D, 0xBC, 0xBC, 0xBD, 0xBD, 0xBD, 0x3E,
                       0xBE, 0x3A, 0xBA, 0xBB])
    table = bytes(exponents[i % len(exponents)] for i in range(256))
    out = bytearray(n)
    out[0::2] = os.urandom(n // 2)
    out[1::2] = os.urandom(n // 2).translate(table)
    return bytes(out)


def system_zstd_decompress(frame: bytes, size: int):
    """One ZSTD_decompress of the system libzstd into freshly malloc'ed memory,
    as python-zstandard does with its own copy of the library."""
    lib = ctypes.CDLL("libzstd.so.1")
    lib.ZSTD_decompress.restype = ctypes.c_size_t
    lib.ZSTD_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p,
                                    ctypes.c_size_t]
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]

    def run():
        out = libc.malloc(size)
        try:
            if lib.ZSTD_decompress(out, size, frame, len(frame)) != size:
                raise SystemExit("system libzstd did not decode the frame")
        finally:
            libc.free(out)
    return run


def read_file(path: str) -> bytes:
    with open(path, "rb", buffering=0) as f:
        return f.read()


def cpu_seconds() -> float:
    """User + system time of this process and of its finished children."""
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        total += usage.ru_utime + usage.ru_stime
    return total


def timed(fn) -> tuple[float, float]:
    wall, cpu = time.perf_counter(), cpu_seconds()
    fn()
    return time.perf_counter() - wall, cpu_seconds() - cpu


def race(title: str, ours, baselines: dict, rounds: int, between=lambda: None,
         twice: bool = False) -> None:
    """Runs ours and every baseline once per round, the order rotating from
    round to round, and reports medians. Ratios are medians of the per-round
    ratios, which cancels most of the drift of a shared machine's load.

    With `twice`, each contender runs two calls back to back per turn, and the
    two are reported apart: the first follows the other contenders' work, the
    second its own, as one tensor follows another in a model load. They differ
    where memory the kernel hands out is dear when it was not just freed, as
    on a virtual machine that returns idle memory to its host."""
    runners = [("zarkload", ours), *baselines.items()]
    calls = ["first call", "second call"] if twice else [""]
    times = {(name, c): [] for name, _ in runners for c in calls}
    for r in range(rounds):
        for name, fn in runners[r % len(runners):] + runners[:r % len(runners)]:
            for c in calls:
                times[(name, c)].append(timed(fn))
            between()

    for c in calls:
        def median_ms(name, i):
            return statistics.median(t[i] for t in times[(name, c)]) * 1e3

        def median_ratio(name, i):
            return statistics.median(b[i] / o[i] for b, o in
                                     zip(times[(name, c)], times[("zarkload", c)]))

        print(f"{title}{', ' + c if c else ''}")
        print(f"  {'':34} {'wall ms':>9} {'cpu ms':>9}   ratio wall   cpu")
        print(f"  {'zarkload':34} {median_ms('zarkload', 0):9.1f} {median_ms('zarkload', 1):9.1f}")
        for name in baselines:
            wall, cpu = median_ratio(name, 0), median_ratio(name, 1)
            verdict = "ok" if max(wall, cpu) >= TARGET else "below target"
            print(f"  {name:34} {median_ms(name, 0):9.1f} {median_ms(name, 1):9.1f}   "
                  f"{wall:10.2f} {cpu:5.2f}  {verdict}")


def bench_decode(workdir: str, data: bytes, rounds: int) -> None:
    frame = zstandard.ZstdCompressor(level=ZSTD_LEVEL).compress(data)
    path = os.path.join(workdir, "frame.zst")
    with open(path, "wb") as f:
        f.write(frame)
    crc = zlib.crc32(frame).to_bytes(4, "little") + bytes(28)
    print(f"decode: {len(data) / 2**20:.0f} MiB logical, frame {len(frame) / 2**20:.0f} MiB "
          f"(ratio {len(frame) / len(data):.2f})")

    destination = zc.cpu_malloc(len(data))
    fd = os.open(path, os.O_RDONLY)
    try:
        def decode(checksum_type, checksum):
            return lambda: zc.decode_payload_fd(fd, path, "t", 0, len(frame), len(data), 1, 1, 0,
                                                checksum_type, checksum, destination, False)

        decode(1, crc)()  # warm the page cache and the destination
        dctx = zstandard.ZstdDecompressor()
        baselines = {
            "python-zstandard (frame in memory)": lambda: dctx.decompress(frame),
            "python-zstandard (file read first)": lambda: dctx.decompress(read_file(path)),
            "system libzstd (frame in memory)": system_zstd_decompress(frame, len(data)),
            "zstd -d (file to /dev/null)": lambda: subprocess.run(
                ["zstd", "-d", "-q", "-c", path], stdout=subprocess.DEVNULL, check=True),
        }
        race("  decode_payload_fd, no checksum", decode(0, bytes(32)), baselines, rounds,
             twice=True)
        race("  decode_payload_fd, CRC-32", decode(1, crc), baselines, rounds, twice=True)
    finally:
        os.close(fd)
        zc.cpu_free(destination)


def bench_encode(workdir: str, data: bytes, rounds: int) -> None:
    source = os.path.join(workdir, "tensor.bin")
    with open(source, "wb") as f:
        f.write(data)
    record = dict(name="t", logical_dtype="BF16", shape=[len(data) // 2],
                  logical_nbytes=len(data), stored_nbytes=len(data), src_filename=source,
                  src_offset=0)
    ours_out = os.path.join(workdir, "encoded.bin")
    cli_out = os.path.join(workdir, "cli.zst")

    def ours():
        zc.encode_file_tensors(ours_out, [record], 1, ZSTD_LEVEL, 1.0)

    def cli():
        subprocess.run(["zstd", f"-{ZSTD_LEVEL}", "--single-thread", "-q", "-f", source,
                        "-o", cli_out], check=True)

    print(f"encode: {len(data) / 2**20:.0f} MiB at level {ZSTD_LEVEL}")
    race("  encode_file_tensors", ours, {f"zstd -{ZSTD_LEVEL} --single-thread": cli}, rounds)
    print(f"  sizes: ours {os.path.getsize(ours_out):,}, zstd {os.path.getsize(cli_out):,} bytes")
    os.unlink(ours_out)
    os.unlink(cli_out)


def bench_write(workdir: str, mib: int, rounds: int) -> None:
    source = os.path.join(workdir, "raw.bin")
    with open(source, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(mib):
            f.write(block)
    n = mib << 20
    record = dict(name="t", logical_dtype="U8", shape=[n], payload_offset=0,
                  src_filename=source, src_offset=0)
    out = os.path.join(workdir, "out.zark")

    def copy_file_range(offset):
        with open(source, "rb") as src, open(out, "wb", buffering=0) as dst:
            dst.write(bytes(offset))
            left = n
            while left:
                left -= os.copy_file_range(src.fileno(), dst.fileno(), left)

    def settle():
        # Each run starts with no dirty pages and no output file.
        if os.path.exists(out):
            os.unlink(out)
        os.sync()

    print(f"write: {mib} MiB raw payload")
    settle()
    for alignment in (4096, 32):
        metadata = {"general.alignment": alignment}
        zc.write_file(out, [record], metadata, alignment)
        header = os.path.getsize(out) - n  # where the payload starts
        settle()
        race(f"  write_file, alignment {alignment}",
             lambda: zc.write_file(out, [record], metadata, alignment),
             {"cp": lambda: subprocess.run(["cp", source, out], check=True),
              "os.copy_file_range (this process)": lambda: copy_file_range(header)},
             rounds, settle)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--decode-mib", type=int, default=256)
    parser.add_argument("--write-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", choices=["decode", "encode", "write"])
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="zarkload-bench-") as workdir:
        if args.only in (None, "decode", "encode"):
            data = weight_like(args.decode_mib << 20)
            if args.only in (None, "decode"):
                bench_decode(workdir, data, args.rounds)
            if args.only in (None, "encode"):
                bench_encode(workdir, data, args.rounds)
            del data
        if args.only in (None, "write"):
            bench_write(workdir, args.write_mib, args.rounds)


if __name__ == "__main__":
    main()
