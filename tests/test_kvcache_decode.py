"""decode_kv_entry_fd over files from write_kv_file, located by parse_kv_fd."""

from __future__ import annotations

import ctypes
import hashlib
import os

import pytest
import zstandard

import zarkload.cpp as zc
from conftest import clean_env, run_json


@pytest.fixture
def kv(tmp_path):
    """Writes a file and returns (path, fd, parsed); the fd is closed afterwards."""
    opened = []

    def make(entries, metadata=None, alignment=32):
        path = str(tmp_path / f"cache{len(opened)}.zkv")
        zc.write_kv_file(path, entries, metadata or {}, alignment)
        fd = os.open(path, os.O_RDONLY)
        opened.append(fd)
        return path, fd, zc.parse_kv_fd(fd, path, os.path.getsize(path))

    yield make
    for fd in opened:
        os.close(fd)


def decode_args(fd, path, parsed, e, destination, *, file_offset=None, checksum=None):
    return (fd, path, e["name"],
            parsed["payload_offset"] + e["payload_offset"] if file_offset is None else file_offset,
            e["stored_nbytes"], e["logical_nbytes"], e["flags"], e["codec"],
            e["shuffle_elem_size"], e["checksum_type"],
            e["checksum"] if checksum is None else checksum, destination, False)


def decode(fd, path, parsed, e, **overrides) -> bytes:
    out = ctypes.create_string_buffer(max(e["logical_nbytes"], 1))
    zc.decode_kv_entry_fd(*decode_args(fd, path, parsed, e, ctypes.addressof(out), **overrides))
    return out.raw[:e["logical_nbytes"]]


def entry(data: bytes, **fields) -> dict:
    return {"logical_dtype": "U8", "data": data, "shape": [len(data)], **fields}


def shuffled(data: bytes, size: int) -> bytes:
    """Byte planes: plane i holds byte i of every element."""
    return b"".join(data[i::size] for i in range(size))


@pytest.mark.parametrize("kind", [None, 0, 1, 2])
def test_entries_decode_to_their_data(kv, kind):
    datas = [os.urandom(n) for n in (5, 0, 7, 4096)]
    extra = {} if kind is None else {"checksum_type": kind}
    path, fd, parsed = kv([entry(d, **extra) for d in datas], {"general.alignment": 64}, 64)
    assert [decode(fd, path, parsed, e) for e in parsed["entries"]] == datas


def test_compressed_and_shuffled_entries(kv):
    logical = bytes(range(256)) * 16
    frame = zstandard.ZstdCompressor().compress(shuffled(logical, 4))
    path, fd, parsed = kv([
        entry(frame, flags=3, codec=1, shuffle_elem_size=4, logical_nbytes=len(logical)),
        entry(shuffled(logical, 8), flags=2, shuffle_elem_size=8),
        entry(zstandard.ZstdCompressor().compress(logical), flags=1, codec=1,
              logical_nbytes=len(logical), checksum_type=1),
    ])
    assert [decode(fd, path, parsed, e) for e in parsed["entries"]] == [logical] * 3


def test_relative_offset_alone_fails_the_checksum(kv):
    path, fd, parsed = kv([entry(b"A" * 40, name="first"), entry(b"B" * 40, name="second")])
    second = parsed["entries"][1]
    with pytest.raises(RuntimeError) as info:
        decode(fd, path, parsed, second, file_offset=second["payload_offset"])
    assert str(info.value) == f"{path}: tensor second ZARKKV entry checksum mismatch"


def test_offset_past_the_end_fails_the_read(kv):
    path, fd, parsed = kv([entry(b"tail")])
    with pytest.raises(RuntimeError) as info:
        decode(fd, path, parsed, parsed["entries"][0], file_offset=os.path.getsize(path) - 2)
    assert str(info.value) == f"{path}: failed to read ZARK tensor payload"


@pytest.mark.parametrize("kind", [1, 2])
def test_flipped_stored_byte_is_a_checksum_mismatch(kv, kind):
    path, fd, parsed = kv([entry(b"payload", name="blk", checksum_type=kind)])
    with open(path, "r+b") as f:
        f.seek(parsed["payload_offset"] + 3)
        f.write(b"X")
    out = ctypes.create_string_buffer(b"untouched")
    with pytest.raises(RuntimeError) as info:
        zc.decode_kv_entry_fd(*decode_args(fd, path, parsed, parsed["entries"][0],
                                           ctypes.addressof(out)))
    assert str(info.value) == f"{path}: tensor blk ZARKKV entry checksum mismatch"
    assert out.value == b"untouched"


@pytest.mark.parametrize("length", [0, 16, 31, 33])
def test_checksum_argument_of_the_wrong_length(kv, length):
    path, fd, parsed = kv([entry(b"abc")])
    with pytest.raises(RuntimeError) as info:
        decode(fd, path, parsed, parsed["entries"][0], checksum=bytes(length))
    assert str(info.value) == "ZARKKV checksum field must be 32 bytes"


def test_crc_field_with_stray_bytes(kv):
    path, fd, parsed = kv([entry(b"abc", checksum_type=1)])
    e = dict(parsed["entries"][0])
    with pytest.raises(RuntimeError) as info:
        decode(fd, path, parsed, e, checksum=e["checksum"][:4] + b"\x01" + bytes(27))
    assert str(info.value) == f"{path}: CRC32 ZARKKV entry checksum must use only the first 4 bytes"


def test_logical_size_the_writer_allowed_fails_here(kv):
    path, fd, parsed = kv([entry(b"abcd", name="odd", logical_nbytes=8)])
    with pytest.raises(RuntimeError) as info:
        decode(fd, path, parsed, parsed["entries"][0])
    assert str(info.value) == f"{path}: tensor odd stored size differs from logical size"


def test_supplied_checksum_that_does_not_match_shows_at_decode(kv):
    path, fd, parsed = kv([entry(b"abcd", name="forged", checksum=hashlib.sha256(b"x").digest())])
    with pytest.raises(RuntimeError, match="tensor forged ZARKKV entry checksum mismatch$"):
        decode(fd, path, parsed, parsed["entries"][0])


def test_empty_entry_accepts_a_null_destination(kv):
    path, fd, parsed = kv([entry(b"")])
    zc.decode_kv_entry_fd(*decode_args(fd, path, parsed, parsed["entries"][0], 0))


def test_rejected_argument_types(kv):
    path, fd, parsed = kv([entry(b"abc")])
    args = list(decode_args(fd, path, parsed, parsed["entries"][0], 0))
    args[10] = bytearray(args[10])
    with pytest.raises(TypeError):
        zc.decode_kv_entry_fd(*args)


DEVICE_DECODE = """
    import ctypes, json, os
    import zarkload.cpp as zc
    path = {path!r}
    zc.write_kv_file(path, [{{"logical_dtype": "U8", "data": b"device bytes", "shape": [12]}}], {{}}, 32)
    fd = os.open(path, os.O_RDONLY)
    parsed = zc.parse_kv_fd(fd, path, os.path.getsize(path))
    e = parsed["entries"][0]
    out = ctypes.create_string_buffer(12)
    args = (fd, path, e["name"], parsed["payload_offset"] + e["payload_offset"],
            e["stored_nbytes"], e["logical_nbytes"], e["flags"], e["codec"],
            e["shuffle_elem_size"], e["checksum_type"], e["checksum"], ctypes.addressof(out), True)
    try:
        zc.decode_kv_entry_fd(*args)
    except RuntimeError as error:
        before = str(error)
    zc.load_library_functions({runtime!r})
    zc.decode_kv_entry_fd(*args)
    print(json.dumps([before, out.raw.decode()]))
"""


def test_device_destination_goes_through_the_runtime(fakes, tmp_path):
    log = tmp_path / "calls.log"
    got, _ = run_json(DEVICE_DECODE.format(path=str(tmp_path / "d.zkv"), runtime=fakes.path("cuda")),
                      env=clean_env(FAKE_CUDA_CALL_LOG=str(log)))
    assert got == ["ZARK decode destination is GPU but GPU runtime is not loaded", "device bytes"]
    assert "memcpy count=12 kind=1" in log.read_text().splitlines()
