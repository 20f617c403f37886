"""The streaming container writer (zarkload._native.write_container, through
zarkload.save): every storage option round-trips bit for bit through the
existing parser and decoders, the new parallel and partial loads, and
independent tools (python-zstandard, zlib, hashlib)."""

from __future__ import annotations

import hashlib
import os
import zlib

import ml_dtypes
import numpy as np
import pytest
import zstandard

import zarkload
from zarkload import _native, cpp

DTYPES = {
    "BF16": ml_dtypes.bfloat16, "F16": np.float16, "F32": np.float32, "I64": np.int64,
    "U8": np.uint8,
}


def weights(dtype: str, shape=(48, 40), seed=0) -> np.ndarray:
    """Weight-like values: N(0, 0.02) for floats, small integers otherwise."""
    rng = np.random.default_rng(seed)
    if dtype in ("I64", "U8"):
        return rng.integers(0, 50, size=shape).astype(DTYPES[dtype])
    return rng.normal(0, 0.02, size=shape).astype(DTYPES[dtype])


def parse(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return cpp.parse_metadata_fd(fd, str(path), os.fstat(fd).st_size)
    finally:
        os.close(fd)


def payloads(record):
    """(logical_offset, logical_size, payload_offset, stored_size, flags, codec,
    checksum_type, checksum) of each stored payload of a parsed tensor record."""
    if record[12] == "chunked_raw_dense":
        return [(c[2], c[3], c[4], c[5], c[7], c[6], c[8], c[9]) for c in record[13]]
    return [(0, record[5], record[4], record[6], record[7], record[8], record[10], record[11])]


def unshuffle(data: bytes, width: int) -> bytes:
    if width <= 1:
        return data
    return np.frombuffer(data, np.uint8).reshape(width, -1).T.tobytes()


def check_with_independent_tools(path, record, logical: bytes, frame_checksum=True) -> None:
    """Decodes every payload of `record` with python-zstandard and checks its
    digest with zlib or hashlib."""
    description = parse(path)
    blob = open(path, "rb").read()
    base = description["header_length"]
    for offset, size, at, stored_size, flags, codec, kind, checksum in payloads(record):
        stored = blob[base + at:base + at + stored_size]
        if kind == 1:
            assert checksum == zlib.crc32(stored).to_bytes(4, "little") + bytes(28)
        elif kind == 2:
            assert checksum == hashlib.sha256(stored).digest()
        else:
            assert checksum == bytes(32)
        if flags & 1:
            assert codec == 1
            assert zstandard.get_frame_parameters(stored).has_checksum == frame_checksum
            stored = zstandard.ZstdDecompressor().decompress(stored)
        if flags & 2:
            stored = unshuffle(stored, record[9])
        assert stored == logical[offset:offset + size]


def load_with_existing_decoders(path, record) -> bytes:
    """The tensor's logical bytes through zarkload.cpp's own decoders."""
    description = parse(path)
    out = np.zeros(record[5], np.uint8)
    fd = os.open(path, os.O_RDONLY)
    try:
        if record[12] == "chunked_raw_dense":
            keys = ("tensor_id", "chunk_id", "logical_offset", "logical_size", "payload_offset",
                    "stored_size", "codec", "flags", "checksum_type", "checksum")
            cpp.decode_chunks_fd(fd, str(path), record[0], description["header_length"],
                                 [dict(zip(keys, c)) for c in record[13]], record[5], record[9],
                                 out.ctypes.data, False)
        elif record[5]:
            cpp.decode_payload_fd(fd, str(path), record[0],
                                  description["header_length"] + record[4], record[6], record[5],
                                  record[7], record[8], record[9], record[10], record[11],
                                  out.ctypes.data, False)
    finally:
        os.close(fd)
    return out.tobytes()


@pytest.mark.parametrize("dtype", list(DTYPES))
@pytest.mark.parametrize("checksum", [None, "crc32", "sha256"])
@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("chunk_size", [None, 1000])
@pytest.mark.parametrize("shuffle", [False, True])
def test_every_option_round_trips(tmp_path, dtype, checksum, compression, chunk_size, shuffle):
    path = tmp_path / "m.zark"
    array = weights(dtype)
    summary = zarkload.save({"w": array, "b": array[:3, :5].copy()}, path,
                            compression=compression, checksum=checksum, chunk_size=chunk_size,
                            shuffle=shuffle, threads=2)
    logical = array.tobytes()
    record = parse(path)["tensor_records"][0]
    assert record[0] == "w"
    stored = summary["w"]
    assert stored.storage_format == record[12]
    assert stored.stored_nbytes == sum(p[3] for p in payloads(record))
    assert stored.payloads == len(payloads(record))
    assert stored.compressed_payloads == sum(p[4] & 1 for p in payloads(record))
    # A chunk holds whole elements and chunks cover the tensor in order.
    if chunk_size is not None:
        assert record[12] == "chunked_raw_dense"
        sizes = [p[1] for p in payloads(record)]
        assert all(s % array.itemsize == 0 for s in sizes) and sum(sizes) == len(logical)
        assert max(sizes) <= chunk_size
    if compression is None:
        assert stored.compressed_payloads == 0 and all(p[4] == 0 for p in payloads(record))
    # Compressed payloads are shuffled exactly when asked; raw ones never are.
    for p in payloads(record):
        assert bool(p[4] & 2) == bool(p[4] & 1 and shuffle and array.itemsize > 1)
    if compression and dtype == "BF16":
        assert stored.compressed

    check_with_independent_tools(path, record, logical)
    assert load_with_existing_decoders(path, record) == logical
    loaded = zarkload.load(path, threads=2)
    assert loaded["w"].tobytes() == logical
    assert loaded["b"].tobytes() == array[:3, :5].tobytes()
    with zarkload.open(path) as f:
        assert f.get_slice("w")[7:30].tobytes() == array[7:30].tobytes()


@pytest.mark.parametrize("frame_checksum", [True, False])
def test_frames_carry_a_content_checksum_unless_told_not_to(tmp_path, frame_checksum):
    path = tmp_path / "m.zark"
    array = weights("BF16", (64, 64))
    zarkload.save({"w": array}, path, compression="zstd", chunk_size=None,
                  frame_checksum=frame_checksum)
    record = parse(path)["tensor_records"][0]
    assert record[7] & 1
    check_with_independent_tools(path, record, array.tobytes(), frame_checksum)


def test_flipping_any_stored_byte_of_a_compressed_tensor_is_caught(tmp_path):
    """With the defaults (ZSTD frames with content checksums, no checksum asked
    for), every single-byte corruption of a compressed tensor either fails the
    load or leaves its decoded bytes exactly as they were; never wrong data."""
    path = tmp_path / "m.zark"
    # The last 2 KiB are random bits: that chunk does not compress and stays
    # raw, under a CRC-32 of its own.
    noise = np.random.default_rng(9).integers(0, 1 << 16, (8, 128), dtype=np.uint16)
    array = np.concatenate([weights("BF16", (24, 128)), noise.view(ml_dtypes.bfloat16)])
    zarkload.save({"w": array}, path, compression="zstd", chunk_size=2048)
    record = parse(path)["tensor_records"][0]
    pieces = payloads(record)
    assert len(pieces) == 4
    assert all(p[4] & 1 and p[6] == 0 for p in pieces[:3])
    assert pieces[3][4] == 0 and pieces[3][6] == 1
    base = parse(path)["header_length"]
    clean = path.read_bytes()
    failed = unchanged = 0
    for _, _, at, size, *_ in pieces:
        for i in range(base + at, base + at + size):
            corrupt = bytearray(clean)
            corrupt[i] ^= 0xFF
            path.write_bytes(corrupt)
            try:
                loaded = zarkload.load(path)["w"]
            except zarkload.ZarkError:
                failed += 1
                continue
            assert loaded.tobytes() == array.tobytes(), f"byte {i} corrupted the tensor unnoticed"
            unchanged += 1
    # Only a few header bits (such as the window size) leave the content intact.
    assert failed > 50 * unchanged


def test_metadata_of_every_value_kind(tmp_path):
    path = tmp_path / "m.zark"
    meta = {"rope_theta": 1e6, "eps": 1e-5, "offset": -3, "huge": -(1 << 63), "big": 1 << 40,
            "name": "llama", "flag": True, "floats": [0.5, 2], "ints": [-1, 2, 3],
            "wide": [1, 1 << 40], "small": [1, 2], "words": ["a", "b"], "empty": []}
    zarkload.save({"w": np.zeros(3, np.float32)}, path, metadata=meta)
    with zarkload.open(path) as f:
        assert f.metadata == {**meta, "floats": [0.5, 2.0]}
    zarkload.append_overlay(path, {"eps": 2.5e-6, "offset": -7})
    with zarkload.open(path) as f:
        assert f.metadata["eps"] == 2.5e-6 and f.metadata["offset"] == -7
    # zarkload.cpp's writers keep their value set.
    with pytest.raises(RuntimeError, match="unsupported ZARKKV metadata value type"):
        cpp.write_file(str(tmp_path / "old.zark"), [], {"eps": 1e-5}, 32)
    with pytest.raises(ValueError, match="integers below"):
        zarkload.save({"w": np.zeros(3)}, tmp_path / "x.zark", metadata={"v": -(1 << 64)})
    # The native writer refuses it too, before the file is opened.
    with pytest.raises(RuntimeError, match="Unable to cast"):
        _native.write_container(str(tmp_path / "x.zark"), [], {"v": -(1 << 64)}, 32, [], [], 1,
                                False)
    assert not (tmp_path / "x.zark").exists()


def test_kv_files_take_float_metadata(tmp_path):
    path = tmp_path / "c.zkv"
    zarkload.kv.save(path, [{"data": np.ones(4, np.float16)}], metadata={"scale": 0.125,
                                                                          "bias": -2})
    with zarkload.kv.open(path) as f:
        assert f.metadata["scale"] == 0.125 and f.metadata["bias"] == -2


def native_record(name="w", data=None, **options):
    data = np.arange(16, dtype=np.float32) if data is None else data
    return {"name": name, "logical_dtype": "F32", "shape": [data.size], "data": data.view(np.uint8),
            **options}


@pytest.mark.parametrize("tensors,metadata,segments,moe,message", [
    ([native_record(), native_record()], {}, [], [], "duplicate tensor name: w"),
    ([native_record(shape=[15])], {}, [], [], "dtype and shape need 60"),
    ([{**native_record(), "shape": [15]}], {}, [], [], "data holds 64 bytes"),
    ([native_record(codec=2)], {}, [], [], "unknown compression codec"),
    ([native_record(checksum_type=3)], {}, [], [], "unknown checksum type"),
    ([native_record(min_ratio=0.0)], {}, [], [], r"min_ratio must be in \(0, 1\]"),
    ([native_record(codec=1, shuffle=3)], {}, [], [], "incompatible logical size"),
    ([native_record(codec=1, shuffle=2)], {}, [], [], "can only be shuffled by its element size"),
    ([native_record(codec=1, shuffle=8)], {}, [], [], "can only be shuffled by its element size"),
    ([native_record()], {"zark.directory_crc32": 0}, [], [], "is set by the writer"),
    ([native_record()], {"zark.header_crc32": 0}, [], [], "is set by the writer"),
    ([native_record()], {"zark.chunk_directory.count": 0}, [], [], "is set by the writer"),
    ([native_record()], {"general.alignment": 64}, [], [], "disagrees with the alignment"),
    ([native_record()], {}, [{"segment_id": 1, "first_tensor_id": 0, "tensor_count": 2}], [],
     "segment tensor range exceeds tensor directory"),
    ([native_record()], {}, [{"segment_id": 1, "first_tensor_id": 0, "tensor_count": 1}] * 2, [],
     "duplicate segment_id"),
    ([native_record()], {}, [{"segment_id": 1, "first_tensor_id": 0, "tensor_count": 1,
                              "layer_start": 3, "layer_end": 2}], [], "layer range is reversed"),
    ([native_record()], {}, [], [{"tensor_id": 1, "layer_id": 0, "expert_id": 0}],
     "references invalid tensor_id"),
    ([native_record()], {}, [], [{"tensor_id": 0, "layer_id": 0, "expert_id": 0}] * 2,
     "duplicate MoE expert tensor_id"),
    ([native_record()], {"zark.moe.n_experts": 4}, [],
     [{"tensor_id": 0, "layer_id": 0, "expert_id": 4}], "expert_id exceeds zark.moe.n_experts"),
    ([native_record()], {}, [{"segment_id": 1, "first_tensor_id": 0, "tensor_count": 1}],
     [{"tensor_id": 0, "layer_id": 0, "expert_id": 0, "segment_id": 2}], "unknown segment_id"),
])
def test_what_the_parser_would_refuse_is_refused_before_writing(tmp_path, tensors, metadata,
                                                                  segments, moe, message):
    path = tmp_path / "x.zark"
    with pytest.raises(RuntimeError, match=message):
        _native.write_container(str(path), tensors, metadata, 32, segments, moe, 2, False)
    assert not path.exists()


@pytest.mark.parametrize("tensors,error", [
    ([7], "tensors\\[0\\] must be a dict"),
    ([{**native_record(), "data": object()}], "must be a C-contiguous buffer"),
    ([{**native_record(), "data": np.zeros((4, 4), np.uint8)[:, ::2]}],
     "must be a C-contiguous buffer"),
])
def test_bad_records_are_type_errors(tmp_path, tensors, error):
    with pytest.raises(TypeError, match=error):
        _native.write_container(str(tmp_path / "x.zark"), tensors, {}, 32, [], [], 1, False)
    assert not (tmp_path / "x.zark").exists()


@pytest.mark.parametrize("codec", [0, 1])
def test_progress_reports_final_bytes_as_they_are_written(tmp_path, codec):
    path = tmp_path / "x.zark"
    tensors = [native_record(f"t{i}", weights("F32", (64, 64), seed=i).reshape(-1), codec=codec,
                             chunk_size=4096) for i in range(3)]
    seen = []

    def progress(start, end):
        # Every byte from start to end is already what the finished file holds.
        seen.append((start, end, open(path, "rb").read()[start:end]))

    _native.write_container(str(path), tensors, {}, 32, [], [], 2, False, progress)
    final = path.read_bytes()
    assert len(seen) == 3 * 4  # one call per chunk written
    starts = {start for start, _end, _data in seen}
    assert len(starts) == 1 and starts.pop() >= parse(path)["header_length"]
    ends = [end for _start, end, _data in seen]
    assert ends == sorted(ends) and ends[-1] == len(final)
    assert all(data == final[start:end] for start, end, data in seen)


def test_a_failing_progress_listener_fails_the_write(tmp_path):
    tensors = [native_record(f"t{i}") for i in range(4)]

    def progress(start, end):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        _native.write_container(str(tmp_path / "x.zark"), tensors, {}, 32, [], [], 2, False,
                                progress)
    with pytest.raises(TypeError, match="progress must be callable"):
        _native.write_container(str(tmp_path / "y.zark"), tensors, {}, 32, [], [], 2, False, 5)
    assert not (tmp_path / "y.zark").exists()


@pytest.mark.parametrize("alignment", [1, 32, 4096])
def test_payload_area_starts_at_the_aligned_end_of_the_header(tmp_path, alignment):
    path = tmp_path / "m.zark"
    arrays = {f"t{i}": weights("F32", (i + 1, 7), seed=i) for i in range(5)}
    arrays["empty"] = np.zeros((0, 3), np.float32)
    zarkload.save(arrays, path, alignment=alignment, compression="zstd", chunk_size=64)
    description = parse(path)
    assert description["header_length"] % alignment == 0
    loaded = zarkload.load(path)
    assert all(loaded[k].tobytes() == v.tobytes() for k, v in arrays.items())
    assert loaded["empty"].shape == (0, 3)


def test_segments_and_experts(tmp_path):
    path = tmp_path / "moe.zark"
    arrays = {"embed": weights("F32", (10, 4), seed=1)}
    moe = []
    for layer in range(2):
        for expert in range(3):
            name = f"layers.{layer}.experts.{expert}.w"
            arrays[name] = weights("BF16", (8, 16), seed=10 * layer + expert)
            moe.append({"tensor": name, "layer": layer, "expert": expert, "segment": 100 + layer,
                        "role": 1})
    arrays["head"] = weights("F32", (4, 4), seed=2)
    # Segment 101 names its tensors out of order; the directory keeps them together.
    segments = [{"tensors": [n for n in arrays if n.startswith("layers.0.")], "segment_id": 100,
                 "layer_start": 0, "layer_end": 0, "expert_start": 0, "expert_end": 2},
                {"tensors": [n for n in reversed(arrays) if n.startswith("layers.1.")],
                 "segment_id": 101, "layer_start": 1, "layer_end": 1, "kind": 7}]
    zarkload.save(arrays, path, segments=segments, moe=moe, compression="zstd",
                  metadata={"zark.moe.n_experts": 3})
    with zarkload.open(path) as f:
        assert [s["segment_id"] for s in f.segments] == [100, 101]
        assert f.segments[1]["kind"] == 7
        seg = f.load_segment(101)
        assert sorted(seg) == sorted(n for n in arrays if n.startswith("layers.1."))
        assert all(seg[n].tobytes() == arrays[n].tobytes() for n in seg)
        # A segment's byte range covers exactly the stored bytes of its tensors.
        for s in f.segments:
            names = f.keys()[s["first_tensor_id"]:s["first_tensor_id"] + s["tensor_count"]]
            infos = [f.info(n) for n in names]
            start = min(i.payload_offset for i in infos)
            assert s["payload_offset"] == start
            assert s["payload_size"] == sum(i.stored_nbytes for i in infos)
        experts = f.load_experts(1, [0, 2])
        assert sorted(experts) == ["layers.1.experts.0.w", "layers.1.experts.2.w"]
        assert all(experts[n].tobytes() == arrays[n].tobytes() for n in experts)
        assert len(f.load_experts(0)) == 3
        assert {m["expert_role"] for m in f.moe_experts} == {1}
        with pytest.raises(KeyError):
            f.load_segment(5)
        with pytest.raises(KeyError):
            f.load_experts(2)


@pytest.mark.parametrize("name,entry", [
    ("model.layers.3.block_sparse_moe.experts.5.w1.weight", (3, 5, "gate")),
    ("model.layers.3.block_sparse_moe.experts.5.w2.weight", (3, 5, "down")),
    ("model.layers.3.block_sparse_moe.experts.5.w3.weight", (3, 5, "up")),
    ("model.layers.12.mlp.experts.0.up_proj.weight", (12, 0, "up")),
    ("model.layers.12.mlp.experts.63.down_proj.weight", (12, 63, "down")),
    ("transformer.h.2.moe.experts.7.fc.bias", (2, 7, None)),
    ("layers.0.experts.1.w", (0, 1, None)),
    # No per-expert tensor: shared experts, fused expert weights, the router.
    ("model.layers.3.mlp.shared_experts.gate_proj.weight", None),
    ("model.layers.3.mlp.experts.gate_up_proj", None),
    ("model.layers.3.block_sparse_moe.gate.weight", None),
    # An expert index that is not below a layer.
    ("experts.1.layers.2.w", None),
    ("model.embed_tokens.weight", None),
])
def test_moe_table_read_off_tensor_names(tmp_path, name, entry):
    arrays = {name: weights("BF16", (4, 8)), "model.norm.weight": weights("F32", (8,))}
    zarkload.save(arrays, tmp_path / "m.zark")
    with zarkload.open(tmp_path / "m.zark") as f:
        found = [(m["tensor_name"], m["layer_id"], m["expert_id"], m["expert_role"])
                 for m in f.moe_experts]
    if entry is None:
        assert found == []
    else:
        layer, expert, role = entry
        assert found == [(name, layer, expert, zarkload.EXPERT_ROLES.get(role, 0))]


def test_layer_segments_and_expert_table_from_names(tmp_path):
    arrays = {"model.embed_tokens.weight": weights("BF16", (16, 8), seed=1)}
    for layer in range(3):
        arrays[f"model.layers.{layer}.self_attn.q_proj.weight"] = weights("BF16", (8, 8), layer)
        for expert in range(4):
            for proj in ("gate_proj", "up_proj", "down_proj"):
                arrays[f"model.layers.{layer}.mlp.experts.{expert}.{proj}.weight"] = \
                    weights("BF16", (8, 8), seed=100 * layer + expert)
    arrays["lm_head.weight"] = weights("BF16", (16, 8), seed=2)
    # Dictionary order interleaves the layers; the directory puts each together.
    shuffled = dict(sorted(arrays.items(), key=lambda kv: kv[0][::-1]))
    zarkload.save(shuffled, tmp_path / "m.zark", segments="layers", compression="zstd")
    with zarkload.open(tmp_path / "m.zark") as f:
        assert [s["segment_id"] for s in f.segments] == [0, 1, 2]
        assert [(s["layer_start"], s["layer_end"]) for s in f.segments] == [(0, 0), (1, 1), (2, 2)]
        layer1 = f.load_segment(1)
        assert sorted(layer1) == sorted(n for n in arrays if ".layers.1." in n)
        assert all(layer1[n].tobytes() == arrays[n].tobytes() for n in layer1)
        assert {m["segment_id"] for m in f.moe_experts if m["layer_id"] == 2} == {2}
        experts = f.load_experts(2, [3])
        assert sorted(experts) == sorted(f"model.layers.2.mlp.experts.3.{p}.weight"
                                         for p in ("gate_proj", "up_proj", "down_proj"))
        assert all(experts[n].tobytes() == arrays[n].tobytes() for n in experts)
    zarkload.save(arrays, tmp_path / "plain.zark", moe=None)
    with zarkload.open(tmp_path / "plain.zark") as f:
        assert f.moe_experts == [] and f.segments == []


@pytest.mark.parametrize("segments,moe,error", [
    ([{"tensors": ["nope"]}], None, "unknown tensor"),
    ([{"tensors": ["a", "c"]}, {"tensors": ["a", "b"]}], None, "no single directory order"),
    ([{"tensors": ["a"], "colour": 1}], None, "unknown fields"),
    (None, [{"tensor": "a", "layer": 0}], "expert"),
    (None, [{"tensor": "zz", "layer": 0, "expert": 0}], "unknown tensor"),
    ("rows", None, "segments must be"),
    (None, "experts", "moe must be"),
])
def test_bad_segment_and_moe_arguments(tmp_path, segments, moe, error):
    arrays = {k: np.zeros(2, np.float32) for k in "abc"}
    with pytest.raises((ValueError, KeyError), match=error):
        zarkload.save(arrays, tmp_path / "x.zark", segments=segments, moe=moe)
    assert not (tmp_path / "x.zark").exists()


@pytest.mark.parametrize("storage", [
    {}, {"checksum": "crc32"}, {"compression": "zstd", "chunk_size": None},
    {"compression": "zstd", "chunk_size": 700}, {"chunk_size": 512, "checksum": "sha256"},
])
@pytest.mark.parametrize("key", [
    slice(None), slice(3, 17), slice(0, 1), slice(-5, None), slice(2, 30, 3), slice(20, 4, -2),
    slice(40, 50), 0, 7, -1, (slice(5, 9), 3), (4, slice(1, 6)), Ellipsis,
])
def test_get_slice_matches_numpy_indexing(tmp_path, storage, key):
    path = tmp_path / "m.zark"
    array = weights("F16", (33, 10))
    zarkload.save({"w": array}, path, **storage)
    with zarkload.open(path) as f:
        got = f.get_slice("w")[key]
    assert got.dtype == array.dtype and got.shape == array[key].shape
    assert got.tobytes() == array[key].tobytes()


def test_get_slice_decodes_only_the_chunks_it_needs(tmp_path):
    """A chunk away from the rows asked for may be corrupt: it is never read."""
    path = tmp_path / "m.zark"
    array = weights("BF16", (64, 32))
    zarkload.save({"w": array}, path, compression="zstd", chunk_size=1024, checksum="crc32")
    with zarkload.open(path) as f:
        info = f.info("w")
        last = info.chunks[-1]
        at = f.header_length + last["payload_offset"]
    data = bytearray(path.read_bytes())
    data[at + last["stored_size"] // 2] ^= 0x55
    path.write_bytes(bytes(data))
    rows_per_chunk = 1024 // (32 * 2)
    with zarkload.open(path) as f:
        assert f.get_slice("w")[:rows_per_chunk * 3].tobytes() == array[:48].tobytes()
        with pytest.raises(zarkload.ZarkError, match="chunk .* checksum mismatch"):
            f.get_slice("w")[-1]
        with pytest.raises(zarkload.ZarkError, match="checksum mismatch"):
            f.load(threads=2)


def test_scalars_and_packed_f4_slices_load_whole(tmp_path):
    path = tmp_path / "m.zark"
    packed = zarkload.PackedF4(np.arange(6, dtype=np.uint8), (3, 4))
    zarkload.save({"s": np.float32(2.5), "f4": packed}, path)
    with zarkload.open(path) as f:
        assert f.get_slice("s")[()] == np.float32(2.5)
        assert f.get_slice("f4")[2:4].tobytes() == bytes([2, 3])
        with pytest.raises(IndexError):
            f.get_slice("s")[0]


def test_save_summary_says_what_was_compressed(tmp_path):
    path = tmp_path / "m.zark"
    rng = np.random.default_rng(3)
    arrays = {"weights": weights("F16", (256, 256)), "noise": rng.integers(0, 256, 1 << 16,
                                                                              dtype=np.uint8),
              "empty": np.zeros(0, np.float32)}
    summary = zarkload.save(arrays, path, compression="zstd", chunk_size=None)
    assert summary["weights"].compressed and summary["weights"].shuffle_elem_size == 2
    assert summary["weights"].ratio < 0.9
    assert not summary["noise"].compressed and summary["noise"].ratio == 1.0
    assert summary["empty"].ratio == 1.0 and summary["empty"].payloads == 0
    assert summary.stored_nbytes < summary.logical_nbytes
    assert "1 compressed" in str(summary)
    # Unshuffled, f16 weights do not get under the default min_ratio.
    unshuffled = zarkload.save({"weights": arrays["weights"]}, path, compression="zstd",
                               shuffle=False, chunk_size=None)
    assert not unshuffled["weights"].compressed


def test_worker_count_does_not_change_the_file(tmp_path):
    arrays = {f"t{i}": weights("BF16", (100, 50), seed=i) for i in range(6)}
    files = []
    for threads in (1, 2, 5):
        path = tmp_path / f"m{threads}.zark"
        zarkload.save(arrays, path, compression="zstd", chunk_size=3000, checksum="crc32",
                      threads=threads)
        files.append(path.read_bytes())
    assert files[0] == files[1] == files[2]
