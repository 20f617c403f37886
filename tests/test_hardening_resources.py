"""Failing calls give back every descriptor and buffer they took.

Each case drives one error path of a writer, the encoder, a decoder, the
overlay append or a reader, on payloads of a few MiB so that a leaked host
buffer would stand out, and checks with resource_checks.assert_no_leak that
descriptors, the bounce-buffer metric and the heap are as before.
"""

from __future__ import annotations

import ctypes
import os
import random
import struct
import zlib
from dataclasses import dataclass
from pathlib import Path

import pytest
import zstandard

import zarkload.cpp as zc
from conftest import SANITIZER_PRELOAD
from resource_checks import assert_no_leak

MIB = 1 << 20
NOISE = random.Random(3).randbytes(2 * MIB)      # stays as large when "compressed"
ZERO_FIELD = bytes(32)
NOT_OPEN = 999_999  # a descriptor number that is never open


def crc_field(data: bytes) -> bytes:
    return struct.pack("<I", zlib.crc32(data)) + bytes(28)


@dataclass
class Workspace:
    """Files the cases read, all made once per test."""

    dir: Path
    source: str        # NOISE twice
    frame_file: str    # 7 zero bytes, then a ZSTD frame of NOISE
    frame_fd: int
    frame: bytes
    container: str     # a container written by write_file

    def record(self, name, offset, nbytes=2 * MIB, src=None):
        return dict(name=name, logical_dtype="U8", shape=[nbytes], logical_nbytes=nbytes,
                    stored_nbytes=nbytes, src_filename=src or self.source, src_offset=offset,
                    payload_offset=offset)


@pytest.fixture
def ws(tmp_path):
    source = tmp_path / "source.bin"
    source.write_bytes(NOISE * 2)
    frame = zstandard.ZstdCompressor(level=1).compress(NOISE)
    frame_file = tmp_path / "frame.bin"
    frame_file.write_bytes(bytes(7) + frame)
    fd = os.open(frame_file, os.O_RDONLY)
    container = tmp_path / "base.zark"
    w = Workspace(tmp_path, str(source), str(frame_file), fd, frame, str(container))
    zc.write_file(str(container), [w.record("a", 0)], {"general.name": "base"}, 32)
    yield w
    os.close(fd)


def decode(ws, *, stored=None, logical=2 * MIB, flags=1, codec=1, shuffle=0, kind=0,
           field=ZERO_FIELD, destination=None, fd=None, offset=7, kv=False):
    call = zc.decode_kv_entry_fd if kv else zc.decode_payload_fd
    target = ctypes.create_string_buffer(max(logical, 1))
    address = ctypes.addressof(target) if destination is None else destination
    call(ws.frame_fd if fd is None else fd, ws.frame_file, "t", offset,
         len(ws.frame) if stored is None else stored, logical, flags, codec, shuffle, kind, field,
         address, False)


def decode_chunks(ws, chunks, *, destination=None, logical=4 * MIB):
    target = ctypes.create_string_buffer(logical)
    address = ctypes.addressof(target) if destination is None else destination
    zc.decode_chunks_fd(ws.frame_fd, ws.frame_file, "t", 7, chunks, logical, 0, address, False)


def chunk(chunk_id, logical_offset, **fields):
    c = dict(tensor_id=0, chunk_id=chunk_id, logical_offset=logical_offset, logical_size=2 * MIB,
             payload_offset=0, stored_size=0, codec=1, flags=1, checksum_type=0)
    c.update(fields)
    return c


def two_chunks(ws, second_checksum):
    n = len(ws.frame)
    return [chunk(0, 0, stored_size=n, checksum_type=1, checksum=crc_field(ws.frame)),
            chunk(1, 2 * MIB, stored_size=n, checksum_type=1, checksum=second_checksum)]


def kv_entries(second):
    return [{"name": "a", "logical_dtype": "U8", "data": NOISE, "shape": [len(NOISE)]}, second]


# Each case: a function of the workspace that must raise RuntimeError whose
# text contains the given words.
FAILING_CALLS = {
    # decoders
    "payload checksum": (lambda ws: decode(ws, kind=1, field=crc_field(b"x")), "checksum mismatch"),
    "payload too short for zstd": (lambda ws: decode(ws, logical=2 * MIB - 1),
                                   "Destination buffer is too small"),
    "payload null destination": (lambda ws: decode(ws, destination=0), "pointer is null"),
    "payload shuffle": (lambda ws: decode(ws, flags=3, shuffle=3), "not divisible"),
    "payload past the end": (lambda ws: decode(ws, offset=8), "failed to read"),
    "payload closed descriptor": (lambda ws: decode(ws, fd=NOT_OPEN), "failed to read"),
    "kv entry checksum": (lambda ws: decode(ws, kind=2, field=bytes(range(32)), kv=True),
                          "ZARKKV entry checksum mismatch"),
    "second chunk checksum": (lambda ws: decode_chunks(ws, two_chunks(ws, crc_field(b"x"))),
                              "chunk 1 checksum mismatch"),
    "chunks null destination": (
        lambda ws: decode_chunks(ws, two_chunks(ws, crc_field(ws.frame)), destination=0),
        "pointer is null"),
    # writers and the encoder
    "write_file missing second source": (
        lambda ws: zc.write_file(str(ws.dir / "out.zark"),
                                 [ws.record("a", 0), ws.record("b", 2 * MIB, src="/nonexistent")],
                                 {}, 32), "/nonexistent"),
    "write_file source too short": (
        lambda ws: zc.write_file(str(ws.dir / "out.zark"),
                                 [ws.record("a", 0), ws.record("b", 3 * MIB)], {}, 32),
        "source file ended during ZARK payload copy"),
    "write_file into a directory": (
        lambda ws: zc.write_file(str(ws.dir), [ws.record("a", 0)], {}, 32),
        "failed to open ZARK file for writing"),
    "encode missing second source": (
        lambda ws: zc.encode_file_tensors(str(ws.dir / "enc.bin"),
                                          [ws.record("a", 0), ws.record("b", 0, src="/nonexistent")],
                                          1, 1, 1.0), "/nonexistent"),
    "encode source too short": (
        lambda ws: zc.encode_file_tensors(str(ws.dir / "enc.bin"),
                                          [ws.record("a", 0), ws.record("b", 3 * MIB)], 1, 1, 1.0),
        "failed to read"),
    "encode into a directory": (
        lambda ws: zc.encode_file_tensors(str(ws.dir), [ws.record("a", 0)], 1, 1, 1.0),
        "failed to open encoded ZARK payload file"),
    "write_kv_file bad second entry": (
        lambda ws: zc.write_kv_file(str(ws.dir / "kv.zkv"), kv_entries(
            {"logical_dtype": "U8", "data": NOISE, "shape": [1], "stored_nbytes": 1}), {}, 32),
        "stored_nbytes must match data length"),
    "write_kv_file into a directory": (
        lambda ws: zc.write_kv_file(str(ws.dir), kv_entries(
            {"logical_dtype": "U8", "data": b"x", "shape": [1]}), {}, 32),
        "failed to open ZARKKV file for writing"),
    # overlay append
    "overlay on a non-container": (
        lambda ws: zc.append_footer_overlay_file(ws.source, {"k": 1}, 1), "invalid ZARK magic"),
    "overlay structural key": (
        lambda ws: zc.append_footer_overlay_file(ws.container, {"general.alignment": 64}, 1),
        "structural key"),
    "overlay missing file": (
        lambda ws: zc.append_footer_overlay_file(str(ws.dir / "absent.zark"), {"k": 1}, 1),
        "failed to open ZARK file for footer overlay"),
}


@pytest.mark.parametrize("case", FAILING_CALLS)
def test_failing_calls_leak_nothing(ws, case):
    call, words = FAILING_CALLS[case]
    outcomes = assert_no_leak(lambda: call(ws))
    for error in outcomes:
        assert isinstance(error, RuntimeError), error
        assert words in str(error)


# ---- readers: failed reads, then the reader goes --------------------------------

def nogds_failure(ws, *, use_mmap, fd=None, offset=0, length=MIB, ptr_off=0):
    """A reader with a 4 MiB bounce buffer whose one read must fail (result 0)."""
    buffer = ctypes.create_string_buffer(2 * MIB)
    dst = zc.gds_device_buffer(ctypes.addressof(buffer), 2 * MIB, False)
    reader = zc.nogds_file_reader(use_mmap, 4096, 2, False, -1)
    own_fd = os.open(ws.source, os.O_RDONLY) if fd is None else None
    try:
        result = reader.wait_read(reader.submit_read(own_fd or fd, dst, offset, length, ptr_off))
    finally:
        del reader
        if own_fd is not None:
            os.close(own_fd)
    assert result == 0


def gds_failure(ws, *, filename=None, offset=0, length=MIB, ptr_off=0, file_length=None):
    buffer = ctypes.create_string_buffer(2 * MIB)
    dst = zc.gds_device_buffer(ctypes.addressof(buffer), 2 * MIB, False)
    handle = zc.gds_file_handle(filename or ws.source, False, False)
    reader = zc.gds_file_reader(2, False, -1)
    result = reader.wait_read(reader.submit_read(
        handle, dst, offset, length, ptr_off, 4 * MIB if file_length is None else file_length))
    del reader, handle
    assert result == -1


READER_FAILURES = {
    "pread past the end": lambda ws: nogds_failure(ws, use_mmap=False, offset=4 * MIB - 10),
    "mmap past the end": lambda ws: nogds_failure(ws, use_mmap=True, offset=4 * MIB - 10),
    "pread closed descriptor": lambda ws: nogds_failure(ws, use_mmap=False, fd=NOT_OPEN),
    "mmap closed descriptor": lambda ws: nogds_failure(ws, use_mmap=True, fd=NOT_OPEN),
    "range outside the buffer": lambda ws: nogds_failure(ws, use_mmap=False, ptr_off=2 * MIB),
    "gds range outside the buffer": lambda ws: gds_failure(ws, ptr_off=2 * MIB),
    "gds handle on a directory": lambda ws: gds_failure(ws, filename=str(ws.dir)),
}


@pytest.mark.parametrize("case", READER_FAILURES)
def test_failed_reads_leak_nothing(ws, case, capfd):
    outcomes = assert_no_leak(lambda: READER_FAILURES[case](ws))
    assert outcomes == [None] * 3


def test_handle_on_a_missing_file_leaks_nothing(ws):
    outcomes = assert_no_leak(lambda: zc.gds_file_handle(str(ws.dir / "absent"), False, False))
    assert all(isinstance(e, RuntimeError) for e in outcomes)


def test_helper_sees_each_kind_of_leak(ws):
    """The checks themselves: a kept descriptor, a kept reader (its bounce
    buffer) and kept host memory each fail them."""
    kept = []
    leaks = {
        "descriptor": lambda: kept.append(os.open(ws.source, os.O_RDONLY)),
        "bounce buffer": lambda: kept.append(nogds_reader_with_buffer(ws)),
    }
    if "libasan" not in SANITIZER_PRELOAD:  # ASan's allocator keeps glibc's statistics still
        leaks["heap"] = lambda: kept.append(ctypes.create_string_buffer(MIB))
    try:
        for name, leak in leaks.items():
            with pytest.raises(AssertionError, match=name):
                assert_no_leak(leak)
    finally:
        for item in kept:
            if isinstance(item, int):
                os.close(item)
        kept.clear()


def nogds_reader_with_buffer(ws):
    buffer = ctypes.create_string_buffer(4096)
    dst = zc.gds_device_buffer(ctypes.addressof(buffer), 4096, False)
    reader = zc.nogds_file_reader(False, 64, 1, False, -1)
    fd = os.open(ws.source, os.O_RDONLY)
    reader.wait_read(reader.submit_read(fd, dst, 0, 4096, 0))
    os.close(fd)
    return reader, buffer
