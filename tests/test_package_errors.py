"""Errors by kind: each failure the native core classifies reaches Python as
the ZarkError subclass of its kind, while zarkload.cpp keeps raising plain
RuntimeError for the very same failures."""

from __future__ import annotations

import errno
import os

import numpy as np
import pytest

import zarkload
import zarkload.cpp as zc
from zarkload import _native
from conftest import run_json
from kv_builder import kv_file
from zark_builder import Container, Tensor

CHECKSUM = bytes(32)


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save({"w": np.arange(64, dtype=np.float32)}, path, checksum="crc32")
    return path


def truncated(path):
    data = path.read_bytes()
    path.write_bytes(data[:30])


def bad_magic(path):
    data = bytearray(path.read_bytes())
    data[:4] = b"NOPE"
    path.write_bytes(bytes(data))


def damaged_payload(path):
    data = bytearray(path.read_bytes())
    data[-3] ^= 0xFF
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("damage,words", [
    (truncated, "unexpected EOF"),
    (bad_magic, "magic"),
    (damaged_payload, "checksum mismatch"),
], ids=["truncated", "bad-magic", "damaged-payload"])
def test_a_damaged_container_is_a_corrupt_file(saved, damage, words):
    damage(saved)
    with pytest.raises(zarkload.CorruptFileError, match=words) as caught:
        zarkload.load(saved)
    assert caught.value.kind == "corrupt"
    assert caught.value.errno is None
    assert str(saved) in str(caught.value)
    assert isinstance(caught.value, zarkload.ZarkError)


def test_a_truncated_kv_file_is_a_corrupt_file(tmp_path):
    path = tmp_path / "c.zrkv"
    path.write_bytes(kv_file()[:10])
    with pytest.raises(zarkload.CorruptFileError):
        zarkload.kv.open(path)


def test_a_missing_file_is_not_found_with_its_errno(tmp_path):
    missing = tmp_path / "nowhere" / "m.zark"
    with pytest.raises(zarkload.NotFoundError) as caught:
        _native.append_footer_overlay_file(str(missing), {"a": 1}, 1)
    assert caught.value.errno == errno.ENOENT
    assert caught.value.kind == "not_found"


# The file size limit stops the overlay write; SIGXFSZ is ignored so that
# the write fails instead of the process ending.
APPEND_UNDER_A_SIZE_LIMIT = """
    import json, os, resource, signal
    import zarkload
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    size = os.path.getsize({path!r})
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    try:
        zarkload.append_overlay({path!r}, {{"note": "x" * 100}})
    except zarkload.ZarkError as e:
        print(json.dumps([type(e).__name__, e.kind, e.errno]))
"""


def test_a_refused_write_is_an_io_error_with_its_errno(saved):
    got, _ = run_json(APPEND_UNDER_A_SIZE_LIMIT.format(path=str(saved)))
    assert got == ["ZarkIOError", "io", errno.EFBIG]


def decode_from_memory(codec=1, flags=1, destination=None):
    stored = np.zeros(8, np.uint8)
    out = np.zeros(8, np.uint8)
    _native.decode_payload_memory(stored.ctypes.data, 8, "mem.zark", "w", 8, 8, flags, codec,
                                  0, 0, CHECKSUM,
                                  out.ctypes.data if destination is None else destination,
                                  False)


@pytest.mark.parametrize("call,error,kind", [
    (lambda: decode_from_memory(codec=9), zarkload.UnsupportedError, "unsupported"),
    (lambda: decode_from_memory(codec=0, flags=0, destination=0),
     zarkload.InvalidArgumentError, "invalid_argument"),
], ids=["unknown-codec", "null-destination"])
def test_caller_faults_have_their_own_kinds(call, error, kind):
    with pytest.raises(error) as caught:
        call()
    assert caught.value.kind == kind


# zarkload.cpp raises exactly RuntimeError, with the same message, for
# failures that zarkload._native raises by kind.
@pytest.mark.parametrize("call", [
    lambda m, fd, size: m.parse_metadata_fd(fd, "m.zark", size),
    lambda m, fd, size: m.decode_payload_fd(fd, "m.zark", "w", 0, 8, 8, 0, 0, 0, 0, CHECKSUM,
                                            0, False),
], ids=["parse", "decode"])
def test_zarkload_cpp_keeps_runtime_error(tmp_path, call):
    path = tmp_path / "m.zark"
    path.write_bytes(Container([Tensor("w", "F32", (2,))], payload=bytes(8)).build()[:40])
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(RuntimeError) as plain:
            call(zc, fd, 40)
        with pytest.raises(zarkload.ZarkError) as kinded:
            call(_native, fd, 40)
    finally:
        os.close(fd)
    assert type(plain.value) is RuntimeError
    assert str(plain.value) == str(kinded.value)
    assert kinded.value.kind is not None
