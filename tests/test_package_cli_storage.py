"""`zarkload pack --shuffle/--chunk-size` and what `inspect` says about storage."""

from __future__ import annotations

import json

import numpy as np
import pytest

import zarkload
from test_package_cli import zl


@pytest.fixture
def source(tmp_path):
    rng = np.random.default_rng(5)
    path = tmp_path / "src.npz"
    np.savez(path, w=rng.normal(0, 0.02, (256, 512)).astype(np.float16),
             ids=np.arange(1000, dtype=np.int64))
    return path


@pytest.mark.parametrize("flags,chunks,shuffle", [
    (["--zstd", "1"], 0, 2),                               # auto: 1 MiB chunks exceed w
    (["--zstd", "1", "--chunk-size", "65536"], 4, 2),
    (["--zstd", "1", "--chunk-size", "65536", "--shuffle", "off"], 4, 0),
    (["--chunk-size", "100000"], 3, 0),                     # raw chunks when asked
    (["--zstd", "1", "--chunk-size", "none", "--shuffle", "on"], 0, 2),
])
def test_pack_storage_flags(tmp_path, source, flags, chunks, shuffle):
    out = tmp_path / "m.zark"
    zl("pack", source, out, *flags)
    d = json.loads(zl("inspect", out, "--json").stdout)
    w = {t["name"]: t for t in d["tensors"]}["w"]
    assert w["chunks"] == chunks
    assert w["storage_format"] == ("chunked_raw_dense" if chunks else "raw_dense")
    assert w["ratio"] == pytest.approx(w["stored_nbytes"] / w["logical_nbytes"], abs=1e-4)
    with zarkload.open(out) as f:
        assert f.info("w").shuffle_elem_size == shuffle
        assert np.array_equal(f.get("w"), np.load(source)["w"])
    table = zl("inspect", out).stdout
    assert (f"{chunks} chunks" in table) == bool(chunks) and "ratio" in table


@pytest.mark.parametrize("flags,segments,experts", [
    ([], [], 4),
    (["--segments", "layers"], [0, 1], 4),
    (["--moe", "none"], [], 0),
])
def test_pack_layout_flags(tmp_path, flags, segments, experts):
    arrays = {f"layers.{layer}.experts.{e}.w1": np.full((2, 2), e, np.float32)
              for layer in range(2) for e in range(2)}
    arrays["embed"] = np.ones((3, 2), np.float32)
    np.savez(tmp_path / "src.npz", **arrays)
    zl("pack", tmp_path / "src.npz", tmp_path / "m.zark", *flags)
    with zarkload.open(tmp_path / "m.zark") as f:
        assert [s["segment_id"] for s in f.segments] == segments
        assert len(f.moe_experts) == experts
        if segments:
            assert sorted(f.load_segment(1)) == ["layers.1.experts.0.w1", "layers.1.experts.1.w1"]


@pytest.mark.parametrize("flag,value", [("--chunk-size", "0"), ("--chunk-size", "big"),
                                         ("--shuffle", "yes"), ("--moe", "yes"),
                                         ("--segments", "rows")])
def test_pack_refuses_bad_storage_flags(tmp_path, source, flag, value):
    proc = zl("pack", source, tmp_path / "m.zark", flag, value, check_code=2)
    assert flag in proc.stderr
    assert not (tmp_path / "m.zark").exists()


def test_metadata_values_of_every_kind_from_the_command_line(tmp_path, source):
    out = tmp_path / "m.zark"
    zl("pack", source, out, "--metadata", "rope_theta=1e6", "--metadata", "eps=0.00001",
       "--metadata", "offset=-3", "--metadata", "name=inf", "--metadata", "tied=true")
    zl("overlay", out, "eps=2.5e-6", "shift=-1")
    with zarkload.open(out) as f:
        assert f.metadata == {"rope_theta": 1e6, "eps": 2.5e-6, "offset": -3, "name": "inf",
                              "tied": True, "shift": -1}
