"""Containers saved to and loaded from a real S3 server (Ceph radosgw on
127.0.0.1, started by scripts/ceph-s3; see tests/s3_server.py).

The oracles are the local file path (a container saved to a file and read
with ZarkFile) and the object bytes as an independent client fetches them.
"""

from __future__ import annotations

import os
import shlex
import shutil
import struct
import subprocess
import sys
import textwrap
import zlib

import ml_dtypes
import numpy as np
import pytest
import zstandard

import zarkload
from zarkload import ZarkError
from zarkload.sources.s3 import IN_FLIGHT_PARTS

import s3_server
from payload_cases import shuffled_layouts
from conftest import clean_env
from s3_server import bucket, s3  # noqa: F401 (fixtures)
import zark_builder as zb

MiB = 1 << 20
# The smallest part size S3 allows, so that modest objects take many parts.
SMALL_PARTS = {"part_size": 5 * MiB, "concurrency": 8}


def sample(dtype: str, shape: tuple[int, ...], seed: int) -> np.ndarray | zarkload.PackedF4:
    rng = np.random.default_rng(seed)
    count = int(np.prod(shape))
    if dtype == "F4":
        return zarkload.PackedF4(rng.integers(0, 256, (count + 1) // 2, dtype=np.uint8), shape)
    if dtype == "BOOL":
        return rng.integers(0, 2, shape).astype(np.bool_)
    raw = rng.integers(0, 256, count * _itemsize(dtype), dtype=np.uint8)
    if dtype in ("F16", "F32", "F64", "BF16"):
        # Smooth values that compress, like weights do.
        values = np.sin(np.arange(count) / 7.0).reshape(shape)
        return values.astype({"BF16": ml_dtypes.bfloat16}.get(dtype, f"<f{_itemsize(dtype)}"))
    return raw.view(_np_dtype(dtype)).reshape(shape)


def _np_dtype(dtype: str):
    from zarkload.format.dtypes import numpy_dtype
    return numpy_dtype(dtype)


def _itemsize(dtype: str) -> int:
    return _np_dtype(dtype).itemsize


def as_bytes(value) -> bytes:
    if isinstance(value, zarkload.PackedF4):
        return value.packed.tobytes()
    return np.ascontiguousarray(value).tobytes()


STORAGE = [
    pytest.param({}, id="raw"),
    pytest.param({"compression": "zstd"}, id="zstd"),
    pytest.param({"checksum": "crc32"}, id="crc32"),
    pytest.param({"checksum": "sha256"}, id="sha256"),
    pytest.param({"compression": "zstd", "checksum": "sha256"}, id="zstd-sha256"),
]


@pytest.mark.parametrize("options", STORAGE)
def test_every_dtype_round_trips_bit_exactly(s3, bucket, tmp_path, options):
    tensors = {f"t_{d}": sample(d, (3, 37), i) for i, d in enumerate(zarkload.DTYPE_NAMES)}
    tensors["scalar"] = np.float32(2.5) * np.ones((), np.float32)
    tensors["empty"] = np.zeros((0, 4), np.int16)
    url = f"s3://{bucket}/dtypes-{'-'.join(options.values()) or 'raw'}.zark"
    zarkload.save(tensors, url, metadata={"model": "m", "layers": 3}, **options)
    local = tmp_path / "same.zark"
    zarkload.save(tensors, local, metadata={"model": "m", "layers": 3}, **options)

    stored = s3.get_object(Bucket=bucket, Key=url.split("/", 3)[3])["Body"].read()
    assert stored == local.read_bytes()
    loaded = zarkload.load(url)
    assert list(loaded) == list(tensors)
    for name, value in tensors.items():
        assert loaded[name].tobytes() == as_bytes(value), name
    with zarkload.open(url) as f, zarkload.open(local) as g:
        assert f.metadata == g.metadata == {"model": "m", "layers": 3}
        assert f.keys() == g.keys()
        assert all(f.info(n) == g.info(n) for n in f.keys())
        assert f.get("t_F32").tobytes() == as_bytes(tensors["t_F32"])


@pytest.mark.parametrize("options", [pytest.param({}, id="raw"),
                                     pytest.param({"compression": "zstd",
                                                   "checksum": "crc32"}, id="zstd-crc32")])
def test_large_object_moves_in_many_parts(s3, bucket, options):
    # 23 MiB of one tensor: five parts up, five ranged GETs down.
    big = np.arange(23 * MiB // 4, dtype=np.uint32) * np.uint32(2654435761)
    small = np.linspace(0, 1, 1000, dtype=np.float64)
    url = f"s3://{bucket}/big-{len(options)}.zark"
    zarkload.save({"big": big, "small": small}, url, storage_options=SMALL_PARTS, **options)
    head = s3.head_object(Bucket=bucket, Key=url.split("/", 3)[3])
    assert head["ETag"].strip('"').endswith("-5")  # a multipart upload of five parts
    loaded = zarkload.load(url, storage_options=SMALL_PARTS)
    assert np.array_equal(loaded["big"], big) and np.array_equal(loaded["small"], small)


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_chunk_runs_reuse_their_stored_bytes_buffers(s3, bucket, tmp_path):
    # 48 chunks of 1 MiB: ten runs of at most a part (five chunks) each.
    data = np.random.default_rng(5).integers(0, 256, 48 * MiB, dtype=np.uint8)
    url = f"s3://{bucket}/runs.zark"
    zarkload.save({"c": data}, url, chunk_size=MiB, checksum="crc32",
                  storage_options=SMALL_PARTS)
    code = textwrap.dedent(f"""
        import numpy as np, zarkload
        got = zarkload.load({url!r}, storage_options={SMALL_PARTS!r})["c"]
        want = np.random.default_rng(5).integers(0, 256, 48 << 20, dtype=np.uint8)
        assert np.array_equal(got, want)
    """)
    trace = tmp_path / "trace"
    subprocess.run(["strace", "-f", "-e", "trace=mmap", "-o", str(trace), sys.executable,
                    "-c", code], check=True, env=clean_env(), timeout=300)
    # The buffers the runs' stored bytes are fetched into (anonymous shared
    # mappings of a run's size): a few, reused, not one per run.
    runs = [line for line in trace.read_text().splitlines()
            if f", {5 * MiB}, " in line and "MAP_SHARED|MAP_ANONYMOUS" in line]
    assert 1 <= len(runs) <= IN_FLIGHT_PARTS, runs


def test_chunked_tensor_decodes_from_memory(s3, bucket):
    # A chunked tensor (written by the independent builder): one plain chunk,
    # one zstd chunk with a CRC-32, one with a SHA-256, in shuffled file order.
    logical = np.arange(3000, dtype="<u4").tobytes()
    pieces = [logical[:4000], logical[4000:8000], logical[8000:]]
    stored = [pieces[0], zstandard.ZstdCompressor().compress(pieces[1]),
              zstandard.ZstdCompressor().compress(pieces[2])]
    import hashlib
    crc = struct.pack("<I", zlib.crc32(stored[1])) + bytes(28)
    sha = hashlib.sha256(stored[2]).digest()
    order = [2, 0, 1]
    offsets, payload = {}, b""
    for i in order:
        offsets[i] = len(payload)
        payload += stored[i]
    chunks = [zb.Chunk(0, 0, 0, 4000, offsets[0], len(stored[0])),
              zb.Chunk(0, 1, 4000, 4000, offsets[1], len(stored[1]), codec=1, flags=1,
                       checksum_type=1, checksum=crc),
              zb.Chunk(0, 2, 8000, 4000, offsets[2], len(stored[2]), codec=1, flags=1,
                       checksum_type=2, checksum=sha)]
    container = zb.Container(
        tensors=[zb.Tensor("c", "U32", (3000,), storage_format="chunked_raw_dense",
                           stored_nbytes=len(payload))],
        chunks=chunks, payload=payload).build()
    s3.put_object(Bucket=bucket, Key="chunked.zark", Body=container)
    assert zarkload.load(f"s3://{bucket}/chunked.zark")["c"].tobytes() == logical

    # One flipped stored byte of the SHA-256 chunk fails as the file path does.
    broken = bytearray(container)
    broken[len(container) - len(payload) + offsets[2] + 5] ^= 1
    s3.put_object(Bucket=bucket, Key="chunked-broken.zark", Body=bytes(broken))
    with pytest.raises(ZarkError, match="tensor c chunk 2 checksum mismatch"):
        zarkload.load(f"s3://{bucket}/chunked-broken.zark")


def test_every_shuffled_layout_decodes_from_memory(s3, bucket):
    c, expected = shuffled_layouts()
    s3.put_object(Bucket=bucket, Key="shuffled.zark", Body=c.build())
    got = zarkload.load(f"s3://{bucket}/shuffled.zark")
    assert {n: a.tobytes() for n, a in got.items()} == \
        {n: data for n, (_, _, data) in expected.items()}


# A damaged ZSTD chunk, and a flipped bit of the alignment's key (caught by
# the header checksum, as the block parse reads it), are corrupt objects.
@pytest.mark.parametrize("damage", ["chunk-payload", "alignment-key"])
def test_a_damaged_object_is_a_corrupt_file(s3, bucket, tmp_path, damage):
    local = tmp_path / "m.zark"
    zarkload.save({"w": (np.arange(1 << 16) % 1000).astype(np.float32)}, local,
                  compression="zstd", chunk_size=1 << 16, alignment=4096)
    data = bytearray(local.read_bytes())
    if damage == "chunk-payload":
        with zarkload.open(local) as f:
            c = f.info("w").chunks[1]
            data[f.header_length + c["payload_offset"] + c["stored_size"] // 2] ^= 0x10
    else:
        data[data.index(b"general.alignment")] ^= 1
    key = f"damaged-{damage}.zark"
    s3.put_object(Bucket=bucket, Key=key, Body=bytes(data))
    with pytest.raises(zarkload.CorruptFileError) as caught:
        zarkload.load(f"s3://{bucket}/{key}")
    assert str(caught.value).startswith(f"s3://{bucket}/{key}: ")


@pytest.mark.parametrize("checksum", ["crc32", "sha256"])
def test_corrupt_payload_fails_its_checksum(s3, bucket, tmp_path, checksum):
    local = tmp_path / "c.zark"
    zarkload.save({"a": np.arange(1000, dtype=np.int64)}, local, checksum=checksum)
    data = bytearray(local.read_bytes())
    data[-100] ^= 0x40
    s3.put_object(Bucket=bucket, Key=f"corrupt-{checksum}.zark", Body=bytes(data))
    local.write_bytes(bytes(data))
    with pytest.raises(ZarkError) as from_file:
        zarkload.load(local)
    with pytest.raises(ZarkError) as from_s3:
        zarkload.load(f"s3://{bucket}/corrupt-{checksum}.zark")
    assert "checksum mismatch" in str(from_s3.value)
    assert str(from_s3.value).split(": ", 1)[1] == str(from_file.value).split(": ", 1)[1]


@pytest.mark.parametrize("header_entries,overlay_bytes", [
    pytest.param(10, 10, id="small"),
    # Metadata past the first 1 MiB block, and an overlay body past the
    # 64 KiB tail block: both are fetched in further GETs.
    pytest.param(30000, 200_000, id="header-and-overlay-grow"),
])
def test_overlays_and_large_headers(s3, bucket, tmp_path, header_entries, overlay_bytes):
    local = tmp_path / "o.zark"
    meta = {f"key.{i:06d}": "v" * 40 for i in range(header_entries)}
    arrays = {"w": np.arange(64, dtype=np.float32), "b": np.ones(3, np.int8)}
    zarkload.save(arrays, local, metadata=meta)
    zarkload.append_overlay(local, {"first": 1})
    zarkload.append_overlay(local, {"second": "x" * overlay_bytes, "key.000000": "over"})
    key = f"overlay-{header_entries}.zark"
    s3.put_object(Bucket=bucket, Key=key, Body=local.read_bytes())
    with zarkload.open(f"s3://{bucket}/{key}") as f, zarkload.open(local) as g:
        assert f.metadata == g.metadata
        assert f.metadata["key.000000"] == "over" and f.metadata["first"] == 1
        assert f.footer_overlay == g.footer_overlay and f.footer_overlay["generation"] == 2
        assert f.payload_end == g.payload_end < os.path.getsize(local)
        loaded = f.load()
    assert all(np.array_equal(loaded[n], arrays[n]) for n in arrays)


@pytest.mark.parametrize("trailer_like", [
    pytest.param(b"ZKOV" + bytes(64), id="generation-0"),
    pytest.param(b"ZKOV" + struct.pack("<Q", 1) + bytes(range(56)), id="bad-checksum"),
])
def test_payload_ending_like_an_overlay_behind_a_large_header(s3, bucket, tmp_path,
                                                              trailer_like):
    # The header (a vocabulary) runs past the first block, and the last
    # payload ends as an overlay trailer would begin: the parse must read the
    # header beyond what it fetched first to see that the tail is payload.
    vocabulary = [f"token-{i:07d}" for i in range(100_000)]
    last = np.frombuffer(bytes(1000) + trailer_like, np.uint8)
    arrays = {"w": np.arange(64, dtype=np.float32), "last": last}
    local = tmp_path / "v.zark"
    zarkload.save(arrays, local, metadata={"tokenizer.vocabulary": vocabulary})
    data = local.read_bytes()
    assert data.endswith(trailer_like)
    key = f"trailer-like-{trailer_like[4]}.zark"
    s3.put_object(Bucket=bucket, Key=key, Body=data)
    with zarkload.open(f"s3://{bucket}/{key}") as f, zarkload.open(local) as g:
        assert f.header_length == g.header_length > 1 << 20
        assert f.metadata == g.metadata and f.footer_overlay == g.footer_overlay
        loaded = f.load()
    assert all(np.array_equal(loaded[n], arrays[n]) for n in arrays)


def test_not_a_container_is_refused_as_a_file_is(s3, bucket, tmp_path):
    s3.put_object(Bucket=bucket, Key="junk.zark", Body=b"NOPE" + bytes(100))
    with pytest.raises(ZarkError, match="invalid ZARK magic"):
        zarkload.open(f"s3://{bucket}/junk.zark")


def test_storage_options_override_the_environment(bucket, monkeypatch):
    url = f"s3://{bucket}/opts.zark"
    zarkload.save({"a": np.arange(5)}, url)
    access = os.environ["AWS_ACCESS_KEY_ID"]
    secret = os.environ["AWS_SECRET_ACCESS_KEY"]
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "wrong")
    with pytest.raises(ZarkError, match="access denied"):
        zarkload.load(url)
    loaded = zarkload.load(url, storage_options={"access_key_id": access,
                                                 "secret_access_key": secret})
    assert loaded["a"].tolist() == list(range(5))
    with zarkload.open(url, storage_options={"secret_access_key": secret}) as f:
        assert secret not in repr(f.options) and secret not in repr(f)


def test_header_larger_than_the_limit_is_refused(s3, bucket, tmp_path):
    local = tmp_path / "h.zark"
    zarkload.save({"w": np.ones(4, np.float32)}, local,
                  metadata={f"k{i}": "v" * 100 for i in range(20000)})  # about 2.3 MiB
    s3.put_object(Bucket=bucket, Key="big-header.zark", Body=local.read_bytes())
    url = f"s3://{bucket}/big-header.zark"
    with pytest.raises(ZarkError, match="header and overlay exceed 2097152 bytes"):
        zarkload.open(url, storage_options={"max_header_bytes": 2 << 20})
    assert zarkload.load(url)["w"].tolist() == [1.0] * 4


def test_save_uploads_parts_as_they_are_written(bucket, tmp_path):
    """A 96 MiB container saves with its temporary file on a 32 MiB file
    system: each part leaves the local disk once uploaded."""
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode:
        pytest.skip("no mount namespaces here")
    small_disk = tmp_path / "tmp"
    small_disk.mkdir()
    url = f"s3://{bucket}/streamed.zark"
    code = textwrap.dedent(f"""
        import numpy as np, zarkload
        tensors = {{f"t{{i}}": np.full(4 << 20, i, np.uint8) for i in range(24)}}
        zarkload.save(tensors, {url!r}, storage_options={{"part_size": 5 << 20, "concurrency": 1}})
    """)
    script = (f"mount -t tmpfs -o size=32m tmpfs {shlex.quote(str(small_disk))} && "
              f"exec {shlex.quote(sys.executable)} -c {shlex.quote(code)}")
    proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                          env={**os.environ, "TMPDIR": str(small_disk)}, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    loaded = zarkload.load(url)
    assert sorted(loaded) == sorted(f"t{i}" for i in range(24))
    assert all((loaded[f"t{i}"] == i).all() and loaded[f"t{i}"].size == 4 << 20 for i in range(24))


def test_sharded_model_in_a_bucket(s3, bucket, tmp_path):
    """A sharded model uploaded file by file opens by its index's URL."""
    arrays = {f"model.layers.{i}.mlp.experts.{e}.w1.weight":
              np.full((64, 32), i * 10 + e, np.float32) for i in range(3) for e in range(2)}
    zarkload.save(arrays, tmp_path / "whole.zark")
    zarkload.export(tmp_path / "whole.zark", tmp_path / "m.safetensors")
    written = zarkload.convert(tmp_path / "m.safetensors", tmp_path / "out", shard_size="20KiB",
                               compression="zstd")
    assert len(written) > 3
    for path in written:
        s3.upload_file(path, bucket, f"sharded/{os.path.basename(path)}")
    url = f"s3://{bucket}/sharded/model.zark.index.json"
    with zarkload.open(url) as f:
        assert isinstance(f, zarkload.ShardedFile) and len(f.shards) == len(written) - 1
        assert all(np.array_equal(f.get(n), a) for n, a in arrays.items())
        experts = f.load_experts(2)
        assert sorted(experts) == sorted(n for n in arrays if ".layers.2." in n)
    loaded = zarkload.load(url, names=["model.layers.1.mlp.experts.0.w1.weight"])
    assert np.array_equal(loaded["model.layers.1.mlp.experts.0.w1.weight"],
                          arrays["model.layers.1.mlp.experts.0.w1.weight"])
    # A shard missing from the bucket, and an object that is no index.
    s3.delete_object(Bucket=bucket, Key=f"sharded/{os.path.basename(written[-1])}")
    with pytest.raises(ZarkError, match=f"{os.path.basename(written[-1])}: open: no such object"):
        zarkload.open(url)
    s3.put_object(Bucket=bucket, Key="sharded/other.json", Body=b'{"weight_map": {}}')
    with pytest.raises(ZarkError, match="not a valid zarkload shard index"):
        zarkload.open(f"s3://{bucket}/sharded/other.json")


def test_one_client_serves_every_object_reached_with_the_same_settings(bucket):
    import concurrent.futures

    urls = [f"s3://{bucket}/client-{i}.zark" for i in range(3)]
    for i, url in enumerate(urls):
        zarkload.save({"x": np.full(10, i, np.uint8)}, url)
    # Settings no other test uses, so that the opens racing here make the client.
    same = {"connect_timeout": 3.25}
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        files = list(pool.map(lambda u: zarkload.open(u, storage_options=same), urls * 2))
    other = zarkload.open(urls[0], storage_options={**same, "region": "eu-west-1"})
    try:
        assert len({id(f._object._client._client) for f in files}) == 1
        assert other._object._client._client is not files[0]._object._client._client
        assert [int(f.get("x")[0]) for f in files] == [0, 1, 2] * 2
    finally:
        for f in files + [other]:
            f.close()
