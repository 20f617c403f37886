"""ZARKKV write, parse and entry decode against plain-Python baselines.

A made-up cache of 512 blocks of 128 KiB (64 MiB) is written by write_kv_file
and by a struct + hashlib writer, its directory parsed by parse_kv_fd and by a
struct parser over one read of the file head, and every block decoded by
decode_kv_entry_fd and by os.pread + a SHA-256 comparison. Each pair runs in
the same process, repeated; medians and ratios are printed.
"""

from __future__ import annotations

import ctypes
import hashlib
import os
import statistics
import struct
import sys
import tempfile
import time

import zarkload.cpp as zc

BLOCKS, BLOCK_BYTES, REPEAT = 512, 128 << 10, 5


def blocks() -> list[dict]:
    data = os.urandom(BLOCK_BYTES * 4)
    return [{"name": f"layer{i // 16}.{'KV'[i % 2]}.seq{i % 16}", "layer_id": i // 16,
             "kv_role": i % 2, "sequence_id": i % 16, "token_count": 256,
             "logical_dtype": "F16", "shape": [8, 256, 32],
             "data": data[(i % 4) * BLOCK_BYTES:(i % 4 + 1) * BLOCK_BYTES]} for i in range(BLOCKS)]


def python_write(path: str, items: list[dict]) -> None:
    head = [b"ZRKV", struct.pack("<IQQ", 1, len(items), 0)]
    offset = 0
    for e in items:
        name, dtype, data = e["name"].encode(), e["logical_dtype"].encode(), e["data"]
        head += [struct.pack("<Q", len(name)), name,
                 struct.pack("<IIQQQI", e["layer_id"], e["kv_role"], e["sequence_id"], 0,
                             e["token_count"], len(e["shape"])),
                 struct.pack(f"<{len(e['shape'])}Q", *e["shape"]),
                 struct.pack("<Q", len(dtype)), dtype,
                 struct.pack("<QQQIIIII", offset, len(data), len(data), 0, 0, 0, 0, 2),
                 hashlib.sha256(data).digest()]
        offset += len(data)
    header = b"".join(head)
    with open(path, "wb") as f:
        f.write(header + bytes(-len(header) % 32))
        for e in items:
            f.write(e["data"])


def python_parse(path: str) -> list[tuple]:
    with open(path, "rb") as f:
        raw = f.read(1 << 20)
    count = struct.unpack_from("<Q", raw, 8)[0]
    pos, entries = 24, []
    for _ in range(count):
        (n,) = struct.unpack_from("<Q", raw, pos)
        name = raw[pos + 8:pos + 8 + n].decode()
        pos += 8 + n
        layer, role, seq, start, tokens, ndim = struct.unpack_from("<IIQQQI", raw, pos)
        pos += 36
        shape = list(struct.unpack_from(f"<{ndim}Q", raw, pos))
        pos += 8 * ndim
        (n,) = struct.unpack_from("<Q", raw, pos)
        dtype = raw[pos + 8:pos + 8 + n].decode()
        pos += 8 + n
        fields = struct.unpack_from("<QQQIIIII", raw, pos)
        pos += 44
        entries.append((name, layer, role, seq, start, tokens, shape, dtype, fields,
                        raw[pos:pos + 32]))
        pos += 32
    return entries


def python_decode(fd: int, parsed: dict) -> None:
    for e in parsed["entries"]:
        data = os.pread(fd, e["stored_nbytes"], parsed["payload_offset"] + e["payload_offset"])
        if hashlib.sha256(data).digest() != e["checksum"]:
            raise RuntimeError("checksum mismatch")


def native_decode(fd: int, path: str, parsed: dict, out) -> None:
    for e in parsed["entries"]:
        zc.decode_kv_entry_fd(fd, path, e["name"], parsed["payload_offset"] + e["payload_offset"],
                              e["stored_nbytes"], e["logical_nbytes"], e["flags"], e["codec"],
                              e["shuffle_elem_size"], e["checksum_type"], e["checksum"],
                              ctypes.addressof(out), False)


def median_seconds(fn) -> float:
    times = []
    for _ in range(REPEAT):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def report(what: str, ours: float, base: float) -> None:
    print(f"  {what:<8} ours {ours * 1e3:8.2f} ms   baseline {base * 1e3:8.2f} ms   "
          f"ratio {base / ours:5.2f}x")


def main() -> None:
    items = blocks()
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        path, base_path = os.path.join(tmp, "kv.zkv"), os.path.join(tmp, "py.zkv")
        print(f"ZARKKV, {BLOCKS} blocks of {BLOCK_BYTES >> 10} KiB (ratio > 1: ours is faster)")
        report("write", median_seconds(lambda: zc.write_kv_file(path, items, {}, 32)),
                 median_seconds(lambda: python_write(base_path, items)))
        with open(path, "rb") as a, open(base_path, "rb") as b:
            assert a.read() == b.read(), "the two writers disagree"
        fd = os.open(path, os.O_RDONLY)
        try:
            size = os.path.getsize(path)
            parsed = zc.parse_kv_fd(fd, path, size)
            report("parse", median_seconds(lambda: zc.parse_kv_fd(fd, path, size)),
                   median_seconds(lambda: python_parse(path)))
            out = ctypes.create_string_buffer(BLOCK_BYTES)
            report("decode", median_seconds(lambda: native_decode(fd, path, parsed, out)),
                   median_seconds(lambda: python_decode(fd, parsed)))
        finally:
            os.close(fd)


if __name__ == "__main__":
    sys.exit(main())
