"""Device loads through the stand-in GPU runtime against host loads of the same file.

There is no GPU here: the stand-in runtime and direct-storage driver of
tests/fakes put host memory behind device pointers. What this measures is
the device path's own work (arena allocation, the readers with their device
tables, the pinned bounce copies, synchronisation, DeviceTensor objects)
against `zarkload.load` to NumPy arrays, both reading the same page-cache-warm
container. Runs alternate: host, device with the direct-storage reader, host,
device with the fallback reader, ... Each device figure is the median, over
the runs, of host time divided by device time for adjacent runs (above 1: the
device path is faster).

Usage: python bench/device.py [--size-mib N] [--runs N] [--threads N]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MIB = 1 << 20
FAKES = Path(__file__).resolve().parent.parent / "tests" / "fakes"


def build_stand_ins(root: Path) -> dict[str, str]:
    """The environment that points zarkload at freshly built stand-ins."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        raise SystemExit("bench/device.py needs a C compiler for the stand-in libraries")
    # A preloaded sanitizer runtime is for the interpreter, not for the compiler.
    compiler_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    for source, name in (("fake_gpu_runtime.c", "libcudart.so"),
                         ("fake_cufile.c", "libcufile.so.0")):
        subprocess.run([cc, "-shared", "-fPIC", "-O2", "-fvisibility=hidden", "-o",
                        str(root / name), str(FAKES / source)], check=True, env=compiler_env)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZARKLOAD_", "FAKE_"))}
    env.update(ZARKLOAD_GPU_RUNTIME=str(root / "libcudart.so"), LD_LIBRARY_PATH=str(root))
    return env


def make_container(path: str, size: int) -> None:
    import numpy as np

    import zarkload
    rng = np.random.default_rng(0)
    count = max(1, size // (16 * MIB))
    tensors = {f"layer{i}.w": rng.standard_normal(16 * MIB // 4, dtype=np.float32)
               for i in range(count)}
    tensors["smooth"] = np.repeat(rng.standard_normal(MIB // 4, dtype=np.float32), 8)
    zarkload.save(tensors, path, compression="zstd")


def measure(path: str, runs: int, threads: int) -> None:
    """Runs in the process that has the stand-ins in its environment."""
    import zarkload
    from zarkload.loading import device as _device

    with open(path, "rb") as f:  # warm the page cache
        while f.read(64 * MIB):
            pass
    target = _device.parse_device("cuda:0")
    ratios: dict[str, list[float]] = {"direct": [], "fallback": []}
    with zarkload.open(path) as f:
        nbytes = sum(f.info(n).logical_nbytes for n in f.keys())
        f.load(threads=threads)  # first touches out of the way
        _device.load_tensors(f, None, target, threads)
        for _ in range(runs):
            for reader in ratios:
                start = time.perf_counter()
                f.load(threads=threads)
                host = time.perf_counter() - start
                start = time.perf_counter()
                _device.load_tensors(f, None, target, threads, reader=reader)
                device = time.perf_counter() - start
                ratios[reader].append(host / device)
    print(f"{nbytes / MIB:.0f} MiB, {threads} threads, {runs} paired runs, page cache warm")
    for reader, values in ratios.items():
        print(f"  device load ({reader} reader) vs host load: ratio {statistics.median(values):.2f}"
              f" (host time / device time, median of pairs)")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size-mib", type=int, default=256)
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--measure", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.measure:
        return measure(args.measure, args.runs, args.threads)
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        path = os.path.join(tmp, "model.zark")
        make_container(path, args.size_mib * MIB)
        env = build_stand_ins(Path(tmp))
        subprocess.run([sys.executable, __file__, "--measure", path, "--runs", str(args.runs),
                        "--threads", str(args.threads)], env=env, check=True)


if __name__ == "__main__":
    sys.exit(main())
