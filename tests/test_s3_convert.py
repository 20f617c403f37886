"""s3:// sources for convert and export, and an overlay refused on an object,
against the real test server (scripts/ceph-s3). The safetensors package reads
and writes the safetensors side."""

from __future__ import annotations

import os
import subprocess
import sys

import ml_dtypes
import numpy as np
import pytest
import safetensors.numpy

import zarkload
from zarkload import ZarkError
from conftest import clean_env
from s3_server import bucket, s3  # noqa: F401 (fixtures)

MiB = 1 << 20


def zl(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "zarkload", *map(str, args)],
                          capture_output=True, text=True, timeout=300, env=clean_env())


def model() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(21)
    return {
        "embed": np.sin(np.arange(300 * 64, dtype=np.float32) / 13).reshape(300, 64),
        "bf": rng.standard_normal((33, 7)).astype(ml_dtypes.bfloat16),
        "ids": rng.integers(-2**60, 2**60, 1000, dtype=np.int64),
        "big": rng.integers(0, 3, 3 * MiB, dtype=np.int32),   # several 5 MiB parts
        "mask": rng.integers(0, 2, (5, 5)).astype(np.bool_),
        "empty": np.zeros((0, 4), np.float16),
    }


def assert_same(got: dict[str, np.ndarray], want: dict[str, np.ndarray]) -> None:
    assert sorted(got) == sorted(want)
    for name, array in want.items():
        assert got[name].dtype == array.dtype and got[name].shape == array.shape, name
        assert got[name].tobytes() == array.tobytes(), name


def leftovers(directory) -> list[str]:
    return sorted(n for n in os.listdir(directory) if n.startswith("."))


# ---- convert: a .safetensors object to a local container ------------------------------

@pytest.fixture(scope="module")
def safetensors_url(s3, bucket, tmp_path_factory):
    path = tmp_path_factory.mktemp("st") / "model.safetensors"
    safetensors.numpy.save_file(model(), str(path), metadata={"format": "np"})
    s3.upload_file(str(path), bucket, "hub/model.safetensors")
    return f"s3://{bucket}/hub/model.safetensors"


@pytest.mark.parametrize("options", [{}, {"compression": "zstd", "checksum": "crc32"}],
                         ids=["raw", "zstd-crc32"])
def test_convert_from_an_object(safetensors_url, tmp_path, options):
    out = tmp_path / "model.zark"
    written = zarkload.convert(safetensors_url, out, **options,
                               storage_options={"part_size": 5 * MiB, "concurrency": 4})
    assert written == [str(out)]
    assert_same(zarkload.load(out), model())
    assert leftovers(tmp_path) == []  # the download is gone


def test_convert_cli_from_an_object(safetensors_url, tmp_path):
    out = tmp_path / "cli.zark"
    proc = zl("convert", safetensors_url, out, "--zstd", "3")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert_same(zarkload.load(out), model())
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("key,body,words", [
    ("missing.safetensors", None, "no such object"),
    ("garbage.safetensors", b"\x08" + bytes(7) + b"not json", "safetensors"),
    ("model.bin", b"x", "must be a .safetensors or .npz object"),
], ids=["missing", "garbage", "other-suffix"])
def test_convert_failures_name_the_object_and_leave_nothing(s3, bucket, tmp_path, key, body,
                                                             words):
    if body is not None:
        s3.put_object(Bucket=bucket, Key=key, Body=body)
    url = f"s3://{bucket}/{key}"
    with pytest.raises((ZarkError, ValueError)) as caught:
        zarkload.convert(url, tmp_path / "out.zark")
    assert url in str(caught.value) and words in str(caught.value), caught.value
    assert os.listdir(tmp_path) == []


# ---- export: a container object to a local safetensors file ----------------------------

@pytest.mark.parametrize("options", [
    {}, {"compression": "zstd", "checksum": "sha256", "chunk_size": None},
    {"compression": "zstd", "chunk_size": 64 << 10, "checksum": "crc32"},
], ids=["raw", "zstd-frame", "chunked"])
def test_export_from_an_object(bucket, tmp_path, options, monkeypatch):
    import zarkload.converting.s3 as s3_convert

    # Small batches, so that the export takes several.
    monkeypatch.setattr(s3_convert, "_EXPORT_BATCH", 4 * MiB)
    url = f"s3://{bucket}/export-{len(options)}.zark"
    zarkload.save(model(), url, metadata={"safetensors.metadata.format": "np"}, **options)
    out = tmp_path / "model.safetensors"
    assert zarkload.export(url, out) == str(out)
    assert_same(safetensors.numpy.load_file(str(out)), model())
    with open(out, "rb") as f:
        assert b'"__metadata__":{"format":"np"}' in f.read(4096)
    assert leftovers(tmp_path) == []


def test_export_cli_from_an_object(bucket, tmp_path):
    url = f"s3://{bucket}/export-cli.zark"
    zarkload.save(model(), url, compression="zstd")
    out = tmp_path / "cli.safetensors"
    proc = zl("export", url, out)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert_same(safetensors.numpy.load_file(str(out)), model())


def test_export_of_a_corrupt_object_leaves_the_destination_alone(s3, bucket, tmp_path):
    local = tmp_path / "src.zark"
    zarkload.save(model(), local, checksum="crc32")
    with zarkload.open(local) as f:
        at = f.header_length + f.info("big").payload_offset + 5
    data = bytearray(local.read_bytes())
    data[at] ^= 0x40
    s3.put_object(Bucket=bucket, Key="export-bad.zark", Body=bytes(data))
    out = tmp_path / "out" / "model.safetensors"
    out.parent.mkdir()
    out.write_bytes(b"old")
    with pytest.raises(ZarkError, match="tensor big .*checksum mismatch"):
        zarkload.export(f"s3://{bucket}/export-bad.zark", out)
    assert out.read_bytes() == b"old"
    assert os.listdir(out.parent) == ["model.safetensors"]


def test_storage_options_need_an_s3_source(tmp_path):
    with pytest.raises(ValueError, match="storage_options applies only to an s3:// source"):
        zarkload.export(tmp_path / "x.zark", tmp_path / "x.safetensors",
                        storage_options={"concurrency": 2})


# ---- overlays cannot be appended to an object -------------------------------------------

def test_append_overlay_on_an_object_fails_at_once(s3, bucket):
    url = f"s3://{bucket}/overlay.zark"
    zarkload.save({"w": np.arange(4, dtype=np.float32)}, url, metadata={"a": "1"})
    before = s3.get_object(Bucket=bucket, Key="overlay.zark")["Body"].read()
    with pytest.raises(ZarkError, match="cannot append an overlay to an s3:// object"):
        zarkload.append_overlay(url, {"a": "2"})
    assert s3.get_object(Bucket=bucket, Key="overlay.zark")["Body"].read() == before
    with zarkload.open(url) as f:
        assert f.metadata["a"] == "1"
