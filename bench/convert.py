"""safetensors → ZARK conversion and loading, each against its baseline.

Builds a sample safetensors model (weight-like bfloat16 or float16 values,
N(0, 0.02), written by the safetensors package) and, in one run, alternates:

- conversion (raw; and ZSTD with convert's defaults, i.e. level 1, floats
  byte-shuffled, 1 MiB chunks, with CRC-32) against `cp` of the source
  file to the same directory followed by fsync of the copy, the plain I/O
  cost of the same bytes (the conversion flushes its result too);
- zarkload.load of the converted container against safetensors.numpy.load_file
  of the original.

Each pair runs back to back, in alternating order; the medians of the paired
ratios are printed. By default the page cache is warm (the files were just
written or read); --cold evicts both files from the cache (POSIX_FADV_DONTNEED,
after flushing) before every timed run.

The stored sizes are printed at the end, with those of a ZSTD conversion that
keeps each tensor whole and unshuffled (what conversions stored before they
could shuffle and chunk) for comparison.

--rss converts and exports the model in fresh child processes and prints each
one's peak resident memory.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import ml_dtypes
import numpy as np
import safetensors
import safetensors.numpy

import zarkload

from _disk import drop_from_cache


DTYPES = {"bf16": (ml_dtypes.bfloat16, "bfloat16"), "f16": (np.float16, "float16")}


def build_model(path: str, total_mib: int, tensor_mib: int, dtype: str = "bf16") -> None:
    """A model of `total_mib` MiB in tensors of `tensor_mib` MiB; the tensors
    share one buffer of weight-like values (normal, std 0.02) of a 2-byte
    float `dtype`, so building a large model takes little memory."""
    count = tensor_mib << 19  # 2-byte values per tensor
    values = np.random.default_rng(0).normal(0, 0.02, count).astype(np.float32)
    array_dtype, name = DTYPES[dtype]
    data = values.astype(array_dtype)
    specs = {f"model.layers.{i}.weight": safetensors.TensorSpec(
        dtype=name, shape=[count], data_ptr=data.ctypes.data, data_len=data.nbytes)
        for i in range(max(1, total_mib // tensor_mib))}
    safetensors.serialize_file(specs, path)


def timed(run, before=None) -> float:
    if before:
        before()
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def paired(label: str, ours, baseline, rounds: int, before=None) -> None:
    """Runs `ours` and `baseline` `rounds` times each, alternating which goes
    first, and prints the median time of each and the median paired ratio."""
    ours_t, base_t = [], []
    for i in range(rounds):
        if i % 2 == 0:
            ours_t.append(timed(ours, before))
            base_t.append(timed(baseline, before))
        else:
            base_t.append(timed(baseline, before))
            ours_t.append(timed(ours, before))
    ratios = [o / b for o, b in zip(ours_t, base_t)]
    print(f"{label:<50} ours {statistics.median(ours_t):7.3f} s   baseline "
          f"{statistics.median(base_t):7.3f} s   ratio {statistics.median(ratios):5.2f}")


def peak_rss(code: str) -> int:
    """Peak resident bytes of a fresh interpreter running `code`, as its own
    VmHWM says (the rusage figure would start from this process's size, which
    Linux carries over fork and exec)."""
    code = textwrap.dedent(code) + textwrap.dedent("""
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                print(int(line.split()[1]) * 1024)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"child failed: {done.stderr}")
    return int(done.stdout.split()[-1])


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size-mib", type=int, default=1024)
    p.add_argument("--tensor-mib", type=int, default=64)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--dtype", choices=sorted(DTYPES), default="bf16")
    p.add_argument("--cold", action="store_true", help="evict the files before every run")
    p.add_argument("--rss", action="store_true", help="also measure peak memory")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        src = os.path.join(tmp, "model.safetensors")
        raw, packed = os.path.join(tmp, "raw.zark"), os.path.join(tmp, "zstd.zark")
        copy = os.path.join(tmp, "copy.safetensors")
        build_model(src, args.size_mib, args.tensor_mib, args.dtype)
        size = os.path.getsize(src)
        print(f"model: {size / 2**20:.0f} MiB of {args.dtype} in "
              f"{args.size_mib // args.tensor_mib} tensors; "
              f"page cache {'cold (evicted before each run)' if args.cold else 'warm'}; "
              f"{args.rounds} paired rounds\n")
        before = (lambda: drop_from_cache(*(p for p in (src, raw, packed, copy)
                                  if os.path.exists(p)))) if args.cold else None

        def cp() -> None:
            # The conversion flushes its result before renaming it into
            # place, so the copy is flushed too.
            subprocess.run(["cp", src, copy], check=True)
            fd = os.open(copy, os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)

        paired("convert raw vs cp", lambda: zarkload.convert(src, raw), cp,
               args.rounds, before)
        paired("convert zstd + crc32 vs cp",
               lambda: zarkload.convert(src, packed, compression="zstd", checksum="crc32"),
               cp, args.rounds, before)
        paired("zarkload.load(raw) vs safetensors load_file",
               lambda: zarkload.load(raw), lambda: safetensors.numpy.load_file(src),
               args.rounds, before)
        paired("zarkload.load(zstd+crc32) vs safetensors load_file",
               lambda: zarkload.load(packed), lambda: safetensors.numpy.load_file(src),
               args.rounds, before)
        whole = os.path.join(tmp, "whole.zark")
        zarkload.convert(src, whole, compression="zstd", shuffle=False, chunk_size=None)
        print(f"\nstored size: raw {os.path.getsize(raw) / size:.3f}, "
              f"zstd {os.path.getsize(packed) / size:.3f}, zstd whole and unshuffled "
              f"{os.path.getsize(whole) / size:.3f} of the source")
        os.remove(whole)

        if args.rss:
            print(f"\npeak RSS (largest tensor {args.tensor_mib} MiB, model {size / 2**20:.0f} MiB):")
            base = peak_rss("import zarkload")
            print(f"  {'interpreter with zarkload imported':<34} {base / 2**20:8.1f} MiB")
            for label, code in [
                ("convert raw", f"import zarkload; zarkload.convert({src!r}, {raw!r})"),
                ("convert zstd + crc32", f"import zarkload; zarkload.convert({src!r}, "
                                           f"{packed!r}, compression='zstd', checksum='crc32')"),
                ("convert zstd + crc32, command line",
                 f"from zarkload.cli import main; main(['convert', {src!r}, {packed!r}, "
                 f"'--zstd', '1', '--checksum', 'crc32'])"),
                ("export raw container", f"import zarkload; zarkload.export({raw!r}, {copy!r})"),
                ("export zstd container", f"import zarkload; zarkload.export({packed!r}, {copy!r})"),
            ]:
                print(f"  {label:<34} {peak_rss(code) / 2**20:8.1f} MiB")


if __name__ == "__main__":
    sys.exit(main())
