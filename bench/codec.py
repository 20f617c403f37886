"""Payload decoding, tensor encoding and container writing against the tools
people would otherwise use, side by side in one run.

  decode  decode_payload_fd of one ZSTD tensor (about 256 MiB of moderately
          compressible bytes), without and with a CRC-32 checksum, against
          decompressing the same frame with python-zstandard (frame already in
          memory) and with the zstd command line (file to /dev/null)
  encode  encode_file_tensors of the same bytes against `zstd -3 --single-thread`
  write   write_file of a 1 GiB raw payload against `cp`

Each case runs ours and its baselines in turn, several rounds, and prints the
medians and the ratio baseline time / our time: 1.0 is parity, above 1 we are
faster. Targets are 0.9 or better.
"""

from __future__ import annotations

import argparse
import os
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


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def race(title: str, ours, baselines: dict, rounds: int, between=lambda: None) -> None:
    """Runs ours and every baseline once per round, in turn, and reports medians."""
    times = {"zarkload": [], **{name: [] for name in baselines}}
    for _ in range(rounds):
        for name, fn in [("zarkload", ours), *baselines.items()]:
            times[name].append(timed(fn))
            between()
    ours_median = statistics.median(times["zarkload"])
    print(f"{title}")
    print(f"  {'zarkload':34} median {ours_median * 1e3:9.1f} ms")
    for name in baselines:
        median = statistics.median(times[name])
        ratio = median / ours_median
        verdict = "ok" if ratio >= TARGET else f"below target {TARGET}"
        print(f"  {name:34} median {median * 1e3:9.1f} ms   ratio {ratio:5.2f}  {verdict}")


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
            "zstd -d (file to /dev/null)": lambda: subprocess.run(
                ["zstd", "-d", "-q", "-c", path], stdout=subprocess.DEVNULL, check=True),
        }
        race("  decode_payload_fd, no checksum", decode(0, bytes(32)), baselines, rounds)
        race("  decode_payload_fd, CRC-32", decode(1, crc), baselines, rounds)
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

    def settle():
        # Each run starts with no dirty pages and no output file.
        if os.path.exists(out):
            os.unlink(out)
        os.sync()

    print(f"write: {mib} MiB raw payload")
    settle()
    race("  write_file", lambda: zc.write_file(out, [record], {}, 32),
         {"cp": lambda: subprocess.run(["cp", source, out], check=True)}, rounds, settle)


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
