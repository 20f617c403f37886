"""A sharded model read as one: slices, segments and experts across its containers."""

from __future__ import annotations

import json

import numpy as np
import pytest

import zarkload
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
