"""Decoding stored payloads that are already in memory (zarkload._native), as
object-storage loads do: every payload decodes exactly as the descriptor
decoder decodes the same bytes from a file, and fails with the same words."""

from __future__ import annotations

import ctypes

import pytest
import zstandard

import zarkload._native as zn
from payload_cases import ZERO_FIELD, Destination, PayloadFile, crc_field, sha_field
from test_payload_decoder import ENCODINGS, FAILURES, LOGICAL, PATH, decode, with_checksum


class Stored:
    """A private copy of `data` at a stable address."""

    def __init__(self, data: bytes):
        self.size = len(data)
        self.buffer = ctypes.create_string_buffer(data, max(len(data), 1))
        self.address = ctypes.addressof(self.buffer)


def decode_memory(stored: bytes, logical_nbytes: int, *, flags=0, codec=0, shuffle_size=0,
                  checksum_type=0, checksum=ZERO_FIELD, destination=None, length=None):
    dst = destination if destination is not None else Destination(logical_nbytes)
    src = Stored(stored)
    zn.decode_payload_memory(src.address, src.size if length is None else length, PATH, "w",
                             len(stored), logical_nbytes, flags, codec, shuffle_size,
                             checksum_type, checksum, dst.address, False)
    return dst


def from_file(tmp_path, stored: bytes, logical_nbytes: int, **args):
    f = PayloadFile(tmp_path / "p.bin", b"\0" * 5)
    offset = f.add(stored)
    fd = f.open()
    try:
        return decode(fd, offset, len(stored), logical_nbytes, **args)
    finally:
        import os
        os.close(fd)


@pytest.mark.parametrize("checksum_type", [0, 1, 2], ids=["none", "crc32", "sha256"])
@pytest.mark.parametrize("encoding", ENCODINGS, ids=lambda e: e.__name__)
def test_payloads_decode_as_from_a_file(tmp_path, encoding, checksum_type):
    stored, args = encoding(LOGICAL)
    if checksum_type:
        args.update(with_checksum(checksum_type)(stored))
    assert decode_memory(stored, len(LOGICAL), **args).bytes == LOGICAL
    assert from_file(tmp_path, stored, len(LOGICAL), **args).bytes == LOGICAL


@pytest.mark.parametrize("stored,args,message", [f[1:] for f in FAILURES],
                         ids=[f[0] for f in FAILURES])
def test_failures_match_the_file_decoder(tmp_path, stored, args, message):
    logical_nbytes = 10 if message.startswith("ZARK byte-shuffled") else len(LOGICAL)
    dst = Destination(logical_nbytes)
    with pytest.raises(RuntimeError) as e:
        decode_memory(stored, logical_nbytes, destination=dst, **args)
    assert str(e.value) == message.replace("P:", PATH + ":")
    assert dst.untouched()


def test_large_zstd_payload(tmp_path):
    logical = bytes(range(256)) * (40 << 12)  # 10 MiB: past the in-place threshold of files
    frame = zstandard.ZstdCompressor(level=1).compress(logical)
    got = decode_memory(frame, len(logical), flags=1, codec=1, checksum_type=2,
                        checksum=sha_field(frame))
    assert got.bytes == logical


@pytest.mark.parametrize("length,message", [
    (len(LOGICAL) - 1, "stored bytes in memory differ from stored_nbytes"),
    (len(LOGICAL) + 1, "stored bytes in memory differ from stored_nbytes"),
])
def test_memory_length_must_match_the_stored_size(length, message):
    dst = Destination(len(LOGICAL))
    with pytest.raises(RuntimeError, match=message):
        decode_memory(LOGICAL, len(LOGICAL), destination=dst, length=length)
    assert dst.untouched()


def test_null_stored_pointer_is_refused():
    dst = Destination(4)
    with pytest.raises(RuntimeError, match="stored bytes pointer is null"):
        zn.decode_payload_memory(0, 4, PATH, "w", 4, 4, 0, 0, 0, 0, ZERO_FIELD, dst.address,
                                 False)


# ---- chunked tensors ---------------------------------------------------------

def chunk(chunk_id, logical_offset, logical_size, payload_offset, stored, **extra):
    c = {"tensor_id": 0, "chunk_id": chunk_id, "logical_offset": logical_offset,
         "logical_size": logical_size, "payload_offset": payload_offset,
         "stored_size": len(stored), "codec": 0, "flags": 0, "checksum_type": 0}
    c.update(extra)
    return c


def chunked_case():
    """Three chunks (plain, zstd + CRC-32, zstd + SHA-256) stored out of order
    behind a 100-byte head, as (file bytes, chunks, payload base)."""
    parts = [LOGICAL[:2000], LOGICAL[2000:4000], LOGICAL[4000:]]
    z = zstandard.ZstdCompressor()
    stored = [parts[0], z.compress(parts[1]), z.compress(parts[2])]
    base = 100
    offsets = {2: 0, 0: len(stored[2]), 1: len(stored[2]) + len(stored[0])}
    data = bytearray(b"H" * base + stored[2] + stored[0] + stored[1])
    chunks = [chunk(0, 0, 2000, offsets[0], stored[0]),
              chunk(1, 2000, 2000, offsets[1], stored[1], codec=1, flags=1, checksum_type=1,
                    checksum=crc_field(stored[1])),
              chunk(2, 4000, len(parts[2]), offsets[2], stored[2], codec=1, flags=1,
                    checksum_type=2, checksum=sha_field(stored[2]))]
    return bytes(data), chunks, base


@pytest.mark.parametrize("window", ["whole-file", "payload-only"])
def test_chunks_decode_from_a_window_of_the_file(window):
    data, chunks, base = chunked_case()
    start = 0 if window == "whole-file" else base
    src = Stored(data[start:])
    dst = Destination(len(LOGICAL))
    zn.decode_chunks_memory(src.address, src.size, start, PATH, "c", base, chunks, len(LOGICAL),
                            0, dst.address, False)
    assert dst.bytes == LOGICAL


@pytest.mark.parametrize("start,cut,message", [
    (101, 0, "tensor c chunk 2 lies outside the stored bytes in memory"),  # window starts late
    (0, 1, "lies outside the stored bytes in memory"),                    # window ends early
])
def test_chunk_outside_the_window_is_refused(start, cut, message):
    data, chunks, base = chunked_case()
    src = Stored(data[start:len(data) - cut])
    dst = Destination(len(LOGICAL))
    with pytest.raises(RuntimeError, match=message):
        zn.decode_chunks_memory(src.address, src.size, start, PATH, "c", base, chunks,
                                len(LOGICAL), 0, dst.address, False)


def test_chunk_checksum_mismatch_names_the_chunk():
    data, chunks, base = chunked_case()
    broken = bytearray(data)
    broken[base + 3] ^= 1  # inside chunk 2's frame
    src = Stored(bytes(broken))
    dst = Destination(len(LOGICAL))
    with pytest.raises(RuntimeError, match=f"^{PATH}: tensor c chunk 2 checksum mismatch$"):
        zn.decode_chunks_memory(src.address, src.size, 0, PATH, "c", base, chunks,
                                len(LOGICAL), 0, dst.address, False)


def test_chunk_offset_wrapping_past_the_base_is_refused():
    data, chunks, base = chunked_case()
    chunks[0]["payload_offset"] = (1 << 64) - 50
    src = Stored(data)
    dst = Destination(len(LOGICAL))
    with pytest.raises(RuntimeError, match=f"^{PATH}: tensor c chunk 0 payload range overflows$"):
        zn.decode_chunks_memory(src.address, src.size, 0, PATH, "c", base, chunks,
                                len(LOGICAL), 0, dst.address, False)
    assert dst.untouched()
