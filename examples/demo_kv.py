"""KV-cache step: write a small made-up attention cache, parse it, decode a block.

Two layers, key and value roles, two sequences: eight blocks of 16 tokens, each
stored as one ZARKKV entry. Runs on its own or from the main demo (run()).
"""

from __future__ import annotations

import ctypes
import os
import random
import tempfile

import zarkload.cpp as zc

HEADS, TOKENS, HEAD_DIM = 2, 16, 8
BLOCK_BYTES = HEADS * TOKENS * HEAD_DIM * 2  # F16
ROLES = {0: "K", 1: "V"}


def made_up_blocks(rng: random.Random) -> list[dict]:
    blocks = []
    for layer in range(2):
        for role, letter in ROLES.items():
            for seq in range(2):
                blocks.append({
                    "name": f"layer{layer}.{letter}.seq{seq}",
                    "layer_id": layer, "kv_role": role, "sequence_id": seq,
                    "token_start": 0, "token_count": TOKENS,
                    "logical_dtype": "F16", "shape": [HEADS, TOKENS, HEAD_DIM],
                    "data": rng.randbytes(BLOCK_BYTES),
                    # Keys carry a CRC-32, values the default SHA-256.
                    **({"checksum_type": 1} if role == 0 else {}),
                })
    return blocks


def decode_entry(fd: int, path: str, parsed: dict, entry: dict) -> bytes:
    n = entry["logical_nbytes"]
    address = zc.cpu_malloc(n)
    try:
        zc.decode_kv_entry_fd(fd, path, entry["name"],
                              parsed["payload_offset"] + entry["payload_offset"],
                              entry["stored_nbytes"], n, entry["flags"], entry["codec"],
                              entry["shuffle_elem_size"], entry["checksum_type"],
                              entry["checksum"], address, False)
        return ctypes.string_at(address, n)
    finally:
        zc.cpu_free(address)


def run() -> None:
    blocks = made_up_blocks(random.Random(7))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cache.zkv")
        zc.write_kv_file(path, blocks, {"general.alignment": 64, "model": "demo"}, 64)
        fd = os.open(path, os.O_RDONLY)
        try:
            parsed = zc.parse_kv_fd(fd, path, os.path.getsize(path))
            print("zarkload KV-cache file")
            print(f"  file size          : {os.path.getsize(path)} bytes")
            print(f"  entries            : {len(parsed['entries'])}")
            print(f"  payload area at    : {parsed['payload_offset']}")
            wanted = next(e for e in parsed["entries"] if e["name"] == "layer1.V.seq0")
            got = decode_entry(fd, path, parsed, wanted)
        finally:
            os.close(fd)
    expected = next(b["data"] for b in blocks if b["name"] == wanted["name"])
    if got != expected:
        raise SystemExit(f"decoded {wanted['name']} differs from what was written")
    print(f"  decoded entry      : {wanted['name']}, {len(got)} bytes, same as written")


if __name__ == "__main__":
    run()
