"""Each load path beside the physical limit it works against, in one run.

Rows (> 1: zarkload is faster than the reference; a limit is not meant to be
beaten, so ~1 is the goal):
  raw copy load          zarkload.load           vs two threads preadv-ing the file into
                                                    fresh memory
  mapped load + touch    zarkload.load(mmap=True) vs np.memmap of the file, each touching
                         and a touch of every page   every page
  compressed load        zarkload.load in a fresh vs cores x one core's ZSTD decode of the
  (fresh process)        interpreter                 same chunks (libzstd through ctypes,
                                                    into one reused buffer, no unshuffle);
                                                    minor page faults beside those of a
                                                    raw load; and beside the same decode
                                                    into a new buffer of the model's size,
                                                    whose pages the kernel must fault in
                                                    and clear as a fresh load's arrays;
                                                    and beside every core decoding at once
                                                    into reused buffers (libzstd's own
                                                    scaling over the cores)

The model is bf16 weights drawn from N(0, 0.02) in 64 MiB tensors, saved raw
and with the defaults of compression="zstd" (level 1, shuffled 1 MiB chunks).
Sides alternate pair by pair; the ratio quoted is the median of the per-pair
ratios. On a shared machine wall-clock ratios follow the scheduler, so the
compressed row also gives the CPU time of the decode alone over that of the
whole load (1.0: the load costs nothing beyond decoding) and splits the load's
CPU time into user and kernel time (the kernel's share is mostly clearing the
new arrays' pages). The files are read once before the timed runs, and each
row says whether the page cache held them.

Usage: python bench/limits.py [--model-mib N] [--pairs N] [--dir DIR]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import ctypes
import ctypes.util
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from statistics import median

import ml_dtypes
import numpy as np

import zarkload

from peers import MIB, cache_state, paired, seconds, warm

PAGE = os.sysconf("SC_PAGE_SIZE")
TENSOR_MIB = 64


def model(total_mib: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(0)
    count = max(1, total_mib // TENSOR_MIB)
    rows = min(total_mib, TENSOR_MIB) * MIB // 2 // 4096
    return {f"layer.{i}.weight": (rng.standard_normal((rows, 4096), dtype=np.float32) * 0.02)
            .astype(ml_dtypes.bfloat16) for i in range(count)}


def preadv_two_threads(path: str) -> list[np.ndarray]:
    """The file's bytes in fresh memory, in blocks of a tensor's size, two
    threads reading every other block."""
    size = os.path.getsize(path)
    step = TENSOR_MIB * MIB
    blocks = [np.empty(min(step, size - at), np.uint8) for at in range(0, size, step)]
    fd = os.open(path, os.O_RDONLY)
    try:
        def read(first: int) -> None:
            for i in range(first, len(blocks), 2):
                os.preadv(fd, [blocks[i]], i * step)

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            list(pool.map(read, (0, 1)))
    finally:
        os.close(fd)
    return blocks


def touch(array: np.ndarray) -> int:
    """Reads one byte of every page of `array`."""
    return int(array.reshape(-1).view(np.uint8)[::PAGE].sum())


def mapped_and_touched(path: str) -> None:
    for array in zarkload.load(path, mmap=True).values():
        touch(array)


def memmap_and_touched(path: str) -> None:
    touch(np.memmap(path, np.uint8, "r"))


_FRESH = textwrap.dedent("""
    import json, resource, sys, time, zarkload
    def usage():
        u = resource.getrusage(resource.RUSAGE_SELF)
        return u.ru_utime, u.ru_stime, u.ru_minflt
    before = usage()
    start = time.perf_counter()
    zarkload.load(sys.argv[1])
    took = time.perf_counter() - start
    after = usage()
    print(json.dumps([took] + [a - b for a, b in zip(after, before)]))
""")


def fresh_load(path: str) -> tuple[float, float, float, int]:
    """Seconds, user and kernel CPU seconds and minor page faults of one load
    in a new interpreter (its start-up and imports not counted)."""
    out = subprocess.run([sys.executable, "-c", _FRESH, path], check=True,
                         capture_output=True, text=True).stdout
    took, user, kernel, faults = json.loads(out)
    return took, user, kernel, faults


def timed_decode(decoder: OneCoreDecoder, frames: list[bytes],
                 fresh_bytes: int = 0) -> tuple[float, float]:
    """Seconds and CPU seconds of one pass of `decoder` over `frames`; with
    `fresh_bytes`, into a new buffer of that size, as a load decodes into new
    arrays (its allocation and page faults counted)."""
    cpu = time.process_time()
    if fresh_bytes:
        took = seconds(lambda: decoder.decode(frames, np.empty(fresh_bytes, np.uint8)))
    else:
        took = seconds(lambda: decoder.decode(frames))
    return took, time.process_time() - cpu


def timed_parallel_decode(decoders: list[OneCoreDecoder], frames: list[bytes]) -> float:
    """Seconds of one pass over `frames` shared out among `decoders`, each on
    a thread of its own into its reused buffer: what libzstd reaches on every
    core at once, against the ideal of cores x one core."""
    with concurrent.futures.ThreadPoolExecutor(len(decoders)) as pool:
        def run() -> None:
            list(pool.map(lambda i: decoders[i].decode(frames[i::len(decoders)]),
                          range(len(decoders))))
        return seconds(run)


def stored_chunks(path: str) -> list[bytes]:
    with zarkload.open(path) as f, open(path, "rb") as raw:
        assert isinstance(f, zarkload.ZarkFile), "one container, not a sharded model"
        frames = []
        for name in f.keys():
            info = f.info(name)
            for c in info.chunks or ({"payload_offset": info.payload_offset,
                                      "stored_size": info.stored_nbytes},):
                raw.seek(f.header_length + c["payload_offset"])
                frames.append(raw.read(c["stored_size"]))
        return frames


class OneCoreDecoder:
    """libzstd itself, through ctypes, decoding frames one after another on
    the calling thread into one reused buffer: one core's decode rate."""

    def __init__(self) -> None:
        lib = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
        lib.ZSTD_createDCtx.restype = ctypes.c_void_p
        lib.ZSTD_freeDCtx.argtypes = [ctypes.c_void_p]
        lib.ZSTD_decompressDCtx.restype = ctypes.c_size_t
        lib.ZSTD_decompressDCtx.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                            ctypes.c_char_p, ctypes.c_size_t]
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        self._lib, self._context = lib, lib.ZSTD_createDCtx()
        self._out = np.empty(8 * MIB, np.uint8)

    def decode(self, frames: list[bytes], into: np.ndarray | None = None) -> None:
        """Decodes every frame into the reused buffer, or one after another
        into `into`."""
        lib = self._lib
        out = self._out if into is None else into
        at = 0
        for frame in frames:
            got = lib.ZSTD_decompressDCtx(self._context, out.ctypes.data + at, out.nbytes - at,
                                          frame, len(frame))
            if lib.ZSTD_isError(got):
                raise RuntimeError("libzstd failed to decode a chunk")
            if into is not None:
                at += got

    def close(self) -> None:
        if self._context:
            self._lib.ZSTD_freeDCtx(self._context)
            self._context = None

    def __enter__(self) -> "OneCoreDecoder":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model-mib", type=int, default=1024)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--dir", default=os.environ.get("BENCH_DIR"))
    args = parser.parse_args()
    pairs = max(1, args.pairs)
    cores = os.cpu_count() or 1
    tensors = model(args.model_mib)
    size = sum(t.nbytes for t in tensors.values())
    print(f"model: {len(tensors)} bf16 tensors, {size / MIB:.0f} MiB; {cores} cores; "
          f"load average {os.getloadavg()[0]:.1f}")
    rows = []

    def row(work: str, cache: str, figures: str, ratio: float) -> None:
        rows.append((work, cache, figures, f"{ratio:.2f}x"))
        print(f"  {work:<34} {cache:<8} {figures:<52} {ratio:.2f}x", flush=True)

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        raw, packed = os.path.join(tmp, "raw.zark"), os.path.join(tmp, "zstd.zark")
        zarkload.save(tensors, raw)
        zarkload.save(tensors, packed, compression="zstd")
        del tensors

        warm(raw)
        ours, limit, ratio = paired(lambda: zarkload.load(raw),
                                    lambda: preadv_two_threads(raw), pairs)
        row("raw copy load", cache_state(raw), f"{size / ours / 1e9:.2f} vs "
            f"{size / limit / 1e9:.2f} GB/s two-thread preadv", ratio)

        warm(raw)
        ours, limit, ratio = paired(lambda: mapped_and_touched(raw),
                                    lambda: memmap_and_touched(raw), pairs)
        row("mapped load + touch", cache_state(raw), f"{ours * 1e3:.1f} vs "
            f"{limit * 1e3:.1f} ms np.memmap + touch", ratio)

        frames = stored_chunks(packed)
        with contextlib.ExitStack() as stack:
            decoders = [stack.enter_context(OneCoreDecoder()) for _ in range(cores)]
            decoder = decoders[0]
            warm(packed)
            warm(raw)
            ratios, loads, decodes, faults = [], [], [], []
            fresh_ratios, decode_cpu, user_cpu, kernel_cpu = [], [], [], []
            parallel_ratios, scaling = [], []
            for i in range(pairs):
                # The side that goes first alternates.
                if i % 2 == 0:
                    took, user, kernel, minflt = fresh_load(packed)
                    one, one_cpu = timed_decode(decoder, frames)
                    fresh, _ = timed_decode(decoder, frames, size)
                    parallel = timed_parallel_decode(decoders, frames)
                else:
                    parallel = timed_parallel_decode(decoders, frames)
                    fresh, _ = timed_decode(decoder, frames, size)
                    one, one_cpu = timed_decode(decoder, frames)
                    took, user, kernel, minflt = fresh_load(packed)
                loads.append(took)
                decodes.append(one)
                faults.append(minflt)
                ratios.append((one / cores) / took)
                fresh_ratios.append((fresh / cores) / took)
                parallel_ratios.append(parallel / took)
                scaling.append((one / cores) / parallel)
                decode_cpu.append(one_cpu)
                user_cpu.append(user)
                kernel_cpu.append(kernel)
        raw_faults = fresh_load(raw)[-1]
        cpu_ratio = median(d / (u + k) for d, u, k in zip(decode_cpu, user_cpu, kernel_cpu))
        row("compressed load, fresh process", cache_state(packed),
            f"{size / median(loads) / 1e9:.2f} vs {cores} x {size / median(decodes) / 1e9:.2f} "
            f"GB/s decode; CPU {cpu_ratio:.2f}x of decode alone; page faults "
            f"{median(faults) / max(1, raw_faults):.2f}x raw", median(ratios))
        row("  the same, against a decode into", cache_state(packed),
            "new memory (its page faults counted, no unshuffle)", median(fresh_ratios))
        row("  the same, against", cache_state(packed),
            f"{cores} threads decoding into reused buffers ({median(scaling):.2f}x "
            f"of {cores} x one core)", median(parallel_ratios))
        gib = size / (1 << 30)
        # Where the load's CPU goes beyond the decode: user time holds the
        # unshuffle pass, kernel time the clearing of the new arrays' pages
        # and the reads of the stored bytes.
        print(f"    CPU per GiB: decode alone {median(decode_cpu) / gib:.2f} s; the load "
              f"{median(user_cpu) / gib:.2f} s user + {median(kernel_cpu) / gib:.2f} s kernel "
              f"(kernel per pair: {', '.join(f'{k / gib:.2f}' for k in kernel_cpu)})")

    print("\n| work | page cache | figures | ratio to the limit |\n|---|---|---|---|")
    for work, cache, figures, shown in rows:
        print(f"| {work} | {cache} | {figures} | {shown} |")


if __name__ == "__main__":
    main()
