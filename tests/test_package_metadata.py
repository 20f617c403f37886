"""Metadata through save, kv.save and append_overlay: what is refused up front,
and what overlays carry forward."""

from __future__ import annotations

import math

import numpy as np
import pytest

import zarkload
from zark_builder import F32, F64, I32, Container, Tensor, Typed

STRUCTURAL = ["general.alignment", "zark.tensor_info.format",
              "zark.chunk_directory.count", "zark.chunk_directory.format",
              "zark.segment_directory.count", "zark.segment_directory.format",
              "zark.moe.expert_table.count", "zark.moe.expert_table.format"]


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save({"a": np.arange(4, dtype=np.int32)}, path, metadata={"n": 1, "name": "m"})
    return path


def write_with_save(path, metadata):
    zarkload.save({"a": np.arange(4, dtype=np.int32)}, path, metadata=metadata)


def write_with_kv_save(path, metadata):
    zarkload.kv.save(path, [{"data": np.arange(4, dtype=np.int32)}], metadata=metadata)


def write_with_overlay(path, metadata):
    zarkload.append_overlay(path, metadata)


WRITERS = pytest.mark.parametrize("write", [write_with_save, write_with_kv_save,
                                            write_with_overlay])


@pytest.mark.parametrize("key", [k for k in STRUCTURAL if k != "general.alignment"])
@pytest.mark.parametrize("value", [0, 5, "v1"])
def test_save_refuses_layout_keys(model, key, value):
    before = model.read_bytes()
    with pytest.raises(ValueError, match=f"{key}.*layout"):
        write_with_save(model, {key: value})
    assert model.read_bytes() == before


@pytest.mark.parametrize("key", [*STRUCTURAL, "zark.moe.n_experts"])
def test_overlay_refuses_layout_keys_before_touching_the_file(model, key):
    before = model.read_bytes()
    with pytest.raises(ValueError, match=f"{key}.*layout"):
        write_with_overlay(model, {key: 64})
    assert model.read_bytes() == before
    zarkload.append_overlay(model, {"later": 1})  # the file still takes overlays
    assert zarkload.open(model).metadata["later"] == 1


@pytest.mark.parametrize("write", [write_with_save, write_with_overlay])
def test_the_conversion_id_of_a_sharded_model_is_the_converters(model, write):
    # A container given another conversion's id could pass as one of its shards.
    before = model.read_bytes()
    with pytest.raises(ValueError, match="'zark.shard_set' is set by the converter"):
        write(model, {"zark.shard_set": "0123"})
    assert model.read_bytes() == before


@pytest.mark.parametrize("n_experts", [1, "four", 64])
def test_overlay_cannot_change_the_expert_bound(tmp_path, n_experts):
    path = tmp_path / "moe.zark"
    experts = {f"layers.0.mlp.experts.{e}.w": np.full(2, e, np.float32) for e in range(4)}
    zarkload.save(experts, path, metadata={"zark.moe.n_experts": 4})
    before = path.read_bytes()
    with pytest.raises(ValueError, match="zark.moe.n_experts.*layout"):
        zarkload.append_overlay(path, {"zark.moe.n_experts": n_experts})
    assert path.read_bytes() == before
    with zarkload.open(path) as f:
        assert len(f.moe_experts) == 4 and f.metadata["zark.moe.n_experts"] == 4


@WRITERS
@pytest.mark.parametrize("value,message", [
    (-(2**63) - 1, "integers below"),
    (2**64, "integers above"),
    (None, "NoneType cannot be stored"),
    (b"raw", "bytes cannot be stored"),
    ({"a": 1}, "dict cannot be stored"),
    ([True, False], "lists of bools"),
    ([1, "a"], "only str or only numbers"),
    ([-1, 2**63], "integers above 9223372036854775807 cannot be stored in a list holding "
                  "negative ones"),
    ([[1]], "only str or only numbers"),
    ("\udcff", "not valid UTF-8"),
])
def test_unstorable_values_name_the_key(model, write, value, message):
    before = model.read_bytes()
    with pytest.raises(ValueError, match=message) as e:
        write(model, {"n": value})
    assert "metadata n" in str(e.value)
    assert model.read_bytes() == before


@WRITERS
def test_numpy_scalars_are_stored_as_python_values(model, write):
    write(model, {"n": np.int64(7), "flag": np.bool_(True), "ids": [np.uint8(1), 2]})
    meta = (zarkload.kv.open(model) if write is write_with_kv_save
            else zarkload.open(model)).metadata
    assert meta["n"] == 7 and meta["flag"] is True and meta["ids"] == [1, 2]


@WRITERS
def test_non_str_key_is_refused(model, write):
    with pytest.raises(ValueError, match="keys must be str"):
        write(model, {b"n": 1})


@pytest.mark.parametrize("base,override", [
    (1, True),                # equal as values, different types
    (0, False),
    (True, 1),
    ([1, 0], ["1"]),
    ("1", 1),
])
def test_overlay_keeps_an_override_of_another_type(tmp_path, base, override):
    path = tmp_path / "m.zark"
    zarkload.save({"a": np.zeros(2)}, path, metadata={"n": base})
    zarkload.append_overlay(path, {"n": override})
    zarkload.append_overlay(path, {"unrelated": "x"})
    got = zarkload.open(path).metadata["n"]
    assert got == override and type(got) is type(override)


def float_model(path, value):
    data = Container([Tensor("a", "F32", (2,))],
                     metadata={"theta": Typed(F64, value), "eps": Typed(F32, 0.5),
                               "off": Typed(I32, -3)},
                     payload=bytes(8)).build()
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("value", [math.nan, math.inf, 1e-6])
def test_overlay_on_a_file_holding_floats(tmp_path, value):
    # Values the writer cannot store are not carried when no overlay changed them.
    path = float_model(tmp_path / "f.zark", value)
    zarkload.append_overlay(path, {"n": 1})
    zarkload.append_overlay(path, {"m": 2})
    meta = zarkload.open(path).metadata
    assert meta["n"] == 1 and meta["m"] == 2 and meta["off"] == -3 and meta["eps"] == 0.5
    assert math.isnan(meta["theta"]) if math.isnan(value) else meta["theta"] == value
