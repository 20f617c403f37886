"""zarkload.kv: KV-cache blocks through the Python API."""

from __future__ import annotations

import numpy as np
import pytest

import zarkload

LAYERS, ROLES, SEQUENCES = 2, 2, 2


def blocks():
    rng = np.random.default_rng(7)
    for layer in range(LAYERS):
        for role in range(ROLES):
            for seq in range(SEQUENCES):
                yield {"name": f"L{layer}.{'kv'[role]}.s{seq}", "layer_id": layer,
                       "kv_role": role, "sequence_id": seq, "token_start": 16 * seq,
                       "token_count": 16,
                       "data": rng.standard_normal((16, 4, 8)).astype(np.float16)}


@pytest.mark.parametrize("checksum", [None, "crc32", "sha256"])
def test_blocks_round_trip(tmp_path, checksum):
    expected = list(blocks())
    path = tmp_path / "cache.zkv"
    zarkload.kv.save(path, iter(expected), metadata={"model": "tiny"}, checksum=checksum)
    with zarkload.kv.open(path) as f:
        assert f.metadata == {"model": "tiny"}
        assert len(f.entries) == len(expected)
        for block, entry in zip(expected, f.entries):
            assert entry.name == block["name"] and entry.dtype == "F16"
            assert np.array_equal(f.get(entry), block["data"])
        hit = f.select(layer_id=1, kv_role=0, sequence_id=1)
        assert [e.name for e in hit] == ["L1.k.s1"]
        assert np.array_equal(f.get("L1.k.s1"), expected[5]["data"])
        assert np.array_equal(f.get(0), expected[0]["data"])
        with pytest.raises(KeyError):
            f.get("missing")


def test_default_names_and_corruption(tmp_path):
    path = tmp_path / "c.zkv"
    zarkload.kv.save(path, [{"data": np.arange(8, dtype=np.int32)}] * 2)
    with zarkload.kv.open(path) as f:
        assert [e.name for e in f.entries] == ["kv.0", "kv.1"]
        where = f.data_start + f.entries[1].payload_offset
    raw = bytearray(path.read_bytes())
    raw[where] ^= 1
    path.write_bytes(bytes(raw))
    with zarkload.kv.open(path) as f:
        assert np.array_equal(f.get(0), np.arange(8, dtype=np.int32))
        with pytest.raises(zarkload.ZarkError, match="kv.1 ZARKKV entry checksum mismatch"):
            f.get(1)


def test_block_without_data(tmp_path):
    with pytest.raises(ValueError, match="block 0 has no 'data'"):
        zarkload.kv.save(tmp_path / "c.zkv", [{"layer_id": 1}])
