"""Thousands of mutated and truncated containers fed to the parser in a fresh
process: each must parse or raise one of the documented errors, and the
process must survive."""

from __future__ import annotations

from pathlib import Path

from conftest import run_json

TESTS_DIR = Path(__file__).parent

FUZZ = r"""
import ctypes, json, os, random, sys, tempfile
sys.path.insert(0, TESTS_DIR)
import zarkload.cpp as zc
from zark_builder import (ARRAY, STRING, U8, Chunk, Container, Expert, Segment, Tensor, Typed,
                          overlay_body, with_overlay, worked_example)

def seeds():
    chunks = [Chunk(1, 1, 8, 8, 40, 8), Chunk(1, 0, 0, 8, 32, 8, flags=1, codec=1,
                                            checksum_type=1, checksum=b"\1\2\3\4" + bytes(28))]
    tensors = [Tensor("a", "BF16", (4, 2), payload_offset=0),
               Tensor("c", "U8", (16,), storage_format="chunked_raw_dense", stored_nbytes=0),
               Tensor("s", "F16", (8,), payload_offset=16, stored_nbytes=10, tensor_flags=3,
                      codec=1, shuffle=2, checksum_type=2, checksum=b"\x55" * 32)]
    meta = [("name", "m"), ("list", [1, 2, 3]), ("words", ["x", "yz"]),
            ("nested", Typed(ARRAY, [Typed(ARRAY, [1, 2], U8)], ARRAY)),
            ("zark.moe.n_experts", 4)]
    full = Container(tensors, meta, chunks, [Segment(1, 0, 48, 0, 3), Segment(2, 8, 8)],
                     [Expert(0, expert_id=1, segment_id=1), Expert(2, segment_id=2)],
                     payload=bytes(48)).build()
    base = worked_example()
    return [full, base, with_overlay(base, overlay_body({"a": 1, "b": ["c"]}), generation=3),
            with_overlay(full, overlay_body({"name": "n"}))]

INTERESTING = [0, 1, 2, 3, 4, 11, 12, 13, 31, 32, 63, 64, 68, 0x7F, 0xFF, 0xFFFF,
               0xFFFFFFFF, 2**31, 2**32, 2**62, 2**63, 2**64 - 1]

def mutate(rnd, data):
    b = bytearray(data)
    for _ in range(rnd.randint(1, 4)):
        op = rnd.randrange(6)
        pos = rnd.randrange(len(b) + 1)
        if op == 0 and b:
            b[min(pos, len(b) - 1)] ^= 1 << rnd.randrange(8)
        elif op == 1:
            del b[pos:]
        elif op in (2, 3):
            width = 4 if op == 2 else 8
            v = rnd.choice(INTERESTING) & ((1 << (8 * width)) - 1)
            b[pos:pos + width] = v.to_bytes(width, "little")
        elif op == 4:
            b[pos:pos] = rnd.randbytes(rnd.randint(1, 16))
        else:
            del b[pos:pos + rnd.randint(1, 16)]
    return bytes(b)

def check_result(r):
    # A successful parse promises every stored range inside the payload area.
    area = r["payload_end"] - r["header_length"]
    for t in r["tensor_records"]:
        if t[12] != "chunked_raw_dense" and t[6] > 0:
            assert t[4] + t[6] <= area, t
        for c in t[13]:
            assert c[4] + c[5] <= area, c
    for s in r["segments"]:
        if s["payload_size"] > 0:  # an empty segment's offset is not a range
            assert s["payload_offset"] + s["payload_size"] <= area, s

def parse_buffer(data):
    buf = (ctypes.c_char * max(len(data), 1)).from_buffer_copy(data or b"\0")
    return zc.parse_metadata_buffer(ctypes.addressof(buf), len(data), "f")

def parse_fd(data, path):
    with open(path, "wb") as f:
        f.write(data)
    fd = os.open(path, os.O_RDONLY)
    try:
        return zc.parse_metadata_fd(fd, "f", len(data))
    finally:
        os.close(fd)

counts = {"parsed": 0, "RuntimeError": 0, "UnicodeDecodeError": 0}
rnd = random.Random(20240611)
originals = seeds()
cases = [s[:n] for s in originals[:3] for n in range(len(s))]
cases += [mutate(rnd, rnd.choice(originals)) for _ in range(CASES)]
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "f.zark")
    for i, data in enumerate(cases):
        try:
            r = parse_fd(data, path) if i % 8 == 0 else parse_buffer(data)
        except (RuntimeError, UnicodeDecodeError) as e:
            counts[type(e).__name__] += 1
            continue
        check_result(r)
        counts["parsed"] += 1
print(json.dumps(counts))
"""


def test_mutated_containers_parse_or_fail_cleanly():
    code = FUZZ.replace("TESTS_DIR", repr(str(TESTS_DIR))).replace("CASES", "4000")
    counts, proc = run_json(code, timeout=120)
    assert proc.stderr == ""
    assert counts["parsed"] > 100 and counts["RuntimeError"] > 1000
    assert sum(counts.values()) > 5000
