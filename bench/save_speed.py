"""Saving a model-like set of tensors: zarkload.save against safetensors and
against the save pipeline zarkload had before the streaming writer, side by
side in one run.

The model: transformer-shaped BF16 weights drawn from N(0, 0.02) (attention
and MLP matrices plus norm vectors per layer).

  raw    zarkload.save (its data synced to disk before it returns) against
         safetensors.numpy.save_file followed by an fsync of the file.
  zstd   zarkload.save(compression="zstd") with the defaults (level 1,
         shuffled floats, 1 MiB chunks, every core) against the previous
         pipeline with its default level 3: every
         payload written to a raw scratch file, encoded one tensor at a time
         into a second file by encode_file_tensors, then copied into the
         container by write_file, synced.
  disk   the most disk the files of each save held at any moment, sampled
         every millisecond, beyond the finished container, as a share of the
         model's raw size.

Runs alternate ours and the baseline; each case prints the medians and the
median of the paired ratios baseline time / our time (above 1: ours is
faster). Every save writes a new file and syncs it, so the page cache plays
no part in what is measured last.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
import uuid

import ml_dtypes
import numpy as np

import zarkload
from zarkload import cpp

from _disk import DiskPeak, fsync_path


def model(layers: int, hidden: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(0)
    mlp = hidden * 11 // 4

    def w(*shape):
        return rng.normal(0, 0.02, size=shape).astype(np.float32).astype(ml_dtypes.bfloat16)

    tensors = {}
    for i in range(layers):
        p = f"model.layers.{i}."
        for name in ("q_proj", "k_proj", "v_proj", "o_proj"):
            tensors[p + f"self_attn.{name}.weight"] = w(hidden, hidden)
        tensors[p + "mlp.gate_proj.weight"] = w(mlp, hidden)
        tensors[p + "mlp.up_proj.weight"] = w(mlp, hidden)
        tensors[p + "mlp.down_proj.weight"] = w(hidden, mlp)
        tensors[p + "input_layernorm.weight"] = w(hidden)
        tensors[p + "post_attention_layernorm.weight"] = w(hidden)
    return tensors


def safetensors_save(tensors, path: str) -> None:
    from safetensors.numpy import save_file
    save_file(tensors, path)
    fsync_path(path)


def previous_save(tensors, path: str, compression: str | None) -> None:
    """zarkload.save as it was before the streaming writer, step for step."""
    stem = os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.{uuid.uuid4().hex}")
    raw, encoded, partial = stem + ".raw", stem + ".enc", stem + ".partial"
    try:
        records, offset = [], 0
        with open(raw, "wb") as out:
            for name, array in tensors.items():
                data = np.ascontiguousarray(array)
                out.write(data.reshape(-1).view(np.uint8).data)
                records.append({"name": name, "logical_dtype": "BF16",
                                "shape": [int(d) for d in data.shape], "payload_offset": offset,
                                "logical_nbytes": data.nbytes, "stored_nbytes": data.nbytes,
                                "src_filename": raw, "src_offset": offset})
                offset += data.nbytes
        if compression == "zstd":
            records = cpp.encode_file_tensors(encoded, records, 1, 3, 0.9)
        cpp.write_file(partial, records, {}, 32)
        fsync_path(partial)
        os.replace(partial, path)
    finally:
        for leftover in (raw, encoded, partial):
            try:
                os.unlink(leftover)
            except FileNotFoundError:
                pass


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def paired(ours, baseline, rounds: int) -> tuple[float, float, float]:
    mine, theirs, ratios = [], [], []
    for r in range(rounds):
        if r % 2 == 0:
            a = timed(ours)
            b = timed(baseline)
        else:
            b = timed(baseline)
            a = timed(ours)
        mine.append(a)
        theirs.append(b)
        ratios.append(b / a)
    return statistics.median(mine), statistics.median(theirs), statistics.median(ratios)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--layers", type=int, default=8)
    p.add_argument("--hidden", type=int, default=2048)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--dir", default=os.environ.get("BENCH_DIR", "."),
                   help="where the files are written (a real disk, not tmpfs)")
    args = p.parse_args()
    tensors = model(args.layers, args.hidden)
    nbytes = sum(a.nbytes for a in tensors.values())
    mb = nbytes / 1e6
    work = os.path.join(args.dir, f"save-bench-{uuid.uuid4().hex}")
    os.mkdir(work)
    ours_path, base_path = os.path.join(work, "ours.zark"), os.path.join(work, "base.bin")
    try:
        print(f"{len(tensors)} tensors, {nbytes / (1 << 20):.0f} MiB BF16, {args.rounds} rounds; "
              "ratio = baseline time / our time, median of pairs")
        print(f"{'case':52} {'ours MB/s':>10} {'base MB/s':>10} {'ratio':>7} {'target':>7}")
        cases = [
            ("raw save + fsync vs safetensors save_file + fsync",
             lambda: zarkload.save(tensors, ours_path),
             lambda: safetensors_save(tensors, base_path), "0.9"),
            ("zstd save vs the previous zstd save",
             lambda: zarkload.save(tensors, ours_path, compression="zstd"),
             lambda: previous_save(tensors, base_path, "zstd"), "2.0"),
        ]
        for label, ours, baseline, target in cases:
            a, b, ratio = paired(ours, baseline, args.rounds)
            print(f"{label:52} {mb / a:10.0f} {mb / b:10.0f} {ratio:7.2f} {target:>7}")
        for leftover in (ours_path, base_path):
            os.unlink(leftover)
        print("\npeak disk beyond the finished file, as a share of the model's raw size "
              "(target: at most 0.10)")
        for label, save in [("zarkload.save, raw", lambda p: zarkload.save(tensors, p)),
                            ("zarkload.save, zstd",
                             lambda p: zarkload.save(tensors, p, compression="zstd")),
                            ("previous save, zstd", lambda p: previous_save(tensors, p, "zstd"))]:
            target = os.path.join(work, "m.zark")
            with DiskPeak(work) as sampler:
                save(target)
            final = os.stat(target).st_blocks * 512
            print(f"  {label:30} {max(0, sampler.peak - final) / nbytes:6.2f}")
            os.unlink(target)
    finally:
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    main()
