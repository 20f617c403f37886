"""zarkload against safetensors, workload by workload, in one run.

Both libraries get the same model-like data: float16 weights drawn from
N(0, 0.02) in the shapes of a 32-layer transformer (291 tensors, about 2 GiB
at the default size), and a set of 3,000 small tensors. For every row the two
sides run alternately, pair by pair, and the ratio quoted is the median of the
per-pair ratios (> 1 means zarkload is faster). Each row says whether the page
cache held the files when they were read (the share of their pages resident
just before the timed runs); cold rows drop the files from the cache before
every run.

Rows:
  full load, raw (warm and cold)     zarkload.load      vs safetensors.numpy.load_file
  full load of 3,000 small tensors   zarkload.load      vs safetensors.numpy.load_file
  open + get one 8 MiB tensor        open(...).get      vs safe_open(...).get_tensor
  full load with CRC-32 checksums    zarkload.load      vs the same load unchecked
  full load, ZSTD                    zarkload.load      vs safetensors.numpy.load_file (raw)
  save, raw, with fsync              zarkload.save      vs save_file + fsync
  save, ZSTD level 3                 zarkload.save      vs save_file + fsync (raw)
  peak RSS of a full load            fresh processes, as a multiple of the model size
  mapped load + touch every page     zarkload.torch.load_file(mmap=True) vs
                                     safetensors.torch.load_file (when torch is installed)
  4 processes holding the model      memory of 4 processes that each load the model mapped,
                                     against 4 that each copy it

Usage: python bench/peers.py [--model-mib N] [--pairs N] [--dir DIR]
"""

from __future__ import annotations

import argparse
import ctypes
import mmap
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

import numpy as np
import safetensors.numpy as stnp
from safetensors import safe_open

import zarkload

from _disk import DiskPeak, drop_from_cache, fsync_path

MIB = 1 << 20
LAYERS = 32
SMALL_TENSORS = 3000
_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                       ctypes.c_long]


# ---- data --------------------------------------------------------------------


def model_tensors(total_mib: int) -> dict[str, np.ndarray]:
    """A 32-layer decoder: attention with grouped keys and values, a gated MLP,
    norms, embeddings; widths scaled so the whole is about `total_mib`."""
    # At the default size the hidden width is 2048 (the layout then holds
    # about 1,880 MiB) and each q_proj is 8 MiB.
    scale = (total_mib / 2048) ** 0.5
    hidden = max(64, int(2048 * scale) // 64 * 64)
    kv, mlp, vocab = hidden // 4, hidden * 11 // 8, 32000
    rng = np.random.default_rng(0)

    def weight(*shape: int) -> np.ndarray:
        return (rng.standard_normal(shape, dtype=np.float32) * 0.02).astype(np.float16)

    tensors = {"model.embed_tokens.weight": weight(vocab, hidden)}
    for i in range(LAYERS):
        p = f"model.layers.{i}."
        tensors[p + "self_attn.q_proj.weight"] = weight(hidden, hidden)
        tensors[p + "self_attn.k_proj.weight"] = weight(kv, hidden)
        tensors[p + "self_attn.v_proj.weight"] = weight(kv, hidden)
        tensors[p + "self_attn.o_proj.weight"] = weight(hidden, hidden)
        tensors[p + "mlp.gate_proj.weight"] = weight(mlp, hidden)
        tensors[p + "mlp.up_proj.weight"] = weight(mlp, hidden)
        tensors[p + "mlp.down_proj.weight"] = weight(hidden, mlp)
        tensors[p + "input_layernorm.weight"] = np.ones(hidden, np.float16)
        tensors[p + "post_attention_layernorm.weight"] = np.ones(hidden, np.float16)
    tensors["model.norm.weight"] = np.ones(hidden, np.float16)
    tensors["lm_head.weight"] = weight(vocab, hidden)
    return tensors


def small_tensors() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(1)
    sizes = rng.integers(16, 4096, size=SMALL_TENSORS)
    return {f"small.{i}": (rng.standard_normal(int(n), dtype=np.float32) * 0.02)
            .astype(np.float16) for i, n in enumerate(sizes)}


def nbytes(tensors: dict[str, np.ndarray]) -> int:
    return sum(t.nbytes for t in tensors.values())


# ---- page cache --------------------------------------------------------------


def resident_share(path: str) -> float:
    """The share of the file's pages in the page cache (mincore over a
    read-only mapping, which itself brings no page in)."""
    size = os.path.getsize(path)
    if size == 0:
        return 1.0
    pages = -(-size // mmap.PAGESIZE)
    vec = (ctypes.c_ubyte * pages)()
    fd = os.open(path, os.O_RDONLY)
    try:
        address = _libc.mmap(None, ctypes.c_size_t(size), mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if address in (None, ctypes.c_void_p(-1).value):
            return float("nan")
        try:
            if _libc.mincore(ctypes.c_void_p(address), ctypes.c_size_t(size), vec) != 0:
                return float("nan")
        finally:
            _libc.munmap(ctypes.c_void_p(address), ctypes.c_size_t(size))
    finally:
        os.close(fd)
    return sum(v & 1 for v in vec) / pages


def warm(path: str) -> None:
    with open(path, "rb", buffering=0) as f:
        while f.read(64 * MIB):
            pass


def cache_state(*paths: str) -> str:
    shares = [resident_share(p) for p in paths]
    return "warm" if min(shares) > 0.99 else "cold" if max(shares) < 0.01 else \
        "partly cached (" + ", ".join(f"{s:.0%}" for s in shares) + ")"


# ---- timing ------------------------------------------------------------------


def seconds(run: Callable[[], object], before: Callable[[], object] | None = None) -> float:
    if before is not None:
        before()
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def paired(ours: Callable[[], object], theirs: Callable[[], object], pairs: int,
           before: Callable[[], object] | None = None) -> tuple[float, float, float]:
    """Median seconds of each side and the median of theirs/ours per pair."""
    a, b, ratios = [], [], []
    for i in range(pairs):
        # The side that goes first alternates too.
        if i % 2 == 0:
            x = seconds(ours, before)
            y = seconds(theirs, before)
        else:
            y = seconds(theirs, before)
            x = seconds(ours, before)
        a.append(x)
        b.append(y)
        ratios.append(y / x)
    return statistics.median(a), statistics.median(b), statistics.median(ratios)


def peak_rss_mib(code: str) -> float:
    """Peak resident memory of a fresh interpreter running `code`."""
    # VmHWM starts afresh with the new program; ru_maxrss would carry the
    # parent's peak over the fork.
    script = code + ("\nprint([l.split()[1] for l in open('/proc/self/status')"
                     " if l.startswith('VmHWM:')][0])")
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                         text=True).stdout
    return int(out.split()[-1]) / 1024


def touch_pages(data) -> None:
    """Reads one byte of every page of a NumPy array or torch tensor."""
    if not isinstance(data, np.ndarray):
        import torch
        data = data.reshape(-1).view(torch.uint8).numpy()
    data.reshape(-1).view(np.uint8)[::mmap.PAGESIZE].sum()


_HOLD = """
import sys, numpy as np, mmap, zarkload
arrays = {} if sys.argv[2] == "none" else zarkload.load(sys.argv[1], mmap=sys.argv[2] == "mapped")
for a in arrays.values():
    a.reshape(-1).view(np.uint8)[::mmap.PAGESIZE].sum()
print("ready", flush=True)
sys.stdin.read()
"""


def held_memory_mib(path: str, how: str, processes: int = 4) -> tuple[float, float]:
    """Summed Rss and Pss (MiB) of `processes` interpreters that each hold
    every tensor of `path`, loaded `how` ("mapped" or "copied") and touched
    ("none": the interpreters alone).
    Pss shares each page among the processes mapping it, so it counts a page
    cache copy once between them."""
    procs = [subprocess.Popen([sys.executable, "-c", _HOLD, path, how], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) for _ in range(processes)]
    try:
        for p in procs:
            if p.stdout is None or p.stdout.readline().strip() != "ready":
                raise RuntimeError("a holding process failed")
        rss = pss = 0
        for p in procs:
            with open(f"/proc/{p.pid}/smaps_rollup") as f:
                for line in f:
                    key, value = line.split()[:2]
                    rss += int(value) if key == "Rss:" else 0
                    pss += int(value) if key == "Pss:" else 0
        return rss / 1024, pss / 1024
    finally:
        for p in procs:
            p.communicate("")


def torch_mapped_rows(table: Table, model: dict[str, np.ndarray], zl_raw: str, at,
                      pairs: int) -> None:
    import inspect

    try:
        import safetensors.torch as sttorch
        import zarkload.torch as zltorch
    except ImportError as e:
        print(f"  mapped torch loads: skipped ({e})")
        return
    if "mmap" not in inspect.signature(zltorch.load_file).parameters:
        print("  mapped torch loads: skipped (zarkload.torch.load_file takes no mmap)")
        return
    st_torch = at("model.torch.safetensors")
    stnp.save_file(model, st_torch)

    def ours() -> None:
        for t in zltorch.load_file(zl_raw, mmap=True).values():
            touch_pages(t)

    def theirs() -> None:
        for t in sttorch.load_file(st_torch).values():
            touch_pages(t)

    warm(zl_raw)
    warm(st_torch)
    cache = cache_state(zl_raw, st_torch)
    ours_s, theirs_s, ratio = paired(ours, theirs, pairs)
    table.add("mapped load + touch, torch", cache,
              f"{ours_s * 1e3:.1f} vs {theirs_s * 1e3:.1f} ms", f"{ratio:.2f}x")
    os.unlink(st_torch)


# ---- the table -----------------------------------------------------------------


class Table:
    def __init__(self) -> None:
        self.rows: list[tuple[str, str, str, str]] = []

    def add(self, workload: str, cache: str, figures: str, ratio: str) -> None:
        self.rows.append((workload, cache, figures, ratio))
        print(f"  {workload:<40} {cache:<10} {figures:<44} {ratio}", flush=True)

    def markdown(self) -> str:
        lines = ["| workload | page cache | zarkload / safetensors (or as stated) | figures |",
                 "|---|---|---|---|"]
        for workload, cache, figures, ratio in self.rows:
            lines.append(f"| {workload} | {cache} | {ratio} | {figures} |")
        return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model-mib", type=int, default=2048)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--dir", default=os.environ.get("BENCH_DIR"))
    args = parser.parse_args()
    pairs = max(1, args.pairs)

    model = model_tensors(args.model_mib)
    small = small_tensors()
    size = nbytes(model)
    print(f"model: {len(model)} tensors, {size / MIB:.0f} MiB float16; "
          f"small set: {len(small)} tensors, {nbytes(small) / MIB:.1f} MiB")
    table = Table()
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        def at(name: str) -> str:
            return os.path.join(tmp, name)

        zl_raw, st_raw = at("model.zark"), at("model.safetensors")
        zl_crc, zl_zstd = at("model.crc.zark"), at("model.zstd.zark")
        zl_small, st_small = at("small.zark"), at("small.safetensors")
        zarkload.save(model, zl_raw)
        stnp.save_file(model, st_raw)
        zarkload.save(model, zl_crc, checksum="crc32")
        zarkload.save(small, zl_small)
        stnp.save_file(small, st_small)

        # -- loads, warm; each row warms its files first, since the rows
        # before may have pushed them out --
        warm(zl_raw)
        warm(st_raw)
        cache = cache_state(zl_raw, st_raw)
        ours, theirs, ratio = paired(lambda: zarkload.load(zl_raw),
                                     lambda: stnp.load_file(st_raw), pairs)
        table.add("full load, raw", cache, f"{size / ours / 1e9:.2f} vs "
                  f"{size / theirs / 1e9:.2f} GB/s", f"{ratio:.2f}x")

        warm(zl_small)
        warm(st_small)
        cache = cache_state(zl_small, st_small)
        ours, theirs, ratio = paired(lambda: zarkload.load(zl_small),
                                     lambda: stnp.load_file(st_small), pairs * 4)
        table.add(f"full load of {SMALL_TENSORS:,} small tensors", cache,
                  f"{ours * 1e3:.2f} vs {theirs * 1e3:.2f} ms", f"{ratio:.2f}x")

        name = "model.layers.17.self_attn.q_proj.weight"
        mib = model[name].nbytes / MIB
        rounds = 20

        def zl_get() -> None:
            for _ in range(rounds):
                with zarkload.open(zl_raw) as f:
                    f.get(name)

        def st_get() -> None:
            for _ in range(rounds):
                with safe_open(st_raw, framework="np") as f:
                    f.get_tensor(name)

        warm(zl_raw)
        warm(st_raw)
        cache = cache_state(zl_raw, st_raw)
        ours, theirs, ratio = paired(zl_get, st_get, pairs * 2)
        table.add(f"open + get one {mib:.0f} MiB tensor", cache,
                  f"{ours / rounds * 1e3:.2f} vs {theirs / rounds * 1e3:.2f} ms", f"{ratio:.2f}x")

        warm(zl_raw)
        warm(zl_crc)
        cache = cache_state(zl_raw, zl_crc)
        ours, unchecked, ratio = paired(lambda: zarkload.load(zl_crc),
                                        lambda: zarkload.load(zl_raw), pairs)
        table.add("full load with CRC-32", cache,
                  f"{size / ours / 1e9:.2f} vs {size / unchecked / 1e9:.2f} GB/s unchecked",
                  f"{ratio:.2f}x of unchecked")
        warm(st_raw)
        ours, theirs, ratio = paired(lambda: zarkload.load(zl_crc),
                                     lambda: stnp.load_file(st_raw), pairs)
        table.add("full load with CRC-32 vs safetensors", cache,
                  f"{size / ours / 1e9:.2f} vs {size / theirs / 1e9:.2f} GB/s", f"{ratio:.2f}x")

        # -- loads, cold --
        def drop_both() -> None:
            drop_from_cache(zl_raw)
            drop_from_cache(st_raw)

        drop_both()
        cache = cache_state(zl_raw, st_raw)
        ours, theirs, ratio = paired(lambda: zarkload.load(zl_raw),
                                     lambda: stnp.load_file(st_raw), max(3, pairs // 2 + 1),
                                     before=drop_both)
        table.add("full load, raw", cache, f"{size / ours / 1e9:.2f} vs "
                  f"{size / theirs / 1e9:.2f} GB/s", f"{ratio:.2f}x")
        for p in (zl_raw, st_raw):
            warm(p)

        # -- memory --
        for label, code, path in (
                ("zarkload", f"import zarkload; d = zarkload.load({zl_raw!r})", zl_raw),
                ("safetensors", f"import safetensors.numpy as s; d = s.load_file({st_raw!r})",
                 st_raw)):
            base = peak_rss_mib("import numpy, zarkload, safetensors.numpy")
            peak = peak_rss_mib(code)
            table.add(f"peak RSS of a full load, {label}", cache_state(path),
                      f"{peak - base:.0f} MiB over a bare interpreter",
                      f"{(peak - base) / (size / MIB):.2f}x model")
        os.unlink(zl_crc)

        # -- mapped loads --
        torch_mapped_rows(table, model, zl_raw, at, pairs)
        warm(zl_raw)
        _, bare = held_memory_mib(zl_raw, "none")
        _, mapped = held_memory_mib(zl_raw, "mapped")
        _, copied = held_memory_mib(zl_raw, "copied")
        mapped, copied = mapped - bare, copied - bare
        table.add("4 processes holding the model", cache_state(zl_raw),
                  f"Pss over bare interpreters: {mapped:.0f} MiB mapped vs {copied:.0f} "
                  f"copied (model {size / MIB:.0f})",
                  f"{mapped / (size / MIB):.2f}x model (copies {copied / (size / MIB):.2f}x)")

        # -- saves --
        def zl_save() -> None:
            zarkload.save(model, at("save.zark"))

        def st_save() -> None:
            stnp.save_file(model, at("save.safetensors"))
            fsync_path(at("save.safetensors"))

        ours, theirs, ratio = paired(zl_save, st_save, max(2, pairs // 2 + 1))
        table.add("save, raw, with fsync", "-", f"{size / ours / 1e9:.2f} vs "
                  f"{size / theirs / 1e9:.2f} GB/s", f"{ratio:.2f}x")
        for p in ("save.zark", "save.safetensors"):
            os.unlink(at(p))

        # -- ZSTD, on a quarter of the model to keep the run short --
        part = dict(list(model.items())[: len(model) // 4])
        part_size = nbytes(part)
        save_dir = at("zstd-save")
        os.mkdir(save_dir)
        times, peaks = [], []
        for _ in range(max(2, pairs // 2 + 1)):
            target = os.path.join(save_dir, "m.zark")
            with DiskPeak(save_dir) as disk:
                times.append(seconds(lambda: zarkload.save(part, target, compression="zstd", min_ratio=1.0)))
            peaks.append(disk.peak)
            stored = os.path.getsize(target)
            os.replace(target, zl_zstd)
        t = statistics.median(times)
        table.add("save, ZSTD level 3", "-",
                  f"{part_size / t / 1e6:.0f} MB/s of input, stored {stored / part_size:.2f}x",
                  f"peak disk {max(peaks) / part_size:.2f}x model")

        st_part = at("part.safetensors")
        stnp.save_file(part, st_part)
        warm(zl_zstd)
        warm(st_part)
        ours, theirs, ratio = paired(lambda: zarkload.load(zl_zstd),
                                     lambda: stnp.load_file(st_part), pairs)
        table.add("full load, ZSTD", cache_state(zl_zstd, st_part),
                  f"{part_size / ours / 1e9:.2f} GB/s of output vs "
                  f"{part_size / theirs / 1e9:.2f} raw", f"{ratio:.2f}x")

    print("\n" + table.markdown())


if __name__ == "__main__":
    main()
