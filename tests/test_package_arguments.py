"""Numbers the public functions pass on to the native modules: a value of the
wrong kind, or one that does not fit, is refused with an error naming the
argument, never with the binding layer's words about C++ types."""

from __future__ import annotations

import numpy as np
import pytest

import zarkload

A = {"a": np.arange(4, dtype=np.float32)}


def save(path, **kw):
    zarkload.save(A, path / "m.zark", **kw)


def kv_save(path, alignment=32, **block):
    zarkload.kv.save(path / "m.kv", [{"data": np.arange(4, dtype=np.float32), **block}],
                     alignment=alignment)


def convert(path, **kw):
    np.savez(path / "src.npz", **A)
    zarkload.convert(path / "src.npz", path / "m.zark", **kw)


def opened(path):
    zarkload.save(A, path / "m.zark")
    return zarkload.open(path / "m.zark")


# (call, exception, start of the message)
CASES = {
    "save-chunk-size-2**64": (lambda p: save(p, chunk_size=2**64), ValueError, "chunk_size"),
    "save-level-2**31": (lambda p: save(p, level=2**31), ValueError, "level"),
    "save-level-float": (lambda p: save(p, level=1.5), TypeError, "level"),
    "save-level-text": (lambda p: save(p, compression="zstd", level="3"), TypeError, "level"),
    "save-min-ratio-text": (lambda p: save(p, min_ratio="0.5"), TypeError, "min_ratio"),
    "save-min-ratio-nan": (lambda p: save(p, min_ratio=float("nan")), ValueError, "min_ratio"),
    "save-min-ratio-2": (lambda p: save(p, min_ratio=2), ValueError, "min_ratio"),
    "save-alignment-2**64": (lambda p: save(p, alignment=2**64), ValueError, "alignment"),
    "save-threads-2**32": (lambda p: save(p, threads=2**32), ValueError, "threads"),
    "save-segment-id-2**32": (lambda p: save(p, segments=[{"tensors": ["a"],
                                                          "segment_id": 2**32}]),
                              ValueError, "segment field segment_id"),
    "save-segment-kind-negative": (lambda p: save(p, segments=[{"tensors": ["a"], "kind": -1}]),
                                   ValueError, "segment field kind"),
    "save-moe-layer-2**32": (lambda p: save(p, moe=[{"tensor": "a", "layer": 2**32,
                                                     "expert": 0}]),
                             ValueError, "moe entry field layer_id"),
    "save-moe-expert-text": (lambda p: save(p, moe=[{"tensor": "a", "layer": 0,
                                                     "expert": "1"}]),
                             TypeError, "moe entry field expert_id"),
    "load-threads-2**40": (lambda p: opened(p).load(threads=2**40), ValueError, "threads"),
    "slice-threads-negative": (lambda p: opened(p).get_slice("a", threads=-1), ValueError,
                               "threads"),
    "kv-alignment-2**64": (lambda p: kv_save(p, alignment=2**64), ValueError, "alignment"),
    "kv-layer-2**32": (lambda p: kv_save(p, layer_id=2**32), ValueError, "block 0 layer_id"),
    "kv-token-start-negative": (lambda p: kv_save(p, token_start=-1), ValueError,
                                "block 0 token_start"),
    "kv-sequence-float": (lambda p: kv_save(p, sequence_id=1.0), TypeError,
                          "block 0 sequence_id"),
    "convert-level-2**40": (lambda p: convert(p, level=2**40), ValueError, "level"),
    "convert-threads-2**32": (lambda p: convert(p, threads=2**32), ValueError, "threads"),
    "convert-min-ratio-zero": (lambda p: convert(p, min_ratio=0), ValueError, "min_ratio"),
}


@pytest.mark.parametrize("case", CASES)
def test_out_of_range_arguments_are_refused_by_name(tmp_path, case):
    call, kind, start = CASES[case]
    with pytest.raises(kind) as info:
        call(tmp_path)
    assert str(info.value).startswith(start)
    assert not (tmp_path / "m.zark").exists() or case.startswith(("load", "slice"))


@pytest.mark.parametrize("level", [-(1 << 17), 22])
def test_every_zstd_level_is_taken(tmp_path, level):
    zarkload.save(A, tmp_path / "m.zark", compression="zstd", level=level)
    assert np.array_equal(zarkload.load(tmp_path / "m.zark")["a"], A["a"])
