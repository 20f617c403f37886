"""Crafted counts and lengths in small files fail fast with bounded memory.

Every case is a file of at most a few hundred bytes (the nesting case, about
2 MiB) whose counts or lengths claim far more than it holds: 2**40 tensors,
2**60-byte strings, arrays of 2**60 elements, chunk directories of 2**40
records, deep array nesting, payloads claiming 2**60 decoded bytes. They all
run in one fresh interpreter whose address space is capped well below what
any of the claims would need, so a reservation made on a claim's word shows as
MemoryError (or a dead subprocess) instead of passing unnoticed.
"""

from __future__ import annotations

from pathlib import Path

from conftest import run_json

TESTS_DIR = Path(__file__).parent
MEMORY_CAP = 768 << 20

CASES = r"""
import ctypes, hashlib, json, os, struct, sys, tempfile
sys.path.insert(0, TESTS_DIR)
import zstandard
import zarkload.cpp as zc
from kv_builder import Entry, header as kv_header, kv_file, meta
from zark_builder import (ARRAY, STRING, U8, Chunk, Container, Tensor, compact, overlay_body,
                          u32, u64, with_overlay)

BIG = 2**40
HUGE = 2**60

def zark_header(tensors=0, metadata=0):
    return b"ZARK" + u32(1) + u64(tensors) + u64(metadata)

def one_metadata(body):
    return zark_header(metadata=1) + u64(1) + b"k" + body + bytes(64)

def nested(depth):
    return one_metadata(u32(ARRAY) + (u32(ARRAY) + u64(1)) * (depth - 1) + u32(U8) + u64(1)
                        + b"\x07")

containers = {
    "tensor-count": zark_header(tensors=BIG) + bytes(64),
    "metadata-count": zark_header(metadata=BIG) + bytes(64),
    "key-length": zark_header(metadata=1) + u64(HUGE) + b"k" + bytes(64),
    "string-length": one_metadata(u32(STRING) + u64(HUGE) + b"ab"),
    "u8-array": one_metadata(u32(ARRAY) + u32(U8) + u64(HUGE)),
    "string-array": one_metadata(u32(ARRAY) + u32(STRING) + u64(BIG)),
    "array-of-arrays": one_metadata(u32(ARRAY) + u32(ARRAY) + u64(BIG)),
    "rank": zark_header(tensors=1) + compact("w") + u32(0) + u32(2**32 - 1) + bytes(64),
    "dims": Container([Tensor("w", "F32", (2**31, 2**31, 2**31))]).build(),
    "chunk-count": Container(metadata={"zark.chunk_directory.count": BIG,
                                       "zark.chunk_directory.format": "v1"}).build(),
    "segment-count": Container(metadata={"zark.segment_directory.count": BIG,
                                         "zark.segment_directory.format": "v1"}).build(),
    "expert-count": Container(metadata={"zark.moe.expert_table.count": BIG,
                                        "zark.moe.expert_table.format": "v1"}).build(),
    "overlay-count": with_overlay(Container().build(), overlay_body({}, count=BIG)),
    "overlay-string": with_overlay(Container().build(),
                                   b"ZKOV" + u64(1) + u64(1) + b"a" + u32(STRING) + u64(HUGE)),
    "deep-nesting": nested(150_000),
    "deep-nesting-cut": nested(150_000)[:1_000_000],
}

def kv_entry(**fields):
    return kv_header(1, 0) + Entry(**fields).pack() + bytes(64)

kv_files = {
    "kv-entry-count": kv_header(BIG, 0) + bytes(64),
    "kv-metadata-count": kv_header(0, BIG) + bytes(64),
    "kv-name-length": kv_header(1, 0) + u64(HUGE) + b"k" + bytes(64),
    "kv-string": kv_header(0, 1) + meta("s", STRING, u64(HUGE)) + bytes(64),
    "kv-u8-array": kv_header(0, 1) + meta("a", ARRAY, u32(U8) + u64(HUGE)) + bytes(64),
    "kv-rank": kv_header(1, 0) + u64(1) + b"k" + struct.pack("<IIQQQI", 0, 0, 0, 0, 0, 2**32 - 1)
               + bytes(64),
    "kv-payload": kv_entry(dtype=b"U8", shape=[HUGE], logical_nbytes=HUGE, stored_nbytes=HUGE),
}

def outcome(call):
    try:
        value = call()
    except MemoryError:
        return "MemoryError"
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return "ok" if value is None or isinstance(value, (dict, list)) else repr(value)

def parse_buffer(data):
    buf = (ctypes.c_char * len(data)).from_buffer_copy(data)
    return zc.parse_metadata_buffer(ctypes.addressof(buf), len(data), "f")

results = {}
with tempfile.TemporaryDirectory() as tmp:
    def open_with(data):
        path = os.path.join(tmp, "case")
        with open(path, "wb") as f:
            f.write(data)
        return os.open(path, os.O_RDONLY)

    for name, data in containers.items():
        results[name] = outcome(lambda: parse_buffer(data))
        fd = open_with(data)
        results[name + "/fd"] = outcome(lambda: zc.parse_metadata_fd(fd, "f", len(data)))
        os.close(fd)
    for name, data in kv_files.items():
        fd = open_with(data)
        results[name] = outcome(lambda: zc.parse_kv_fd(fd, "f", len(data)))
        os.close(fd)

    # A descriptor parse trusts the caller's size; claiming more than the file
    # holds must not let a count reserve memory on that claim's word.
    data = kv_header(0, 1) + meta("a", ARRAY, u32(U8) + u64(BIG)) + bytes(64)
    fd = open_with(data)
    results["kv-size-claim"] = outcome(lambda: zc.parse_kv_fd(fd, "f", BIG * 2))
    os.close(fd)

    # Payloads whose small stored bytes claim an enormous decoded size.
    frame = zstandard.ZstdCompressor().compress(b"x" * 4096)
    fd = open_with(frame)
    field = bytes(32)
    results["zstd-logical"] = outcome(lambda: zc.decode_payload_fd(
        fd, "f", "t", 0, len(frame), HUGE, 1, 1, 0, 0, field, 0, False))
    results["zstd-logical-kv"] = outcome(lambda: zc.decode_kv_entry_fd(
        fd, "f", "t", 0, len(frame), BIG, 3, 1, 2, 0, field, 0, False))
    chunk = dict(tensor_id=0, chunk_id=0, logical_offset=0, logical_size=HUGE, payload_offset=0,
                 stored_size=len(frame), codec=1, flags=1, checksum_type=0)
    results["zstd-logical-chunk"] = outcome(lambda: zc.decode_chunks_fd(
        fd, "f", "t", 0, [chunk], HUGE, 0, 0, False))
    results["stored-length"] = outcome(lambda: zc.decode_payload_fd(
        fd, "f", "t", 0, HUGE, HUGE, 0, 0, 0, 0, field, 0, False))
    os.close(fd)

    # The writers take sizes from their records: a source that cannot back
    # the claimed size must fail before the size is allocated.
    src = os.path.join(tmp, "src")
    with open(src, "wb") as f:
        f.write(b"0123456789")
    record = dict(name="t", logical_dtype="U8", shape=[HUGE], logical_nbytes=HUGE,
                  stored_nbytes=HUGE, src_filename=src, src_offset=0)
    results["encode-source"] = outcome(lambda: zc.encode_file_tensors(
        os.path.join(tmp, "enc"), [record], 1, 3, 1.0))
    results["write-source"] = outcome(lambda: zc.write_file(
        os.path.join(tmp, "out"), [dict(record, payload_offset=0)], {}, 32))

print(json.dumps(results))
"""


def test_claims_fail_fast_within_a_small_address_space():
    results, proc = run_json(CASES.replace("TESTS_DIR", repr(str(TESTS_DIR))),
                             memory_cap=MEMORY_CAP, timeout=120)
    assert proc.stderr == ""
    failures = {name: result for name, result in results.items()
                if not result.startswith("RuntimeError: ")}
    # Only the complete nesting parses; everything else is refused with a
    # documented error, not with MemoryError.
    assert failures == {"deep-nesting": "ok", "deep-nesting/fd": "ok"}
