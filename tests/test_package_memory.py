"""Containers in memory and behind file objects, one name as a string, and
the hint for a safetensors file: the habits users bring from safetensors."""

from __future__ import annotations

import io

import numpy as np
import pytest
import safetensors.numpy

import zarkload


@pytest.fixture
def tensors():
    rng = np.random.default_rng(1)
    return {"embed": rng.normal(0, 0.02, (128, 32)).astype(np.float32),
            "e": np.arange(5, dtype=np.int64), "empty": np.zeros((0, 3), np.float16)}


def same(got, want) -> bool:
    return list(got) == list(want) and all(
        got[k].dtype == want[k].dtype and np.array_equal(got[k], want[k]) for k in want)


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, io.BytesIO])
@pytest.mark.parametrize("options", [{}, {"compression": "zstd", "checksum": "crc32"}])
def test_bytes_round_trip_through_every_buffer_kind(tmp_path, tensors, wrap, options):
    data = zarkload.dumps(tensors, **options)
    zarkload.save(tensors, tmp_path / "m.zark", **options)
    assert data == (tmp_path / "m.zark").read_bytes()
    assert same(zarkload.load(wrap(data)), tensors)
    with zarkload.open(wrap(data)) as f:
        assert f.keys() == list(tensors) and np.array_equal(f.get("e"), tensors["e"])


def test_save_to_file_objects_from_their_position(tmp_path, tensors):
    buffer = io.BytesIO(b"prefix")
    buffer.seek(0, io.SEEK_END)
    summary = zarkload.save(tensors, buffer, compression="zstd")
    assert buffer.getvalue().startswith(b"prefixZARK") and len(summary) == 3
    with open(tmp_path / "f.zark", "wb") as fh:
        zarkload.save(tensors, fh)
    assert same(zarkload.load(tmp_path / "f.zark"), tensors)
    with open(tmp_path / "f.zark", "rb") as fh:
        assert same(zarkload.load(fh), tensors)
    assert zarkload.loads(zarkload.dumps(tensors), "e")["e"].tolist() == [0, 1, 2, 3, 4]


def test_bytes_that_name_a_path_still_do(tmp_path, tensors, monkeypatch):
    monkeypatch.chdir(tmp_path)
    zarkload.save(tensors, "m.zark")
    assert same(zarkload.load(b"m.zark"), tensors)
    assert same(zarkload.load(str(tmp_path / "m.zark").encode()), tensors)


@pytest.mark.parametrize("call,error,message", [
    (lambda t, p: zarkload.save(t, io.StringIO()), TypeError, "binary mode"),
    (lambda t, p: zarkload.load(io.StringIO("ZARK")), TypeError, "binary mode"),
    (lambda t, p: zarkload.load(b"ZARK" + b"\0" * 40), zarkload.ZarkError, "<bytes>"),
    (lambda t, p: zarkload.loads(str(p)), TypeError, "takes a container's bytes"),
    (lambda t, p: zarkload.dumps(t, compression="lz4"), ValueError, "compression"),
    (lambda t, p: zarkload.load(b"ZARK", storage_options={}), TypeError, "apply only to s3"),
])
def test_in_memory_errors_are_clear(tmp_path, tensors, call, error, message):
    with pytest.raises(error, match=message):
        call(tensors, tmp_path / "m.zark")


def test_one_name_may_be_given_as_a_string(tmp_path, tensors):
    path = tmp_path / "m.zark"
    zarkload.save(tensors, path)
    assert list(zarkload.load(path, names="embed")) == ["embed"]
    with zarkload.open(path) as f:
        assert list(f.load("embed")) == ["embed"]
    zarkload.convert(safetensors_file(tmp_path, tensors), tmp_path / "out", shard_size="8KiB")
    assert list(zarkload.load(tmp_path / "out", "embed")) == ["embed"]
    with zarkload.open(tmp_path / "out") as f:
        assert list(f.load("e")) == ["e"]
    with pytest.raises(KeyError, match="no tensor named 'embe'"):
        zarkload.load(path, names="embe")


def safetensors_file(tmp_path, tensors) -> str:
    path = str(tmp_path / "model.safetensors")
    safetensors.numpy.save_file({k: v for k, v in tensors.items() if v.size}, path)
    return path


@pytest.mark.parametrize("opener", [zarkload.load, zarkload.open,
                                    lambda p: zarkload.load(open(p, "rb").read())])
def test_a_safetensors_file_is_named_as_one(tmp_path, tensors, opener):
    path = safetensors_file(tmp_path, tensors)
    with pytest.raises(zarkload.ZarkError,
                       match=r"is a safetensors file; convert it with `zarkload convert`"):
        opener(path)
