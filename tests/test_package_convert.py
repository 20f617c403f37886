"""safetensors ⇄ ZARK conversion, sharded models and their index.

The `safetensors` package writes every input and reads every export, so both
directions are checked against an independent implementation of that format.
"""

from __future__ import annotations

import json
import os
import re
import struct
import subprocess
import sys
import time

import ml_dtypes
import numpy as np
import pytest
import safetensors
import safetensors.numpy as stnp
from safetensors import TensorSpec

import zarkload
from conftest import clean_env, run_python

README = os.path.join(os.path.dirname(__file__), os.pardir, "README.md")
from zarkload.converting.safetensors import parse_size

RNG = np.random.default_rng(16)

# Every dtype both formats hold, as the array dtype the safetensors package maps it from.
SHARED = {
    "BOOL": np.bool_, "U8": np.uint8, "I8": np.int8, "F8_E5M2": ml_dtypes.float8_e5m2,
    "F8_E4M3": ml_dtypes.float8_e4m3fn, "F8_E8M0": ml_dtypes.float8_e8m0fnu,
    "I16": np.int16, "U16": np.uint16, "F16": np.float16, "BF16": ml_dtypes.bfloat16,
    "I32": np.int32, "U32": np.uint32, "F32": np.float32, "I64": np.int64,
    "U64": np.uint64, "F64": np.float64,
}


def random_array(dtype, shape) -> np.ndarray:
    dtype = np.dtype(dtype)
    count = int(np.prod(shape))
    if dtype == np.bool_:
        return RNG.integers(0, 2, size=shape).astype(np.bool_)
    raw = RNG.integers(0, 256, size=count * dtype.itemsize, dtype=np.uint8)
    return raw.view(dtype).reshape(shape)


def every_dtype() -> dict[str, np.ndarray]:
    tensors = {f"t.{name.lower()}": random_array(dt, (3, 5)) for name, dt in SHARED.items()}
    tensors["scalar"] = np.array(2.5, np.float32)
    tensors["empty"] = np.zeros((0, 7), np.float16)
    tensors["compressible"] = np.tile(np.arange(256, dtype=np.float32), 64)
    return tensors


def write_st(path, tensors: dict[str, np.ndarray], metadata=None, f4=None) -> None:
    """A safetensors file written by the safetensors package; `f4` maps names
    to (packed bytes, logical shape) of F4 tensors."""
    specs, keep = {}, []
    for name, a in tensors.items():
        a = np.array(a, order="C")  # ascontiguousarray would make a scalar 1-d
        keep.append(a)
        specs[name] = TensorSpec(dtype=a.dtype.name, shape=list(a.shape),
                                 data_ptr=a.ctypes.data, data_len=a.nbytes)
    for name, (packed, shape) in (f4 or {}).items():
        keep.append(packed)
        storage = [*shape[:-1], shape[-1] // 2]
        specs[name] = TensorSpec(dtype="float4_e2m1fn_x2", shape=storage,
                                 data_ptr=packed.ctypes.data, data_len=packed.nbytes)
    safetensors.serialize_file(specs, str(path), metadata=metadata)


def read_st(path) -> tuple[dict[str, tuple[str, list[int], bytes]], dict[str, str]]:
    """Every tensor of a safetensors file as (dtype, shape, bytes), and its metadata,
    read by the safetensors package."""
    data = open(path, "rb").read()
    tensors = {name: (v["dtype"], list(v["shape"]), bytes(v["data"]))
               for name, v in safetensors.deserialize(data)}
    with safetensors.safe_open(str(path), "np") as f:
        meta = f.metadata() or {}
    return tensors, meta


def assert_same(loaded: dict[str, np.ndarray], tensors: dict[str, np.ndarray]) -> None:
    assert list(loaded) == list(tensors) or set(loaded) == set(tensors)
    for name, want in tensors.items():
        got = loaded[name]
        assert got.dtype == want.dtype and got.shape == want.shape, name
        assert got.tobytes() == want.tobytes(), name


def leftovers(directory) -> list[str]:
    return sorted(n for n in os.listdir(directory) if n.endswith(".zkpart"))


def zl(*args, check_code: int | None = 0) -> subprocess.CompletedProcess:
    proc = subprocess.run([sys.executable, "-m", "zarkload", *map(str, args)],
                          capture_output=True, text=True, timeout=300, env=clean_env())
    if check_code is not None:
        assert proc.returncode == check_code, proc.stdout + proc.stderr
    return proc


# ---- round trips ----------------------------------------------------------------------


@pytest.mark.parametrize("options", [
    {}, {"compression": "zstd", "checksum": "crc32"}, {"compression": "zstd", "level": 9,
                                                        "checksum": "sha256"},
    {"checksum": "sha256"},
], ids=["raw", "zstd-crc32", "zstd9-sha256", "sha256"])
def test_every_dtype_round_trips_bit_exactly(tmp_path, options):
    tensors = every_dtype()
    packed = RNG.integers(0, 256, size=6, dtype=np.uint8)
    meta = {"format": "pt", "note": "ünïcode ✓"}
    write_st(tmp_path / "m.safetensors", tensors, meta, f4={"f4": (packed, (3, 4))})

    assert zarkload.convert(tmp_path / "m.safetensors", tmp_path / "m.zark", **options) \
        == [str(tmp_path / "m.zark")]
    with zarkload.open(tmp_path / "m.zark") as f:
        assert f.metadata == {"safetensors.metadata.format": "pt",
                              "safetensors.metadata.note": "ünïcode ✓"}
        assert f.info("f4").dtype == "F4" and f.info("f4").shape == (3, 4)
        if options.get("compression"):
            assert f.info("compressible").compression == "zstd"
        if options.get("checksum"):
            assert f.info("t.f32").checksum_kind == options["checksum"]
        loaded = f.load()
    assert loaded.pop("f4").tobytes() == packed.tobytes()
    assert_same(loaded, tensors)

    zarkload.export(tmp_path / "m.zark", tmp_path / "back.safetensors")
    back, back_meta = read_st(tmp_path / "back.safetensors")
    assert back_meta == meta
    original, _ = read_st(tmp_path / "m.safetensors")
    assert back == original
    assert leftovers(tmp_path) == []


def weight_model() -> dict[str, np.ndarray]:
    """Weight-like tensors (N(0, 0.02)) that compress and shuffle as real ones
    do, sizes that do not divide into chunks, and the small odd cases."""
    def normal(dtype, shape):
        return RNG.normal(0, 0.02, size=shape).astype(dtype)
    return {"w.bf16": normal(ml_dtypes.bfloat16, (96, 160)), "w.f16": normal(np.float16, (77, 91)),
            "w.f32": normal(np.float32, (40, 33)), "ids": RNG.integers(0, 99, (900,), np.int32),
            "bytes": random_array(np.uint8, (5000,)), "empty": np.zeros((0, 3), np.float16),
            "scalar": np.array(1.5, np.float32)}


@pytest.mark.parametrize("checksum", [None, "crc32", "sha256"])
@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("chunk_size", ["auto", None, 4000])
@pytest.mark.parametrize("shuffle", ["auto", True, False])
def test_storage_options_round_trip_bit_exactly(tmp_path, shuffle, chunk_size, compression,
                                                checksum):
    tensors = weight_model()
    write_st(tmp_path / "m.safetensors", tensors, {"format": "pt"})
    zarkload.convert(tmp_path / "m.safetensors", tmp_path / "m.zark", compression=compression,
                     checksum=checksum, shuffle=shuffle, chunk_size=chunk_size)
    chunk = {"auto": (1 << 20) if compression else 0, None: 0}.get(chunk_size, chunk_size)
    with zarkload.open(tmp_path / "m.zark") as f:
        for name, a in tensors.items():
            info = f.info(name)
            assert (info.storage_format == "chunked_raw_dense") == (0 < chunk < a.nbytes), name
            shuffled = compression and (shuffle is True and a.dtype.itemsize > 1
                                        or shuffle == "auto" and name.startswith("w."))
            if info.compression or info.chunks:
                assert info.shuffle_elem_size == (a.dtype.itemsize if shuffled else 0), name
            kinds = {c["checksum_type"] for c in info.chunks} or {info.checksum_type}
            if a.nbytes and (checksum or not info.chunks):  # unchecksummed raw chunks get a CRC
                assert kinds == {{None: 0, "crc32": 1, "sha256": 2}[checksum]}, name
        if compression:  # weights compress, and more so shuffled
            assert f.info("w.bf16").stored_nbytes < 0.9 * tensors["w.bf16"].nbytes
        assert_same(f.load(), tensors)
    zarkload.export(tmp_path / "m.zark", tmp_path / "back.safetensors")
    assert read_st(tmp_path / "back.safetensors") == read_st(tmp_path / "m.safetensors")


@pytest.mark.parametrize("options", [
    {}, {"compression": "zstd"}, {"compression": "zstd", "checksum": "crc32", "level": 5},
    {"compression": "zstd", "shuffle": False, "chunk_size": None},
    {"compression": "zstd", "shuffle": True, "chunk_size": 3000, "min_ratio": 0.5},
    {"checksum": "sha256", "chunk_size": 2048},
], ids=["raw", "zstd", "zstd5-crc32", "whole-unshuffled", "shuffled-3000", "raw-chunked"])
def test_convert_stores_what_save_stores(tmp_path, options):
    """convert's options and their defaults are save's: the same tensors make
    the same container, byte for byte."""
    tensors = weight_model()
    write_st(tmp_path / "m.safetensors", tensors)
    zarkload.convert(tmp_path / "m.safetensors", tmp_path / "converted.zark", **options)
    with zarkload.open(tmp_path / "converted.zark") as f:
        order = f.keys()
    zarkload.save({n: tensors[n] for n in order}, tmp_path / "saved.zark", **options)
    assert (tmp_path / "converted.zark").read_bytes() == (tmp_path / "saved.zark").read_bytes()


def test_compression_threads_write_the_same_container(tmp_path):
    tensors = {f"t{i}": np.tile(random_array(np.float32, (64,)), 8 * (i + 1)) for i in range(7)}
    tensors["empty"] = np.zeros(0, np.float32)
    write_st(tmp_path / "m.safetensors", tensors)
    for threads in (1, 3):
        zarkload.convert(tmp_path / "m.safetensors", tmp_path / f"{threads}.zark",
                         compression="zstd", checksum="crc32", threads=threads)
    assert (tmp_path / "1.zark").read_bytes() == (tmp_path / "3.zark").read_bytes()
    with zarkload.open(tmp_path / "3.zark") as f:
        assert f.info("t6").compression == "zstd"
        assert_same(f.load(), tensors)
    assert leftovers(tmp_path) == []


def test_npz_source_keeps_dtypes_and_refuses_pickles(tmp_path):
    tensors = {"a": random_array(np.float32, (4, 4)), "b": random_array(ml_dtypes.bfloat16, (5,)),
               "big_endian": np.arange(6, dtype=">i4")}
    raw = dict(tensors, b=tensors["b"].view(np.uint16))
    raw["__zarkload_dtypes__"] = np.array(json.dumps({"b": "BF16"}))
    np.savez_compressed(tmp_path / "m.npz", **raw)
    zarkload.convert(tmp_path / "m.npz", tmp_path / "m.zark")
    loaded = zarkload.load(tmp_path / "m.zark")
    assert loaded["b"].dtype == ml_dtypes.bfloat16
    assert loaded["b"].tobytes() == tensors["b"].tobytes()
    assert np.array_equal(loaded["big_endian"], tensors["big_endian"])

    np.savez(tmp_path / "obj.npz", o=np.array([{"x": 1}], dtype=object))
    with pytest.raises(zarkload.ZarkError, match="'o'.*allow_pickle"):
        zarkload.convert(tmp_path / "obj.npz", tmp_path / "obj.zark")
    assert not (tmp_path / "obj.zark").exists() and leftovers(tmp_path) == []


# ---- sharded models ------------------------------------------------------------------------


def write_hf_shards(directory, tensors: dict[str, np.ndarray], per_shard: int,
                    metadata=None) -> dict[str, str]:
    """A sharded safetensors model as transformers writes one: shards and
    model.safetensors.index.json mapping each tensor to its shard."""
    names = list(tensors)
    groups = [names[i:i + per_shard] for i in range(0, len(names), per_shard)]
    weight_map = {}
    for i, group in enumerate(groups, 1):
        shard = f"model-{i:05d}-of-{len(groups):05d}.safetensors"
        write_st(directory / shard, {n: tensors[n] for n in group}, metadata)
        weight_map.update({n: shard for n in group})
    total = sum(a.nbytes for a in tensors.values())
    (directory / "model.safetensors.index.json").write_text(
        json.dumps({"metadata": {"total_size": total}, "weight_map": weight_map}))
    return weight_map


@pytest.fixture
def hf_model(tmp_path):
    src = tmp_path / "hf"
    src.mkdir()
    tensors = {f"layers.{i}.{kind}": random_array(dt, (16, 8))
               for i in range(4) for kind, dt in (("w", np.float32), ("b", ml_dtypes.bfloat16))}
    write_hf_shards(src, tensors, per_shard=3, metadata={"format": "pt"})
    return src, tensors


@pytest.mark.parametrize("source", ["directory", "index"])
def test_sharded_input_becomes_one_container(tmp_path, hf_model, source):
    src, tensors = hf_model
    path = src if source == "directory" else src / "model.safetensors.index.json"
    zarkload.convert(path, tmp_path / "one.zark", compression="zstd", checksum="crc32")
    with zarkload.open(tmp_path / "one.zark") as f:
        # in file order, shard after shard
        assert sorted(f.keys()[:3]) == ["layers.0.b", "layers.0.w", "layers.1.w"]
        assert sorted(f.keys()) == sorted(tensors)
        assert f.metadata == {"safetensors.metadata.format": "pt"}
        assert_same(f.load(), tensors)


@pytest.mark.parametrize("destination", ["out", "out/llama.zark.index.json"])
def test_shard_size_writes_containers_and_an_index(tmp_path, hf_model, destination):
    src, tensors = hf_model
    dst = tmp_path / destination
    if destination.endswith(".json"):
        dst.parent.mkdir()
    written = zarkload.convert(src, dst, shard_size=1200, metadata={"general.name": "tiny"})
    index = written[0]
    stem = "model" if destination == "out" else "llama"
    assert index == str(tmp_path / "out" / f"{stem}.zark.index.json")
    doc = json.loads(open(index).read())
    assert doc["shards"] == [os.path.basename(p) for p in written[1:]]
    count = len(doc["shards"])
    assert count > 2 and doc["shards"][0] == f"{stem}-00001-of-{count:05d}.zark"
    for p in written[1:]:
        with zarkload.open(p) as shard:
            assert sum(shard.info(n).stored_nbytes for n in shard.keys()) <= 1200
            # Every container carries the id of the conversion, as the index does.
            assert shard.metadata == {"safetensors.metadata.format": "pt", "general.name": "tiny",
                                      "zark.shard_set": doc["shard_set"]}
            assert all(doc["weight_map"][n] == os.path.basename(p) for n in shard.keys())
    for opened in (index, tmp_path / "out"):
        with zarkload.open(opened) as f:
            assert isinstance(f, zarkload.ShardedFile)
            assert f.keys() == list(doc["weight_map"]) and sorted(f.keys()) == sorted(tensors)
            assert f.metadata["general.name"] == "tiny"
            assert f.info("layers.2.w").dtype == "F32"
            assert_same(f.load(), tensors)
            picked = f.load(["layers.3.b", "layers.0.w"])
            assert list(picked) == ["layers.3.b", "layers.0.w"]
            assert f.get("layers.1.b").tobytes() == tensors["layers.1.b"].tobytes()
        assert f.closed
    assert_same(zarkload.load(index), tensors)

    zarkload.export(index, tmp_path / "back.safetensors")
    back, meta = read_st(tmp_path / "back.safetensors")
    assert meta == {"format": "pt"}
    assert {n: b for n, (_, _, b) in back.items()} == {n: a.tobytes() for n, a in tensors.items()}


def test_failed_sharded_conversion_leaves_no_directory(tmp_path, hf_model):
    src, _ = hf_model
    with pytest.raises((TypeError, RuntimeError, ValueError)):
        zarkload.convert(src, tmp_path / "out", shard_size="1KiB", metadata={"bad": {1, 2}})
    assert os.listdir(tmp_path) == ["hf"]


@pytest.mark.parametrize("dst, options, message", [
    ("out", {}, "a directory or an index needs shard_size"),
    ("m.zark.index.json", {}, "a directory or an index needs shard_size"),
    ("m.zark", {"shard_size": "1MiB"}, "the destination is the shard index"),
    ("new/", {}, "a directory or an index needs shard_size"),
    ("m.safetensors/", {}, "a directory or an index needs shard_size"),
])
def test_destination_must_fit_the_shard_option(tmp_path, dst, options, message):
    write_st(tmp_path / "m.safetensors", {"a": np.zeros(2, np.float32)})
    (tmp_path / "out").mkdir()
    with pytest.raises(ValueError, match=message):
        zarkload.convert(tmp_path / "m.safetensors", os.path.join(tmp_path, dst), **options)
    assert sorted(os.listdir(tmp_path)) == ["m.safetensors", "out"]


@pytest.mark.parametrize("dst", ["new/", "out/", "out"])
def test_export_into_a_directory_writes_a_model_directory(tmp_path, dst):
    zarkload.save({"a": np.arange(5, dtype=np.float32)}, tmp_path / "m.zark")
    (tmp_path / "out").mkdir()
    zarkload.export(tmp_path / "m.zark", os.path.join(tmp_path, dst))
    assert os.listdir(tmp_path / dst) == ["model.safetensors"]


def test_export_into_a_directory_named_like_a_file_writes_nothing(tmp_path):
    zarkload.save({"a": np.arange(5, dtype=np.float32)}, tmp_path / "m.zark")
    before = (tmp_path / "m.zark").read_bytes()
    with pytest.raises(NotADirectoryError, match="a file of that name is there"):
        zarkload.export(tmp_path / "m.zark", f"{tmp_path / 'm.zark'}/")
    assert os.listdir(tmp_path) == ["m.zark"]
    assert (tmp_path / "m.zark").read_bytes() == before


def rewrite_index(path, change) -> None:
    doc = json.loads(path.read_text())
    change(doc)
    path.write_text(json.dumps(doc))


@pytest.mark.parametrize("change, message", [
    (lambda d: d["weight_map"].update({"layers.0.w": "model-00002-of-00003.safetensors"}),
     "'layers.0.w' is stored in model-00001-of-00003.safetensors, but the index puts it in"),
    (lambda d: d["weight_map"].pop("layers.0.b"), "'layers.0.b' is stored in .* does not list it"),
    (lambda d: d["weight_map"].update({"ghost": "model-00001-of-00003.safetensors"}),
     "'ghost' is listed in the index, but model-00001-of-00003.safetensors does not hold it"),
    (lambda d: d["weight_map"].update({"x": "../outside.safetensors"}),
     "'../outside.safetensors' is not a file name in the index's directory"),
    (lambda d: d.update(weight_map=[]), '"weight_map" must map'),
], ids=["wrong-shard", "unlisted", "missing", "outside", "not-a-map"])
def test_inconsistent_safetensors_index_is_refused(tmp_path, hf_model, change, message):
    src, _ = hf_model
    rewrite_index(src / "model.safetensors.index.json", change)
    with pytest.raises(zarkload.ZarkError, match=message):
        zarkload.convert(src, tmp_path / "m.zark")
    assert not (tmp_path / "m.zark").exists() and leftovers(tmp_path) == []


def test_shards_disagreeing_on_metadata_are_refused(tmp_path):
    write_st(tmp_path / "a.safetensors", {"a": np.zeros(2, np.float32)}, {"format": "pt"})
    write_st(tmp_path / "b.safetensors", {"b": np.zeros(2, np.float32)}, {"format": "tf"})
    with pytest.raises(zarkload.ZarkError, match="disagree on metadata 'format'"):
        zarkload.convert(tmp_path, tmp_path / "m.zark")
    write_st(tmp_path / "b.safetensors", {"a": np.zeros(2, np.float32)})
    with pytest.raises(zarkload.ZarkError, match="'a' is in both"):
        zarkload.convert(tmp_path, tmp_path / "m.zark")


@pytest.mark.parametrize("change, message", [
    (lambda d: d.update(format="other"), '"format" must be "zarkload-shards"'),
    (lambda d: d.update(version=2), "unsupported version 2"),
    (lambda d: d["shards"].append("../escape.zark"), '"shards" must be a non-empty list'),
    (lambda d: d["weight_map"].update(w="absent.zark"), '"weight_map" must map each tensor'),
    (lambda d: d["weight_map"].pop("w"), "'w' is stored in a.zark, but the index does not list"),
    (lambda d: d["weight_map"].update(ghost="a.zark"), "'ghost' is listed in the index, but a.zark"),
    (lambda d: d["weight_map"].update(w="b.zark"), "'w' is stored in a.zark, but the index puts it"),
], ids=["format", "version", "escape", "unknown-shard", "unlisted", "missing", "wrong-shard"])
def test_inconsistent_shard_index_is_refused(tmp_path, change, message):
    zarkload.save({"w": np.ones(3, np.float32)}, tmp_path / "a.zark")
    zarkload.save({"v": np.ones(3, np.float32)}, tmp_path / "b.zark")
    doc = {"format": "zarkload-shards", "version": 1, "shards": ["a.zark", "b.zark"],
           "weight_map": {"w": "a.zark", "v": "b.zark"}}
    change(doc)
    index = tmp_path / "m.zark.index.json"
    index.write_text(json.dumps(doc))
    with pytest.raises(zarkload.ZarkError, match=message):
        zarkload.open(index)


def test_directory_needs_exactly_one_shard_index(tmp_path):
    with pytest.raises(IsADirectoryError, match="a directory without a shard index"):
        zarkload.open(tmp_path)
    for name in ("a.zark.index.json", "b.zark.index.json"):
        (tmp_path / name).write_text("{}")
    with pytest.raises(zarkload.ZarkError, match="2 shard indexes"):
        zarkload.open(tmp_path)


@pytest.mark.parametrize("as_path", [str, os.fsencode], ids=["str", "bytes"])
def test_directory_holding_one_container_opens_it(tmp_path, as_path):
    zarkload.save({"w": np.arange(3, dtype=np.float32)}, tmp_path / "model.zark")
    (tmp_path / "config.json").write_text("{}")
    np.testing.assert_array_equal(zarkload.load(as_path(tmp_path))["w"], np.arange(3))
    with zarkload.open(as_path(tmp_path)) as f:
        assert f.keys() == ["w"]


# ---- bad inputs ------------------------------------------------------------------------------


def st_bytes(header: bytes | dict, data: bytes = b"", length: int | None = None) -> bytes:
    if isinstance(header, dict):
        header = json.dumps(header).encode()
    return struct.pack("<Q", len(header) if length is None else length) + header + data


def entry(dtype="F32", shape=(2,), offsets=(0, 8)) -> dict:
    return {"dtype": dtype, "shape": list(shape), "data_offsets": list(offsets)}


BAD_HEADERS = [
    ("short", b"\x01\x02", "too short for the header length"),
    ("huge-length", st_bytes(b"{}", length=100_000_001), "not a safetensors file .* its 10 bytes"),
    ("length-past-end", st_bytes(b"{}", length=50), "not a safetensors file .* its 10 bytes"),
    ("not-json", st_bytes(b"{nope"), "bad header"),
    ("not-object", st_bytes(b"[1, 2]"), "not a JSON object"),
    ("bad-utf8", st_bytes(b'{"\xff": 1}'), "bad header"),
    ("duplicate", st_bytes(b'{"a": %s, "a": %s}' % ((json.dumps(entry()).encode(),) * 2),
                           bytes(8)), "'a' appears twice"),
    ("unknown-dtype", st_bytes({"a": entry("F128")}, bytes(8)), "unknown dtype 'F128'"),
    ("negative-dim", st_bytes({"a": entry(shape=(-2,))}, bytes(8)), "bad shape"),
    ("float-dim", st_bytes({"a": entry(shape=(2.0,))}, bytes(8)), "bad shape"),
    ("bool-dim", st_bytes({"a": entry(shape=(True,))}, bytes(8)), "bad shape"),
    ("rank-65", st_bytes({"a": entry(shape=(1,) * 65, offsets=(0, 4))}, bytes(4)),
     "tensor 'a' has 65 dimensions; at most 64"),
    ("huge-product", st_bytes({"a": entry(shape=(1 << 32,) * 3, offsets=(0, 0))}),
     "tensor 'a': F32 shape .* more bytes than a file can hold"),
    ("one-past-a-file", st_bytes({"a": entry("U8", (1 << 62, 2), (0, 0))}),
     "more bytes than a file can hold"),
    ("reversed", st_bytes({"a": entry(shape=(0,), offsets=(8, 0))}, bytes(8)), "bad data_offsets"),
    ("three-offsets", st_bytes({"a": {**entry(), "data_offsets": [0, 4, 8]}}, bytes(8)),
     "bad data_offsets"),
    ("extra-field", st_bytes({"a": {**entry(), "strides": [1]}}, bytes(8)), "exactly the fields"),
    ("size-mismatch", st_bytes({"a": entry(shape=(3,))}, bytes(8)),
     "holds 8 bytes, but F32 shape \\[3\\] needs 12"),
    ("overlap", st_bytes({"a": entry(), "b": entry(offsets=(4, 12))}, bytes(12)),
     "'b' overlaps the tensor before it"),
    ("gap", st_bytes({"a": entry(offsets=(4, 12))}, bytes(12)), "'a' leaves a gap before it"),
    ("past-end", st_bytes({"a": entry()}, bytes(4)), "past the end of the"),
    ("trailing-bytes", st_bytes({"a": entry()}, bytes(9)), "1 bytes after the last tensor"),
    ("odd-f4", st_bytes({"a": entry("F4", (3,), (0, 2))}, bytes(2)), "does not fill whole bytes"),
    ("metadata-int", st_bytes({"__metadata__": {"k": 1}}), "must map strings to strings"),
    ("empty-name", st_bytes({"": entry()}, bytes(8)), "empty name"),
    ("nested-deep", st_bytes(b"[" * 100000 + b"]" * 100000), "bad header"),
]


@pytest.mark.parametrize("data, message", [c[1:] for c in BAD_HEADERS],
                         ids=[c[0] for c in BAD_HEADERS])
def test_bad_safetensors_header_is_refused_and_destination_kept(tmp_path, data, message):
    (tmp_path / "bad.safetensors").write_bytes(data)
    (tmp_path / "m.zark").write_bytes(b"old contents")
    with pytest.raises(zarkload.ZarkError, match=message):
        zarkload.convert(tmp_path / "bad.safetensors", tmp_path / "m.zark")
    assert (tmp_path / "m.zark").read_bytes() == b"old contents"
    assert leftovers(tmp_path) == []
    try:  # the oracle agrees these files are broken, where it checks the same rule
        safetensors.deserialize(data)
        oracle_refuses = False
    except Exception:
        oracle_refuses = True
    assert oracle_refuses or message in ("'a' appears twice", "exactly the fields", "empty name",
                                         "tensor 'a' has 65 dimensions; at most 64")


def test_a_shape_of_many_huge_dimensions_is_refused_at_once(tmp_path):
    """100,000 dimensions of 2**64 - 1: a header of 2 MB whose element count
    has over a million digits."""
    data = st_bytes({"w.q": entry(shape=(2**64 - 1,) * 100_000, offsets=(0, 0))})
    (tmp_path / "big.safetensors").write_bytes(data)
    started = time.monotonic()
    with pytest.raises(zarkload.ZarkError, match=r"big.safetensors: .*tensor 'w.q' has 100000 "
                                                 r"dimensions; at most 64"):
        zarkload.convert(tmp_path / "big.safetensors", tmp_path / "m.zark")
    # A guard against the old behaviour (a minute of big-number products), not a measurement.
    assert time.monotonic() - started < 5


@pytest.mark.parametrize("dtype, shape, nbytes", [
    ("F8_E4M3FNUZ", [2], 2), ("F8_E5M2FNUZ", [2], 2), ("C64", [1], 8), ("F6_E2M3", [4], 3),
])
def test_dtypes_a_container_cannot_hold_are_named(tmp_path, dtype, shape, nbytes):
    (tmp_path / "m.safetensors").write_bytes(
        st_bytes({"fine": entry("U8", (1,), (0, 1)),
                  "odd.one": entry(dtype, shape, (1, 1 + nbytes))}, bytes(1 + nbytes)))
    safetensors.deserialize((tmp_path / "m.safetensors").read_bytes())  # valid to the oracle
    with pytest.raises(zarkload.ZarkError, match=f"tensor 'odd.one' has dtype {dtype}"):
        zarkload.convert(tmp_path / "m.safetensors", tmp_path / "m.zark")
    assert not (tmp_path / "m.zark").exists()


@pytest.mark.parametrize("tensor, message", [
    (zarkload.PackedF4(np.zeros(2, np.uint8), (3,)), "'odd' is F4 with an odd number of values"),
])
def test_export_names_a_tensor_safetensors_cannot_hold(tmp_path, tensor, message):
    zarkload.save({"fine": np.ones(2, np.float32), "odd": tensor}, tmp_path / "m.zark")
    (tmp_path / "out.safetensors").write_bytes(b"old")
    with pytest.raises(zarkload.ZarkError, match=message):
        zarkload.export(tmp_path / "m.zark", tmp_path / "out.safetensors")
    assert (tmp_path / "out.safetensors").read_bytes() == b"old"
    assert leftovers(tmp_path) == []


def test_export_verifies_checksums(tmp_path):
    data = random_array(np.float32, (1024,))
    zarkload.save({"w": data}, tmp_path / "m.zark", checksum="crc32")
    raw = bytearray((tmp_path / "m.zark").read_bytes())
    raw[-100] ^= 0xFF
    (tmp_path / "m.zark").write_bytes(raw)
    with pytest.raises(zarkload.ZarkError, match="w"):
        zarkload.export(tmp_path / "m.zark", tmp_path / "out.safetensors")
    assert not (tmp_path / "out.safetensors").exists() and leftovers(tmp_path) == []


@pytest.mark.parametrize("metadata, error", [
    ({"zark.chunk_directory.count": 1}, "describes the container layout"),
    ({"general.alignment": 64}, "describes the container layout"),
])
def test_layout_metadata_cannot_be_set(tmp_path, metadata, error):
    write_st(tmp_path / "m.safetensors", {"a": np.zeros(2, np.float32)})
    with pytest.raises(ValueError, match=error):
        zarkload.convert(tmp_path / "m.safetensors", tmp_path / "m.zark", metadata=metadata)


@pytest.mark.parametrize("text, value", [
    ("4096", 4096), ("500MB", 500_000_000), ("2GiB", 2 << 30), ("1G", 1 << 30),
    ("1.5k", 1536), ("10kb", 10_000), (" 3 MiB ", 3 << 20), (7, 7),
])
def test_parse_size(text, value):
    assert parse_size(text) == value


@pytest.mark.parametrize("text", ["", "0", "-1", "1.2.3", "5 apples", "MB", "0.1"])
def test_parse_size_refuses(text):
    with pytest.raises(ValueError):
        parse_size(text)


# ---- command line ------------------------------------------------------------------------------


def test_cli_convert_and_export(tmp_path, hf_model):
    src, tensors = hf_model
    zl("convert", src, tmp_path / "m.zark", "--zstd", "3", "--checksum", "sha256",
       "--metadata", "general.name=tiny", "--metadata", "layers=4")
    with zarkload.open(tmp_path / "m.zark") as f:
        assert f.metadata == {"safetensors.metadata.format": "pt", "general.name": "tiny",
                              "layers": 4}
        assert f.info("layers.0.w").checksum_kind == "sha256"
        assert_same(f.load(), tensors)
    proc = zl("convert", src, tmp_path / "sharded", "--shard-size", "2KiB", "--progress")
    assert "model.zark.index.json" in proc.stdout and "containers" in proc.stdout
    assert "writing model-00001-of-" in proc.stderr  # the progress bar, asked for
    zl("export", tmp_path / "sharded", tmp_path / "back.safetensors")
    back, meta = read_st(tmp_path / "back.safetensors")
    assert meta == {"format": "pt"} and set(back) == set(tensors)
    assert stnp.load_file(str(tmp_path / "back.safetensors"))["layers.1.w"].tobytes() \
        == tensors["layers.1.w"].tobytes()


@pytest.mark.parametrize("args, storage_format, shuffle", [
    ([], "raw_dense", 0),
    (["--zstd", "1"], "chunked_raw_dense", 2),
    (["--zstd", "1", "--shuffle", "off", "--chunk-size", "1000"], "chunked_raw_dense", 0),
    (["--zstd", "1", "--chunk-size", "none"], "raw_dense", 2),
    (["--chunk-size", "4096"], "chunked_raw_dense", 0),
], ids=["default", "zstd", "unshuffled-chunks", "whole", "raw-chunks"])
def test_cli_convert_storage_options(tmp_path, args, storage_format, shuffle):
    tensors = {"w": RNG.normal(0, 0.02, (1024, 520)).astype(np.float16)}  # just over 1 MiB
    write_st(tmp_path / "m.safetensors", tensors)
    zl("convert", tmp_path / "m.safetensors", tmp_path / "m.zark", *args)
    with zarkload.open(tmp_path / "m.zark") as f:
        info = f.info("w")
        assert info.storage_format == storage_format
        assert info.shuffle_elem_size == shuffle
        assert_same(f.load(), tensors)


@pytest.mark.parametrize("args, message", [
    (["convert", "{d}/missing.safetensors", "{d}/m.zark"], "No such file or directory"),
    (["convert", "{d}/bad.safetensors", "{d}/m.zark"], "not a valid safetensors file"),
    (["convert", "{d}/bad.safetensors", "{d}/m.zark", "--shard-size", "lots"], "not a size"),
    (["export", "{d}/bad.safetensors", "{d}/out.safetensors"], "bad.safetensors"),
    (["convert", "{d}/good.safetensors", "{d}/nodir/m.zark"], "nodir is not a directory"),
    (["export", "{d}/good.zark", "{d}/nodir/m.safetensors"], "nodir is not a directory"),
])
def test_cli_bad_input_is_one_line(tmp_path, args, message):
    (tmp_path / "bad.safetensors").write_bytes(st_bytes({"a": entry()}, bytes(4)))
    write_st(tmp_path / "good.safetensors", {"a": np.zeros(2, np.float32)})
    zarkload.save({"a": np.zeros(2, np.float32)}, tmp_path / "good.zark")
    proc = zl(*[a.format(d=tmp_path) for a in args], check_code=1)
    assert proc.stdout == ""
    assert len(proc.stderr.strip().splitlines()) == 1 and message in proc.stderr, proc.stderr
    assert not (tmp_path / "m.zark").exists() and not (tmp_path / "out.safetensors").exists()
    assert leftovers(tmp_path) == []


# ---- memory ---------------------------------------------------------------------------------


def test_conversion_memory_stays_near_one_tensor(tmp_path):
    """A 1 GiB model converts and exports under a 768 MiB address-space cap."""
    tensor = RNG.integers(0, 256, size=32 << 20, dtype=np.uint8)
    specs = {f"layer.{i}": TensorSpec(dtype="uint8", shape=[32 << 20], data_ptr=tensor.ctypes.data,
                                      data_len=tensor.nbytes) for i in range(32)}
    safetensors.serialize_file(specs, str(tmp_path / "big.safetensors"))
    assert os.path.getsize(tmp_path / "big.safetensors") > 1 << 30
    run_python(f"""
        import zarkload
        zarkload.convert({str(tmp_path / "big.safetensors")!r}, {str(tmp_path / "z.zark")!r},
                         compression="zstd", level=1, checksum="crc32")
        zarkload.convert({str(tmp_path / "big.safetensors")!r}, {str(tmp_path / "r")!r},
                         shard_size="300MiB")
        zarkload.export({str(tmp_path / "z.zark")!r}, {str(tmp_path / "z.safetensors")!r})
        zarkload.export({str(tmp_path / "r")!r}, {str(tmp_path / "r.safetensors")!r})
    """, memory_cap=768 << 20, timeout=600, env=clean_env(OPENBLAS_NUM_THREADS="1"))
    with zarkload.open(tmp_path / "z.zark") as f:
        assert f.get("layer.31").tobytes() == tensor.tobytes()
    for name in ("z.safetensors", "r.safetensors"):
        with safetensors.safe_open(str(tmp_path / name), "np") as f:
            assert f.get_tensor("layer.17").tobytes() == tensor.tobytes()


def test_one_huge_tensor_converts_in_bounded_memory(tmp_path):
    """A single 1 GiB BF16 tensor (a sparse file, so its zeros cost no disk)
    converts under a 768 MiB address-space cap: compressed it is read chunk by
    chunk, raw it is copied in pieces, with a checksum taken over them."""
    header = json.dumps({"w": entry("BF16", (1 << 29,), (0, 1 << 30))}).encode()
    with open(tmp_path / "huge.safetensors", "wb") as f:
        f.write(st_bytes(header))
        f.truncate(8 + len(header) + (1 << 30))
    src = str(tmp_path / "huge.safetensors")
    run_python(f"""
        import zarkload
        zarkload.convert({src!r}, {str(tmp_path / "z.zark")!r}, compression="zstd",
                         checksum="crc32")
        zarkload.convert({src!r}, {str(tmp_path / "r.zark")!r}, checksum="sha256")
    """, memory_cap=768 << 20, timeout=600, env=clean_env(OPENBLAS_NUM_THREADS="1"))
    with zarkload.open(tmp_path / "z.zark") as f:
        info = f.info("w")
        assert info.storage_format == "chunked_raw_dense" and info.shuffle_elem_size == 2
        assert len(info.chunks) == 1024 and info.stored_nbytes < 1 << 20
        assert not f.get("w").view(np.uint16).any()
    with zarkload.open(tmp_path / "r.zark") as f:
        info = f.info("w")
        assert info.checksum_kind == "sha256" and info.compression is None and not info.chunks
        assert not f.get("w").view(np.uint16).any()  # the checksum was verified on load


def test_readme_conversion_example_runs(tmp_path):
    text = open(README, encoding="utf-8").read()
    section = text[text.index("## Models from safetensors, and back"):]
    block = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    (tmp_path / "hf-model").mkdir()
    tensors = {"model.layers.0.mlp.up_proj.weight": random_array(ml_dtypes.bfloat16, (8, 4)),
               "model.embed_tokens.weight": random_array(np.float32, (16, 4))}
    write_hf_shards(tmp_path / "hf-model", tensors, per_shard=1, metadata={"format": "pt"})
    run_python(f"import os, zarkload\nos.chdir({str(tmp_path)!r})\n{block}")
    back, _ = read_st(tmp_path / "model.safetensors")
    assert {n: b for n, (_, _, b) in back.items()} == {n: a.tobytes() for n, a in tensors.items()}


def moe_model() -> dict[str, np.ndarray]:
    """Two Mixtral-style layers of three experts each, with attention weights between."""
    tensors = {"model.embed_tokens.weight": random_array(ml_dtypes.bfloat16, (32, 8))}
    for layer in range(2):
        tensors[f"model.layers.{layer}.self_attn.q_proj.weight"] = \
            random_array(ml_dtypes.bfloat16, (8, 8))
        for expert in range(3):
            for w in ("w1", "w2", "w3"):
                tensors[f"model.layers.{layer}.block_sparse_moe.experts.{expert}.{w}.weight"] = \
                    random_array(ml_dtypes.bfloat16, (8, 8))
    return tensors


@pytest.mark.parametrize("options", [{}, {"segments": "layers", "compression": "zstd"},
                                     {"moe": None}], ids=["default", "layer-segments", "no-moe"])
def test_moe_models_convert_with_their_expert_table(tmp_path, options):
    tensors = moe_model()
    write_st(tmp_path / "m.safetensors", tensors)
    zarkload.convert(tmp_path / "m.safetensors", tmp_path / "m.zark", **options)
    with zarkload.open(tmp_path / "m.zark") as f:
        order = f.keys()
        if options.get("moe", "auto") is None:
            assert f.moe_experts == []
        else:
            assert len(f.moe_experts) == 18
            experts = f.load_experts(1, [2])
            assert sorted(experts) == [f"model.layers.1.block_sparse_moe.experts.2.{w}.weight"
                                       for w in ("w1", "w2", "w3")]
            assert_same(experts, {n: tensors[n] for n in experts})
        if options.get("segments"):
            assert_same(f.load_segment(0), {n: a for n, a in tensors.items() if ".layers.0." in n})
    # The same tables and order as save() writes for the same options.
    zarkload.save({n: tensors[n] for n in order}, tmp_path / "saved.zark", **options)
    assert (tmp_path / "m.zark").read_bytes() == (tmp_path / "saved.zark").read_bytes()


def test_sharded_moe_conversion_loads_experts_across_containers(tmp_path):
    tensors = moe_model()
    write_st(tmp_path / "m.safetensors", tensors)
    zl("convert", tmp_path / "m.safetensors", tmp_path / "out", "--shard-size", "700",
       "--segments", "layers")
    with zarkload.open(tmp_path / "out") as f:
        assert len(f.shards) > 2
        assert_same(f.load_experts(0), {n: a for n, a in tensors.items()
                                        if ".layers.0.block_sparse_moe" in n})
        assert_same(f.load_segment(1), {n: a for n, a in tensors.items() if ".layers.1." in n})
