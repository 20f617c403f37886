"""A sharded model read as one: slices, segments and experts across its
containers; an index or a directory that does not describe one model is refused."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
import safetensors.numpy

import zarkload
from conftest import clean_env
from zarkload.loading.sharded import index_document


@pytest.fixture
def sharded(tmp_path):
    """Three layers of four experts each, layer 1 split between two containers."""
    rng = np.random.default_rng(3)
    arrays = {}
    for layer in range(3):
        arrays[f"model.layers.{layer}.self_attn.o_proj.weight"] = \
            rng.normal(0, 0.02, (16, 8)).astype(np.float16)
        for expert in range(4):
            arrays[f"model.layers.{layer}.mlp.experts.{expert}.down_proj.weight"] = \
                rng.normal(0, 0.02, (8, 16)).astype(np.float32)
    names = list(arrays)
    split = names.index("model.layers.1.mlp.experts.2.down_proj.weight")
    shards = {"m-1.zark": names[:split], "m-2.zark": names[split:]}
    for shard, members in shards.items():
        zarkload.save({n: arrays[n] for n in members}, tmp_path / shard, segments="layers",
                      compression="zstd", chunk_size=64)
    doc = index_document(list(shards), {n: s for s, members in shards.items() for n in members})
    (tmp_path / "m.zark.index.json").write_text(json.dumps(doc))
    return tmp_path / "m.zark.index.json", arrays


def test_segments_and_experts_span_containers(sharded):
    path, arrays = sharded
    with zarkload.open(path) as f:
        assert isinstance(f, zarkload.ShardedFile)
        assert [s["segment_id"] for s in f.segments] == [0, 1, 1, 2]
        layer1 = f.load_segment(1)
        assert sorted(layer1) == sorted(n for n in arrays if ".layers.1." in n)
        assert all(np.array_equal(layer1[n], arrays[n]) for n in layer1)
        experts = f.load_experts(1, [1, 3])  # expert 1 in the first container, 3 in the second
        assert sorted(experts) == [f"model.layers.1.mlp.experts.{e}.down_proj.weight"
                                   for e in (1, 3)]
        assert all(np.array_equal(experts[n], arrays[n]) for n in experts)
        assert len(f.moe_experts) == 12
        assert {m["expert_role"] for m in f.moe_experts} == {zarkload.EXPERT_ROLES["down"]}
        name = "model.layers.2.self_attn.o_proj.weight"
        assert np.array_equal(f.get_slice(name)[3:9, 2:], arrays[name][3:9, 2:])
        with pytest.raises(KeyError, match="no segment with segment_id 7"):
            f.load_segment(7)
        with pytest.raises(KeyError, match="no MoE expert tensors for layer 1 among experts"):
            f.load_experts(1, [9])


# ---- indexes and directories that do not describe one model --------------------------

A = {"a": np.arange(4096, dtype=np.float32), "b": np.ones(4096, np.float32)}
B = {"a": -np.arange(4096, dtype=np.float32), "b": np.zeros(4096, np.float32)}


def converted(tmp_path, name, model):
    """`model` converted into the directory `name`, one container per tensor."""
    source = tmp_path / f"{name}.safetensors"
    safetensors.numpy.save_file(model, str(source))
    zarkload.convert(source, f"{tmp_path / name}/", shard_size="16KiB")
    return tmp_path / name


def container_of_b(tmp_path, name):
    shutil.copyfile(converted(tmp_path, "b", B) / name, tmp_path / "a" / name)


def saved_container(tmp_path, name):
    zarkload.save({"a": B["a"]}, tmp_path / "a" / name)


@pytest.mark.parametrize("put", [container_of_b, saved_container],
                         ids=["a container of another conversion", "a container saved alone"])
def test_an_index_naming_a_container_it_was_not_written_with_is_refused(tmp_path, put):
    a = converted(tmp_path, "a", A)
    first = "model-00001-of-00002.zark"
    put(tmp_path, first)
    with pytest.raises(zarkload.ZarkError) as caught:
        zarkload.load(a)
    text = str(caught.value)
    assert text.startswith(f"{a / 'model.zark.index.json'}: {first} in {a} ")
    assert "another conversion" in text
    verify = subprocess.run([sys.executable, "-m", "zarkload", "verify", str(a)],
                            capture_output=True, text=True, timeout=120, env=clean_env())
    assert verify.returncode == 1 and "another conversion" in verify.stdout


def read_with_torch(path):
    import zarkload.torch
    return zarkload.torch.load_file(path)


READERS = {"open": zarkload.open, "load": zarkload.load, "torch.load_file": read_with_torch}


@pytest.mark.parametrize("reader", list(READERS))
def test_a_directory_holding_a_container_and_an_index_is_refused(tmp_path, reader):
    a = converted(tmp_path, "a", A)
    zarkload.save(B, a / "model.zark")
    with pytest.raises(zarkload.ZarkError) as caught:
        READERS[reader](a)
    assert str(caught.value).startswith(f"{a}: holds two models, model.zark and "
                                        "model.zark.index.json")


def test_a_missing_container_is_named_with_its_index_and_directory(tmp_path):
    a = converted(tmp_path, "a", A)
    os.unlink(a / "model-00002-of-00002.zark")
    with pytest.raises(FileNotFoundError) as caught:
        zarkload.load(a)
    assert caught.value.filename == str(a / "model-00002-of-00002.zark")
    assert caught.value.strerror == ("No such file or directory: listed by the shard index "
                                     f"{a / 'model.zark.index.json'}, but not in {a}")
