"""zarkload in one page: save a small model, load it back, and check every byte.

1. Make a few sample tensors of different dtypes, some of them compressible.
2. zarkload.save: each tensor stored raw, or as a ZSTD frame where that pays.
3. zarkload.append_overlay: change metadata later without rewriting the file.
4. zarkload.open: read the description; load every tensor (raw ones straight
   into their arrays by a threaded reader, compressed ones by the decoders).
5. zarkload.kv: write a made-up attention cache and decode one block back.
"""

from __future__ import annotations

import os
import tempfile
import time

import ml_dtypes
import numpy as np

import zarkload

rng = np.random.default_rng(7)


def quantised(shape, dtype, levels: int) -> np.ndarray:
    """Values drawn from a few levels, like quantised weights: they compress."""
    return (rng.integers(0, levels, size=shape) / levels).astype(dtype)


def sample_model() -> dict[str, object]:
    return {
        "tok_embeddings.weight": quantised((8192, 512), ml_dtypes.bfloat16, 16),
        "layers.0.attention.wq": rng.standard_normal((1024, 1024), dtype=np.float32),
        "layers.0.feed_forward.w1": quantised((2048, 1024), np.float16, 64),
        "layers.0.attention_norm.weight": np.ones(1024, np.float32),
        "layers.0.feed_forward.w2.q4": zarkload.PackedF4(
            rng.integers(0, 256, (1023 * 1025 + 1) // 2, dtype=np.uint8), (1023, 1025)),
        "output.scales": rng.standard_normal((4096, 256)).astype(ml_dtypes.float8_e4m3fn),
        "rope.theta": np.array(10000.0),
        "kv_mask": np.zeros(0, np.bool_),
    }


def same(expected, got: np.ndarray) -> bool:
    if isinstance(expected, zarkload.PackedF4):
        return got.tobytes() == expected.packed.tobytes()
    return got.shape == expected.shape and got.tobytes() == expected.tobytes()


def container_step(workdir: str) -> None:
    model = sample_model()
    path = os.path.join(workdir, "model.zark")
    zarkload.save(model, path, compression="zstd", alignment=64,
                  metadata={"general.name": "demo", "general.revision": 1})
    zarkload.append_overlay(path, {"general.revision": 2})

    with zarkload.open(path) as f:
        start = time.perf_counter()
        arrays = f.load()
        seconds = time.perf_counter() - start
        print(f"{path}: {os.path.getsize(path)} bytes, metadata {f.metadata}")
        print(f"{'name':32} {'dtype':8} {'shape':13} {'stored':>9} {'logical':>9} "
              f"{'codec':5} {'load path':16} check")
        for name in f.keys():
            info = f.info(name)
            verdict = "ok" if same(model[name], arrays[name]) else "MISMATCH"
            print(f"{name:32} {info.dtype:8} {str(info.shape):13} {info.stored_nbytes:9} "
                  f"{info.logical_nbytes:9} {info.compression or 'none':5} "
                  f"{info.load_path:16} {verdict}")
            if verdict != "ok":
                raise SystemExit(f"{name} differs from its source")
        total = sum(f.info(n).logical_nbytes for n in f.keys())
    print(f"loaded {total} bytes in {seconds * 1e3:.1f} ms "
          f"({total / seconds / 1e9:.2f} GB/s); every tensor matches its source")


def kv_step(workdir: str) -> None:
    """Two layers, key and value roles, two sequences: eight cache blocks."""
    blocks = [{"name": f"layer{layer}.{'KV'[role]}.seq{seq}", "layer_id": layer,
               "kv_role": role, "sequence_id": seq, "token_start": 0, "token_count": 16,
               "data": rng.standard_normal((2, 16, 8)).astype(np.float16)}
              for layer in range(2) for role in range(2) for seq in range(2)]
    path = os.path.join(workdir, "cache.zkv")
    zarkload.kv.save(path, blocks, metadata={"model": "demo"})
    with zarkload.kv.open(path) as f:
        entry = f.select(layer_id=1, kv_role=1, sequence_id=0)[0]
        written = next(b["data"] for b in blocks if b["name"] == entry.name)
        verdict = "same as written" if np.array_equal(f.get(entry), written) else "MISMATCH"
        print(f"{path}: {len(f.entries)} KV blocks; {entry.name} decoded, {verdict}")


def main() -> None:
    with tempfile.TemporaryDirectory() as workdir:
        container_step(workdir)
        kv_step(workdir)


if __name__ == "__main__":
    main()
