"""Mutated and truncated ZARKKV files: only documented errors, no crash, no
leaked descriptor, no memory reserved for counts the file cannot back.

The whole run happens in a fresh interpreter with a capped address space, so
that a crash or an oversized reservation shows as a failed subprocess or a
MemoryError rather than taking the test session down.
"""

from __future__ import annotations

from conftest import run_json

FUZZ = r"""
import ctypes, json, os, random, re, resource, struct, sys
import zstandard
import zarkload.cpp as zc

DIR = sys.argv[1] if len(sys.argv) > 1 else {tmp!r}
BASE = os.path.join(DIR, "base.zkv")
CASE = "fuzz/case.zkv"

logical = bytes(range(256)) * 8
zc.write_kv_file(BASE, [
    {{"name": "L0.K.s0", "logical_dtype": "F16", "data": logical[:512], "shape": [2, 128],
      "layer_id": 0, "kv_role": 0, "sequence_id": 0, "token_count": 2}},
    {{"name": "L0.V.s0", "logical_dtype": "F16", "shape": [2, 128], "checksum_type": 1,
      "data": zstandard.ZstdCompressor().compress(logical[:512]), "flags": 1, "codec": 1,
      "logical_nbytes": 512, "kv_role": 1}},
    {{"logical_dtype": "U8", "data": b"", "shape": [0], "checksum_type": 0}},
    {{"name": "shuf", "logical_dtype": "U32", "data": logical[:64], "shape": [16], "flags": 2,
      "shuffle_elem_size": 4}},
], {{"general.alignment": 64, "model": "fuzz", "layers": [0, 1], "tags": ["k", "v"]}}, 64)
base = open(BASE, "rb").read()

P = re.escape(CASE)
DOCUMENTED = [re.compile(P + text + "$") for text in [
    r": invalid ZARKKV magic", r": unsupported ZARKKV version",
    r": unexpected EOF while parsing ZARKKV", r": failed to read ZARKKV",
    r": duplicate ZARKKV metadata key: .*", r": unknown ZARKKV value type",
    r": general.alignment must be non-zero",
    r": ZARKKV entry has empty name or dtype", r": ZARKKV entry has non-zero reserved field",
    r": ZARKKV entry has unknown flags", r": ZARKKV entry has unknown codec",
    r": compressed ZARKKV entry has NONE codec", r": uncompressed ZARKKV entry has non-NONE codec",
    r": byte-shuffled ZARKKV entry has incompatible shuffle size",
    r": ZARKKV entry payload range overflows",
    r": checksum-less ZARKKV entry must use a zero checksum field",
    r": CRC32 ZARKKV entry checksum must use only the first 4 bytes",
    r": ZARKKV entry uses unknown checksum type",
    r": ZARKKV directory extends beyond file size", r": ZARKKV entry payload ranges overlap",
    r": ZARKKV entry payload range exceeds file size",
    # decoding
    r": failed to read ZARK tensor payload", r": tensor .* ZARKKV entry checksum mismatch",
    r": tensor .* stored size differs from logical size",
    r": tensor .* decoded size differs from logical size",
]] + [re.compile(text) for text in [
    r"ZARK ZSTD payload decompression failed: .*",
    r"ZARK byte-shuffled payload length is not divisible by element size",
    r"Unable to cast Python instance .*",  # general.alignment of a foreign type
]]

INTERESTING = [0, 1, 2, 3, 4, 31, 32, 33, 255, 2**31, 2**32 - 1, 2**32, 2**62, 2**63, 2**64 - 1]


def mutate(rng, data):
    data = bytearray(data)
    how = rng.randrange(6)
    if how == 0:
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    elif how == 1:
        del data[rng.randrange(len(data)):]
    elif how in (2, 3):
        width = 4 if how == 2 else 8
        at = rng.randrange(max(1, min(len(data), 700) - width))
        value = rng.choice(INTERESTING) % (1 << (8 * width))
        data[at:at + width] = value.to_bytes(width, "little")
    elif how == 4:
        at = rng.randrange(len(data))
        data[at:at] = rng.randbytes(rng.randint(1, 16))
    else:
        at = rng.randrange(len(data))
        del data[at:at + rng.randint(1, 16)]
    return bytes(data)


def classify(error):
    text = str(error)
    if isinstance(error, UnicodeDecodeError):
        return "UnicodeDecodeError"
    if type(error) is RuntimeError:
        for pattern in DOCUMENTED:
            if pattern.match(text):
                return pattern.pattern.replace(P, "")
    return None


def decode_all(fd, parsed):
    for e in parsed["entries"]:
        if e["logical_nbytes"] > 1 << 20:
            continue
        out = ctypes.create_string_buffer(max(1, e["logical_nbytes"]))
        zc.decode_kv_entry_fd(fd, CASE, e["name"], parsed["payload_offset"] + e["payload_offset"],
                              e["stored_nbytes"], e["logical_nbytes"], e["flags"], e["codec"],
                              e["shuffle_elem_size"], e["checksum_type"], e["checksum"],
                              ctypes.addressof(out), False)


fds_before = sorted(os.listdir("/proc/self/fd"))
rng = random.Random(20261216)
seen, unexpected, parsed_ok, decoded_ok = {{}}, [], 0, 0
for i in range({iterations}):
    data = mutate(rng, base)
    size = len(data) if rng.random() < 0.8 else len(data) + rng.choice([1, 100, 2**40])
    # An anonymous in-memory file: CASE only names it in messages.
    fd = os.memfd_create("case")
    try:
        os.write(fd, data)
        parsed = zc.parse_kv_fd(fd, CASE, size)
        parsed_ok += 1
        decode_all(fd, parsed)
        decoded_ok += 1
    except Exception as error:
        kind = classify(error)
        if kind is None:
            unexpected.append(f"{{type(error).__name__}}: {{error}}"[:300])
        else:
            seen[kind] = seen.get(kind, 0) + 1
    finally:
        os.close(fd)

print(json.dumps({{"parsed": parsed_ok, "decoded": decoded_ok, "seen": seen,
                  "unexpected": unexpected[:10],
                  "fds_leaked": sorted(os.listdir("/proc/self/fd")) != fds_before}}))
"""


def test_mutated_files_fail_only_with_documented_errors(tmp_path):
    report, proc = run_json(FUZZ.format(tmp=str(tmp_path), iterations=3000), timeout=300,
                            memory_cap=3 << 30)
    assert proc.returncode == 0
    assert report["unexpected"] == []
    assert not report["fds_leaked"]
    # The mutations must reach well past the header to mean anything.
    assert report["parsed"] > 100 and report["decoded"] > 50
    assert len(report["seen"]) >= 12, report["seen"]
