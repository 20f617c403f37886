"""Errors by kind: each failure the native core classifies reaches Python as
the ZarkError subclass of its kind, while zarkload.cpp keeps raising plain
RuntimeError for the very same failures."""

from __future__ import annotations

import errno
import os
import struct

import numpy as np
import pytest

import zarkload
import zarkload.cpp as zc
from zarkload import _native
from conftest import run_json
from device_runs import DeviceRun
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


# Checks of the vocabulary give zarkload.cpp's words, which name no file;
# the package puts the path in front.
@pytest.mark.parametrize("tensor,words", [
    (Tensor("w", "F33", (2,)), "ZARK tensor uses unknown dtype: F33"),
    (Tensor("w", "F32", (2**32, 2**32)), "ZARK tensor element count overflows"),
], ids=["unknown-dtype", "count-overflow"])
def test_a_failure_in_words_without_a_path_names_the_file(tmp_path, tensor, words):
    path = tmp_path / "m.zark"
    path.write_bytes(Container([tensor], payload=bytes(8)).build())
    with pytest.raises(zarkload.CorruptFileError) as caught:
        zarkload.open(path)
    assert str(caught.value) == f"{path}: {words}"


def _string_metadata(key: bytes, value: bytes) -> bytes:
    """A container of no tensors whose one metadata entry has a string value."""
    body = (b"ZARK" + struct.pack("<IQQQ", 1, 0, 1, len(key)) + key
            + struct.pack("<IQ", 11, len(value)) + value)
    return body + bytes(-len(body) % 32)


# Faults the parse finds in a file's texts and value types, and sizes the
# loader finds a payload cannot back, are corrupt files too.
@pytest.mark.parametrize("data,words", [
    (_string_metadata(b"k", b"\xc0\x80"), "metadata text is not valid UTF-8"),
    (_string_metadata(b"general.alignment", b"64"),
     "Unable to cast Python instance of type <class .str.>"),
    (Container([Tensor("w", "U8", (1 << 40,), stored_nbytes=100, tensor_flags=1, codec=1)],
               payload=bytes(100)).build(), "more than its 100 stored bytes can decode to"),
    (Container([Tensor("w", "U8", (1 << 40,), storage_format="odd", stored_nbytes=8)],
               payload=bytes(8)).build(), "stored size differs from logical size"),
], ids=["text-not-utf8", "alignment-as-text", "claim-beyond-the-stored-bytes",
        "stored-size-short"])
def test_faults_of_texts_types_and_sizes_are_corrupt_files(tmp_path, data, words):
    path = tmp_path / "m.zark"
    path.write_bytes(data)
    with pytest.raises(zarkload.CorruptFileError, match=words) as caught:
        zarkload.load(path)
    assert str(caught.value).startswith(f"{path}: ")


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


def test_a_decode_to_a_device_before_any_gpu_runtime_is_unsupported():
    # A fresh interpreter has loaded no GPU runtime: the decode has nothing
    # to copy with, whatever the caller passed.
    got, _ = run_json("""
        import json, numpy as np, zarkload
        from zarkload import _native
        stored = np.zeros(8, np.uint8)
        try:
            _native.decode_payload_memory(stored.ctypes.data, 8, "m.zark", "w", 8, 8, 0, 0, 0,
                                          0, bytes(32), 4096, True)
        except zarkload.ZarkError as e:
            print(json.dumps([type(e).__name__, e.kind, str(e)]))
    """)
    assert got == ["UnsupportedError", "unsupported",
                   "ZARK decode destination is GPU but GPU runtime is not loaded"]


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


# ---- the kind of a damaged file, whatever its layout and whichever way it is read ----

WEIGHTS = (np.arange(1 << 16) % 1000).astype(np.float32)
LAYOUTS = {
    "raw": dict(checksum="crc32"),
    "zstd": dict(compression="zstd", chunk_size=None, shuffle=False),
    "zstd-chunked": dict(compression="zstd", chunk_size=1 << 16, shuffle=False),
    "shuffled": dict(compression="zstd", chunk_size=None, shuffle=True),
}


def truncated_payload(data: bytes, f: zarkload.ZarkFile) -> bytes:
    return data[:-100]


def flipped_payload(data: bytes, f: zarkload.ZarkFile) -> bytes:
    """One byte in the middle of the stored bytes (of the second chunk when chunked)."""
    info = f.info("weights")
    if info.chunks:
        start, size = info.chunks[1]["payload_offset"], info.chunks[1]["stored_size"]
    else:
        start, size = info.payload_offset, info.stored_nbytes
    at = f.header_length + start + size // 2
    return data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1:]


def flipped_directory(data: bytes, f: zarkload.ZarkFile) -> bytes:
    """The low bit of the tensor's (only) dimension, as its directory entry stores it."""
    at = data.index(b"\x07\x00\x00\x00weights") + 4 + 7 + 4 + 4
    assert struct.unpack_from("<Q", data, at)[0] == WEIGHTS.size
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


DAMAGES = {"truncated": truncated_payload, "payload-flipped": flipped_payload,
           "directory-flipped": flipped_directory}


@pytest.fixture(scope="module")
def damaged_files(tmp_path_factory) -> dict[tuple[str, str], str]:
    """Every layout with every damage: (layout, damage) -> path."""
    root = tmp_path_factory.mktemp("damaged")
    paths = {}
    for layout, options in LAYOUTS.items():
        clean = root / f"{layout}.zark"
        zarkload.save({"weights": WEIGHTS}, clean, **options)
        data = clean.read_bytes()
        with zarkload.open(clean) as f:
            assert (f.info("weights").storage_format == "chunked_raw_dense") == \
                (layout == "zstd-chunked")
            for damage, make in DAMAGES.items():
                path = root / f"{layout}-{damage}.zark"
                path.write_bytes(make(data, f))
                paths[layout, damage] = str(path)
    return paths


def _failure(load, source) -> tuple[str, str | None, str]:
    try:
        load(source)
    except Exception as e:
        return type(e).__name__, getattr(e, "kind", None), str(e)
    return "loaded", None, ""


READING_PATHS = {
    "host": (lambda p: zarkload.load(p), lambda p: p),
    "mapped": (lambda p: zarkload.load(p, mmap=True), lambda p: p),
    "bytes": (lambda p: zarkload.load(open(p, "rb").read()), lambda p: "<bytes>"),
}


@pytest.mark.parametrize("reading", READING_PATHS)
@pytest.mark.parametrize("damage", DAMAGES)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_damaged_file_is_corrupt_by_every_layout_and_path(damaged_files, layout, damage,
                                                             reading):
    load, label = READING_PATHS[reading]
    path = damaged_files[layout, damage]
    assert _failure(load, path)[:2] == ("CorruptFileError", "corrupt")
    assert _failure(load, path)[2].startswith(label(path) + ": ")


def test_a_damaged_file_is_corrupt_on_a_device(fakes, tmp_path, damaged_files):
    cases = {f"{layout}/{damage}": path for (layout, damage), path in damaged_files.items()}
    got = DeviceRun(fakes, tmp_path).json(f"""
        out = {{}}
        for case, path in {cases!r}.items():
            try:
                zarkload.load(path, device="cuda:0")
                out[case] = ["loaded", None, ""]
            except Exception as e:
                out[case] = [type(e).__name__, getattr(e, "kind", None), str(e)]
        print(json.dumps(out))
    """)
    for case, path in cases.items():
        assert got[case][:2] == ["CorruptFileError", "corrupt"], (case, got[case])
        assert got[case][2].startswith(path + ": "), (case, got[case])
