"""zarkload.torch against safetensors.torch and torch.save/torch.load, in one run.

All three get the same bfloat16 state dict: a 32-layer decoder's tensors
(bench/peers.py's shapes), about 1 GiB at the default size. For every row the
two sides run alternately, pair by pair, and the ratio quoted is the median of
the per-pair ratios (> 1 means zarkload is faster). Loads run with the files in
the page cache (each row says how much of them was resident just before its
timed runs). safetensors.torch.load_file and torch.load(mmap=True) map the
file and read a page only when it is first touched, while zarkload reads every
byte before returning, so each load is also timed followed by touching one
byte of every page of every tensor.

Rows:
  save_file, with fsync          zarkload.torch.save_file  vs safetensors.torch.save_file
  load_file                      zarkload.torch.load_file  vs safetensors.torch.load_file
  load_file + touch every page   the same, each result touched
  torch.save, with fsync         zarkload.torch.save_file  vs torch.save
  torch.load(mmap) + touch       zarkload.torch.load_file  vs torch.load(mmap=True), touched

Usage: python bench/torch_peers.py [--size-mib N] [--pairs N] [--dir DIR]
"""

from __future__ import annotations

import argparse
import os
import tempfile

import safetensors.torch as sttorch
import torch

import zarkload.torch as zt
from _disk import fsync_path
from peers import MIB, Table, cache_state, model_tensors, paired, warm

PAGE = os.sysconf("SC_PAGESIZE")


def state_dict(size_mib: int) -> dict[str, torch.Tensor]:
    return {name: torch.from_numpy(a).to(torch.bfloat16)
            for name, a in model_tensors(size_mib).items()}


def touch(tensors: dict[str, torch.Tensor]) -> int:
    """Reads one byte of every page of every tensor."""
    total = 0
    for t in tensors.values():
        total += int(t.reshape(-1).view(torch.uint8)[::PAGE].sum())
    return total


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--dir", default=os.environ.get("BENCH_DIR"))
    args = parser.parse_args()
    pairs = max(1, args.pairs)
    tensors = state_dict(args.size_mib)
    size = sum(t.numel() * t.element_size() for t in tensors.values())
    print(f"state dict: {len(tensors)} tensors, {size / MIB:.0f} MiB bfloat16; "
          f"torch {torch.__version__}")
    table = Table()
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        ours_path = os.path.join(tmp, "model.zark")
        st_path = os.path.join(tmp, "model.safetensors")
        pt_path = os.path.join(tmp, "model.pt")

        def rate(seconds: float) -> str:
            return f"{size / seconds / 1e9:.2f}"

        def st_save() -> None:
            sttorch.save_file(tensors, st_path)
            fsync_path(st_path)

        def pt_save() -> None:
            torch.save(tensors, pt_path)
            fsync_path(pt_path)

        save_pairs = max(2, pairs // 2 + 1)
        ours, theirs, ratio = paired(lambda: zt.save_file(tensors, ours_path), st_save,
                                     save_pairs)
        table.add("save_file, with fsync", "-", f"{rate(ours)} vs {rate(theirs)} GB/s",
                  f"{ratio:.2f}x")
        ours, theirs, ratio = paired(lambda: zt.save_file(tensors, ours_path), pt_save,
                                     save_pairs)
        table.add("torch.save, with fsync", "-", f"{rate(ours)} vs {rate(theirs)} GB/s",
                  f"{ratio:.2f}x")

        rows = [
            ("load_file", lambda: zt.load_file(ours_path),
             lambda: sttorch.load_file(st_path), st_path),
            ("load_file + touch every page", lambda: touch(zt.load_file(ours_path)),
             lambda: touch(sttorch.load_file(st_path)), st_path),
            ("torch.load(mmap) + touch", lambda: touch(zt.load_file(ours_path)),
             lambda: touch(torch.load(pt_path, mmap=True, weights_only=True)), pt_path),
        ]
        for label, ours_run, theirs_run, their_file in rows:
            warm(ours_path)
            warm(their_file)
            cache = cache_state(ours_path, their_file)
            ours, theirs, ratio = paired(ours_run, theirs_run, pairs)
            table.add(label, cache, f"{ours * 1e3:.1f} vs {theirs * 1e3:.1f} ms",
                      f"{ratio:.2f}x")
    print()
    print(table.markdown())


if __name__ == "__main__":
    main()
