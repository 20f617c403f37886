"""Seed inputs for the fuzz targets, made from files the module writes.

Containers come from `encode_file_tensors` + `write_file` (+ overlays from
`append_footer_overlay_file`), ZARKKV files from `write_kv_file`, payload and
chunk cases from the encoder's output, certificates and signatures from the
test suite's small certificate authority. A few containers with chunk, segment
and expert directories, which our writer does not produce, come from the
tests' independent builder. Everything is made afresh in a temporary
directory; nothing depends on the clock except certificate validity.
"""

from __future__ import annotations

import random
import sys
import tempfile
from pathlib import Path

import zarkload.cpp as zc

from targets import (checksum_field, pack_chunks_case, pack_payload_case,
                     pack_signature_case)

TESTS_DIR = Path(__file__).resolve().parent.parent / "tests"

COMPRESSIBLE = bytes(range(64)) * 256          # 16 KiB that ZSTD shrinks
NOISE = random.Random(9).randbytes(4096)       # 4 KiB that it cannot


def source_file(work: Path) -> str:
    path = work / "source.bin"
    path.write_bytes(COMPRESSIBLE + NOISE)
    return str(path)


def encoded_records(work: Path) -> tuple[str, list[dict]]:
    src = source_file(work)
    tensors = [
        dict(name="dense", logical_dtype="F32", shape=[64, 64], logical_nbytes=16384,
             stored_nbytes=16384, src_filename=src, src_offset=0),
        dict(name="noise", logical_dtype="U8", shape=[4096], logical_nbytes=4096,
             stored_nbytes=4096, src_filename=src, src_offset=16384),
        dict(name="half", logical_dtype="F16", shape=[2, 512], logical_nbytes=2048,
             stored_nbytes=2048, src_filename=src, src_offset=1024),
        dict(name="empty", logical_dtype="BF16", shape=[0, 3], logical_nbytes=0,
             stored_nbytes=0, src_filename=src, src_offset=0),
    ]
    path = str(work / "encoded.bin")
    return path, zc.encode_file_tensors(path, tensors, 1, 3, 1.0)


def metadata_seeds(work: Path) -> list[bytes]:
    encoded, records = encoded_records(work)
    stored = Path(encoded).read_bytes()
    for kind, r in zip((1, 2, 0, 1), records):
        r["checksum_type"] = kind
        r["checksum"] = checksum_field(
            kind, stored[r["src_offset"]:r["src_offset"] + r["stored_nbytes"]])
    meta = {"general.name": "seed", "layers": [1, 2, 3], "tags": ["a", "bc"], "big": 1 << 40,
            "flag": True}
    seeds = []
    # The reader finds the payload area by "general.alignment" (32 when absent).
    for alignment in (32, 4096):
        path = work / f"c{alignment}.zark"
        zc.write_file(str(path), records, dict(meta, **{"general.alignment": alignment}),
                      alignment)
        seeds.append(path.read_bytes())
    path = work / "c32.zark"
    zc.append_footer_overlay_file(str(path), {"general.name": "over", "extra": [7, 8]}, 1)
    seeds.append(path.read_bytes())
    zc.append_footer_overlay_file(str(path), {"tags": ["z"]}, 2)
    seeds.append(path.read_bytes())
    small = work / "small.zark"
    zc.write_file(str(small), [dict(records[2], payload_offset=0)], {}, 32)
    seeds.append(small.read_bytes())
    return seeds + builder_containers()


def builder_containers() -> list[bytes]:
    sys.path.insert(0, str(TESTS_DIR))
    from zark_builder import (ARRAY, U8, Chunk, Container, Expert, Segment, Tensor, Typed,
                              overlay_body, with_overlay)
    chunks = [Chunk(1, 1, 8, 8, 40, 8), Chunk(1, 0, 0, 8, 32, 8)]
    tensors = [Tensor("a", "BF16", (4, 2), payload_offset=0),
               Tensor("c", "U8", (16,), storage_format="chunked_raw_dense", stored_nbytes=0),
               Tensor("s", "F16", (8,), payload_offset=16, stored_nbytes=16, tensor_flags=2,
                      shuffle=2, checksum_type=1,
                      checksum=checksum_field(1, bytes(range(16, 32))))]
    meta = [("name", "m"), ("nested", Typed(ARRAY, [Typed(ARRAY, [1, 2], U8)], ARRAY)),
            ("zark.moe.n_experts", 4)]
    full = Container(tensors, meta, chunks, [Segment(1, 0, 48, 0, 3), Segment(2, 8, 8)],
                     [Expert(0, expert_id=1, segment_id=1), Expert(2, segment_id=2)],
                     payload=bytes(range(48))).build()
    return [full, with_overlay(full, overlay_body({"name": "n", "k": [1]}), generation=3)]


def kv_seeds(work: Path) -> list[bytes]:
    import zstandard
    logical = bytes(range(256)) * 8
    frame = zstandard.ZstdCompressor().compress(logical[:512])
    entries = [
        {"name": "L0.K.s0", "logical_dtype": "F16", "data": logical[:512], "shape": [2, 128],
         "layer_id": 0, "kv_role": 0, "sequence_id": 0, "token_count": 2},
        {"name": "L0.V.s0", "logical_dtype": "F16", "shape": [2, 128], "checksum_type": 1,
         "data": frame, "flags": 1, "codec": 1, "logical_nbytes": 512, "kv_role": 1},
        {"logical_dtype": "U8", "data": b"", "shape": [0], "checksum_type": 0},
        {"name": "shuf", "logical_dtype": "U32", "data": logical[:64], "shape": [16],
         "flags": 2, "shuffle_elem_size": 4},
    ]
    seeds = []
    for i, (chosen, meta, alignment) in enumerate([
            (entries, {"general.alignment": 64, "model": "fuzz", "layers": [0, 1]}, 64),
            (entries[:1], {}, 32),
            (entries[1:2], {"tags": ["k", "v"], "general.alignment": 4096}, 4096)]):
        path = work / f"kv{i}.zkv"
        zc.write_kv_file(str(path), chosen, meta, alignment)
        seeds.append(path.read_bytes())
    return seeds


def payload_seeds(work: Path) -> list[bytes]:
    encoded, records = encoded_records(work)
    data = Path(encoded).read_bytes()
    seeds = []
    for kind, r in zip((1, 2, 0, 1), records):
        stored = data[r["src_offset"]:r["src_offset"] + r["stored_nbytes"]]
        seeds.append(pack_payload_case(stored, r["logical_nbytes"], flags=r["tensor_flags"],
                                       codec=r["compression_codec"], checksum_type=kind,
                                       prefix=b"\0" * 7))
    plain = COMPRESSIBLE[:64]
    shuffled = b"".join(plain[i::4] for i in range(4))
    seeds.append(pack_payload_case(shuffled, 64, flags=2, shuffle=4, checksum_type=2))
    seeds.append(pack_payload_case(shuffled, 64, flags=2, shuffle=3, checksum_type=1,
                                   repair=0, checksum=checksum_field(1, shuffled)))
    return seeds


def chunks_seeds(work: Path) -> list[bytes]:
    src = source_file(work)
    pieces = [(0, 8192), (8192, 8192), (16384, 4096)]
    tensors = [dict(name=f"p{i}", logical_dtype="U8", shape=[n], logical_nbytes=n,
                    stored_nbytes=n, src_filename=src, src_offset=o)
               for i, (o, n) in enumerate(pieces)]
    path = work / "pieces.bin"
    records = zc.encode_file_tensors(str(path), tensors, 1, 3, 1.0)
    file = path.read_bytes()
    chunks, stored_at = [], 0
    for i, ((logical_offset, n), r) in enumerate(zip(pieces, records)):
        chunks.append(dict(chunk_id=i, logical_offset=logical_offset, logical_size=n,
                           payload_offset=stored_at, stored_size=r["stored_nbytes"],
                           codec=r["compression_codec"], flags=r["tensor_flags"],
                           checksum_type=i % 3))
        stored_at += r["stored_nbytes"]
    total = sum(n for _, n in pieces)
    plain = b"".join(bytes([i]) * 32 for i in range(4))
    shuffled = b"".join(plain[i::2] for i in range(2))
    return [pack_chunks_case(file, total, chunks),
            pack_chunks_case(file, total, list(reversed(chunks))),
            pack_chunks_case(b"\0" * 5 + shuffled, 128,
                             [dict(chunk_id=0, logical_offset=0, logical_size=128,
                                   payload_offset=0, stored_size=128, flags=2)],
                             shuffle=2, payload_base=5)]


def signature_seeds(work: Path) -> list[bytes]:
    sys.path.insert(0, str(TESTS_DIR))
    from cryptography.hazmat.primitives import serialization
    from signing_pki import hierarchy, sign

    h = hierarchy()
    der = serialization.Encoding.DER
    data = b"model bytes to sign"
    seeds = []
    for kind, algorithm in (("ec", "sha256-ecdsa"), ("rsa", "sha256-rsa-pss"),
                            ("rsa", "sha256-rsa-pkcs1")):
        leaf = h.leaf(kind)
        signature = sign(h.keys[kind], data, algorithm)
        pem_parts = [leaf.pem.encode(), h.intermediate.pem.encode(), h.root.pem.encode()]
        seeds.append(pack_signature_case(algorithm, pem_parts + [data, signature], der=False))
        der_parts = [len(c.cert.public_bytes(der)).to_bytes(2, "little") + c.cert.public_bytes(der)
                     for c in (leaf, h.intermediate, h.root)]
        seeds.append(pack_signature_case(algorithm, der_parts + [data, signature], der=True))
    return seeds


SEEDS = {
    "metadata": metadata_seeds,
    "kv": kv_seeds,
    "payload": payload_seeds,
    "chunks": chunks_seeds,
    "signature": signature_seeds,
}


def make_seeds(target: str) -> list[bytes]:
    with tempfile.TemporaryDirectory() as tmp:
        return SEEDS[target](Path(tmp))


def write_seeds(target: str, corpus: Path) -> int:
    """Adds the target's seeds to `corpus` (named by content, so rerunning adds
    nothing new); returns how many there are."""
    import hashlib
    corpus.mkdir(parents=True, exist_ok=True)
    seeds = make_seeds(target)
    for seed in seeds:
        (corpus / ("seed-" + hashlib.sha1(seed).hexdigest())).write_bytes(seed)
    return len(seeds)


if __name__ == "__main__":
    for name in sys.argv[1:] or SEEDS:
        print(name, len(make_seeds(name)), file=sys.stderr)

