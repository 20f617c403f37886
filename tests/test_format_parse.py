"""The container parser: results of well-formed containers, every rejection
with its exact message, and the protections against crafted sizes."""

from __future__ import annotations

import os
import struct
import zlib

import pytest

import zarkload.cpp as zc
from zark_builder import (
    ARRAY, BOOL, F32, F64, I8, I16, I32, I64, STRING, U8, U16, U32, U64, Chunk, Container,
    Expert, Segment, Tensor, Typed, compact, logical_nbytes, overlay_body, parse_bytes, parse_file,
    u32, u64, with_overlay, worked_example,
)

PATH = "mem.zark"
ZERO = bytes(32)
RESULT_KEYS = ["version", "metadata", "tensor_records", "segments", "moe_experts",
               "header_length", "payload_end", "footer_overlay"]
NO_OVERLAY = {"present": False, "generation": 0, "overlay_offset": 0, "overlay_size": 0,
              "base_size": 0, "checksum": b""}


def record(name, tid, dtype, shape, offset, stored=None, flags=0, codec=0, shuffle=0,
           ctype=0, checksum=ZERO, fmt="raw_dense", chunks=()):
    logical = logical_nbytes(dtype, shape)
    return (name, tid, dtype, list(shape), offset, logical,
            logical if stored is None else stored, flags, codec, shuffle, ctype, checksum, fmt,
            [c.as_tuple() for c in chunks])


@pytest.fixture(params=["buffer", "fd"])
def parse(request, tmp_path):
    """Parses bytes through either entry point."""
    if request.param == "buffer":
        return lambda data: parse_bytes(data, PATH)

    def via_fd(data):
        p = tmp_path / "c.zark"
        p.write_bytes(data)
        fd = os.open(p, os.O_RDONLY)
        try:
            return zc.parse_metadata_fd(fd, PATH, len(data))
        finally:
            os.close(fd)
    return via_fd


# ---- Well-formed containers ------------------------------------------------

def test_worked_example_layout_and_result(parse):
    data = worked_example()
    entry = (u32(1) + b"w" + u32(0) + u32(2) + u64(3) + u64(2) + u32(3) + b"F32" + u64(0))
    assert len(entry) == 44
    assert data[:24] == b"ZARK" + u32(1) + u64(1) + u64(0)
    assert data[24:68] == entry
    assert data[68:96] == bytes(28) and len(data) == 120

    result = parse(data)
    assert list(result) == RESULT_KEYS
    assert result == {
        "version": 1, "metadata": {}, "tensor_records": [record("w", 0, "F32", (2, 3), 0)],
        "segments": [], "moe_experts": [], "header_length": 96, "payload_end": 120,
        "footer_overlay": NO_OVERLAY,
    }
    assert list(result["footer_overlay"]) == list(NO_OVERLAY)
    assert isinstance(result["tensor_records"][0], tuple)
    # Any longer file is complete too; its extra bytes belong to no payload.
    assert parse(data + bytes(50))["payload_end"] == 170


def test_empty_container():
    data = b"ZARK" + u32(1) + u64(0) + u64(0)
    assert parse_bytes(data + bytes(8)) == {
        "version": 1, "metadata": {}, "tensor_records": [], "segments": [],
        "moe_experts": [], "header_length": 32, "payload_end": 32, "footer_overlay": NO_OVERLAY}
    with pytest.raises(RuntimeError, match="^mem.zark: metadata extends beyond file size$"):
        parse_bytes(data)


def full_container() -> tuple[Container, dict]:
    """Every directory, every optional field, chunks stored out of order."""
    chunks = [Chunk(2, 7, 16, 16, 64, 10, codec=1, flags=1, checksum_type=1,
                    checksum=b"\x01\x02\x03\x04" + bytes(28)),
              Chunk(2, 3, 0, 16, 48, 16, checksum_type=2, checksum=bytes(range(32)))]
    tensors = [
        Tensor("embed", "BF16", (4, 2), payload_offset=0),
        Tensor("packed", "F16", (8,), payload_offset=16, stored_nbytes=12, tensor_flags=3,
               codec=1, shuffle=2, checksum_type=2, checksum=b"\xaa" * 32),
        Tensor("chunked", "F32", (8,), payload_offset=0, storage_format="chunked_raw_dense",
               stored_nbytes=0),
        Tensor("scalar", "I64", (), payload_offset=28),
        Tensor("sparse", "U8", (2**62,), storage_format="custom", stored_nbytes=0),
    ]
    segments = [Segment(5, payload_offset=0, payload_size=74, first_tensor_id=0, tensor_count=5,
                        kind=1, priority=2, flags=3, layer_start=4, layer_end=4,
                        expert_start=1, expert_end=9, prefetch_group=6, device_hint=7,
                        cache_policy=8),
                Segment(9, payload_offset=80, payload_size=0, first_tensor_id=5)]
    experts = [Expert(1, layer_id=3, expert_id=2, expert_role=1, segment_id=5,
                      prefetch_group=4, cache_policy=6),
               Expert(0, segment_id=0xFFFFFFFF)]
    metadata = [("name", "model"), ("zark.moe.n_experts", 3), ("general.alignment", 64)]
    c = Container(tensors, metadata, chunks, segments, experts, payload=bytes(80), alignment=64)
    expected_records = [
        record("embed", 0, "BF16", (4, 2), 0),
        record("packed", 1, "F16", (8,), 16, stored=12, flags=3, codec=1, shuffle=2, ctype=2,
               checksum=b"\xaa" * 32),
        record("chunked", 2, "F32", (8,), 0, stored=0, fmt="chunked_raw_dense",
               chunks=[chunks[1], chunks[0]]),
        record("scalar", 3, "I64", (), 28),
        record("sparse", 4, "U8", (2**62,), 0, stored=0, fmt="custom"),
    ]
    expected = {
        "version": 1,
        "metadata": dict(c.metadata_pairs()),
        "tensor_records": expected_records,
        "segments": [s.as_dict() for s in segments],
        "moe_experts": [experts[0].as_dict("packed"), experts[1].as_dict("embed")],
        "header_length": c.header_length(),
        "payload_end": c.header_length() + 80,
        "footer_overlay": NO_OVERLAY,
    }
    return c, expected


def test_every_directory_and_optional_field(parse):
    c, expected = full_container()
    result = parse(c.build())
    assert result == expected
    assert result["header_length"] % 64 == 0
    assert list(result["metadata"]) == [k for k, _ in c.metadata_pairs()]
    assert [list(s) for s in result["segments"]] == [list(s) for s in expected["segments"]]
    assert [list(m) for m in result["moe_experts"]] == [list(m) for m in expected["moe_experts"]]


def test_descriptor_parse_leaves_the_file_offset_alone(tmp_path):
    p = tmp_path / "c.zark"
    p.write_bytes(worked_example())
    fd = os.open(p, os.O_RDONLY)
    try:
        os.lseek(fd, 7, os.SEEK_SET)
        zc.parse_metadata_fd(fd, str(p), 120)
        assert os.lseek(fd, 0, os.SEEK_CUR) == 7
    finally:
        os.close(fd)


@pytest.mark.parametrize("dtype,shape,nbytes", [
    ("F32", (), 4), ("F32", (3, 0, 5), 0), ("F4", (0,), 0), ("F4", (3,), 2), ("F4", (1,), 1),
    ("F4", (7, 2), 7), ("BOOL", (5,), 5), ("I8", (5,), 5), ("U8", (2**62,), 2**62),
    ("F8_E5M2", (3,), 3), ("F8_E4M3", (3,), 3), ("F8_E8M0", (3,), 3), ("I16", (3,), 6),
    ("U16", (3,), 6), ("F16", (3,), 6), ("BF16", (3,), 6), ("I32", (3,), 12),
    ("U32", (3,), 12), ("I64", (3,), 24), ("U64", (3,), 24), ("F64", (2, 3), 48),
    ("I64", (2**32 - 1, 2**29), (2**32 - 1) * 2**32),
])
def test_logical_sizes(dtype, shape, nbytes):
    # A storage format of its own with no stored bytes needs no payload.
    t = Tensor("t", dtype, shape, storage_format="x", stored_nbytes=0)
    assert parse_bytes(Container([t]).build())["tensor_records"][0][5] == nbytes


TYPED_VALUES = [
    (Typed(U8, 0xFF), 255), (Typed(I8, -1), -1), (Typed(U16, 65535), 65535),
    (Typed(I16, -2), -2), (Typed(U32, 2**32 - 1), 2**32 - 1), (Typed(I32, -3), -3),
    (Typed(U64, 2**64 - 1), 2**64 - 1), (Typed(I64, -(2**63)), -(2**63)),
    (Typed(F32, 0.1), 0.10000000149011612), (Typed(F64, 0.1), 0.1),
    (Typed(BOOL, 2), True), (Typed(BOOL, 0), False), (Typed(STRING, "héllo"), "héllo"),
    (Typed(STRING, ""), ""),
    (Typed(ARRAY, [1, 2], I16), [1, 2]),
    (Typed(ARRAY, [], 99), []),
    (Typed(ARRAY, ["a", "bc"], STRING), ["a", "bc"]),
    (Typed(ARRAY, [Typed(ARRAY, [1], U8), Typed(ARRAY, [], U8)], ARRAY), [[1], []]),
    (Typed(ARRAY, [True, False], BOOL), [True, False]),
    (Typed(ARRAY, [1.5], F64), [1.5]),
]


@pytest.mark.parametrize("value,expected", TYPED_VALUES)
def test_typed_metadata_values(parse, value, expected):
    result = parse(Container(metadata=[("k", value)]).build())["metadata"]["k"]
    assert result == expected and type(result) is type(expected)


def test_integer_format_keys_accept_any_integer_code():
    meta = [("general.alignment", Typed(U8, 1)), ("zark.segment_directory.count", Typed(BOOL, 1)),
            ("zark.segment_directory.format", "v1")]
    c = Container(segments=[Segment(1)], metadata=meta, directory_keys=False, alignment=1)
    result = parse_bytes(c.build())
    assert result["header_length"] == len(c.head())
    assert len(result["segments"]) == 1


@pytest.mark.parametrize("alignment", [1, 7, 4096])
def test_alignment(alignment):
    c = Container([Tensor("w", "U8", (3,))], {"general.alignment": alignment}, payload=b"abc",
                  alignment=alignment)
    end = len(c.head())
    expected = -(-end // alignment) * alignment
    assert parse_bytes(c.build())["header_length"] == expected


def test_valid_edge_layouts():
    tensors = [
        Tensor("a", "U8", (4,), payload_offset=0),
        Tensor("b", "U8", (4,), payload_offset=4),                  # touches a
        Tensor("empty", "U8", (0,), payload_offset=2),              # no bytes inside a
        Tensor("z", "U8", (9,), payload_offset=8, stored_nbytes=2, tensor_flags=1, codec=1),
        Tensor("same", "U8", (3,), payload_offset=10, stored_nbytes=3),  # bit 1, equal size
        Tensor("c0", "F32", (0,), storage_format="chunked_raw_dense"),  # needs no chunks
        Tensor("", "U8", (), payload_offset=13),                    # ends at the area's end
    ]
    segments = [Segment(1, 0, 14, first_tensor_id=7, tensor_count=0), Segment(2, 0, 14)]
    experts = [Expert(0, segment_id=0xFFFFFFFF), Expert(1, segment_id=2)]
    c = Container(tensors, segments=segments, experts=experts, payload=bytes(14))
    result = parse_bytes(c.build())
    assert [r[0] for r in result["tensor_records"]] == [t.name for t in tensors]
    assert result["payload_end"] - result["header_length"] == 14


def test_directory_keys_without_counts():
    # A format key alone opens no directory.
    c = Container(metadata={"zark.chunk_directory.format": "v1"})
    assert parse_bytes(c.build())["tensor_records"] == []


def test_same_chunk_id_under_two_tensors():
    tensors = [Tensor("a", "U8", (4,), storage_format="chunked_raw_dense", stored_nbytes=0),
               Tensor("b", "U8", (4,), storage_format="chunked_raw_dense", stored_nbytes=0)]
    chunks = [Chunk(1, 0, 0, 4, 4, 4), Chunk(0, 0, 0, 4, 0, 4)]
    result = parse_bytes(Container(tensors, chunks=chunks, payload=bytes(8)).build())
    assert [r[13] for r in result["tensor_records"]] == [[chunks[1].as_tuple()],
                                                         [chunks[0].as_tuple()]]


def test_moe_without_segments_skips_the_segment_check():
    c = Container([Tensor("e", "U8", (0,))], experts=[Expert(0, segment_id=7)])
    assert parse_bytes(c.build())["moe_experts"][0]["segment_id"] == 7


# ---- Malformed containers --------------------------------------------------

def one(tensor=None, **kw) -> Container:
    """A container around one tensor (by default the worked example's)."""
    return Container([tensor or Tensor("w", "F32", (2, 3))], payload=bytes(24), **kw)


def chunked(*chunks, logical=(8,), shuffle=None, **kw) -> Container:
    t = Tensor("c", "U8", logical, storage_format="chunked_raw_dense", stored_nbytes=0,
               tensor_flags=2 if shuffle else None, shuffle=shuffle)
    return Container([t, Tensor("r", "U8", (4,), payload_offset=100)], chunks=list(chunks),
                     payload=bytes(104), **kw)


def segmented(*segments, **kw) -> Container:
    return Container([Tensor("a", "U8", (4,))], segments=list(segments), payload=bytes(8), **kw)


def experts(*records, segments=(), metadata=None) -> Container:
    return Container([Tensor("a", "U8", (0,)), Tensor("b", "U8", (0,))], metadata or {},
                     segments=list(segments), experts=list(records))


def header(magic=b"ZARK", version=1, tensors=0, metadata=0) -> bytes:
    return magic + u32(version) + u64(tensors) + u64(metadata)


def raw_metadata(body: bytes, count: int = 1) -> bytes:
    return header(metadata=count) + body + bytes(64)


def crc_field(byte: int, value: int = 1) -> bytes:
    field = bytearray(32)
    field[byte] = value
    return bytes(field)


MALFORMED = {
    # header
    "magic": (header(b"ZARQ") + bytes(8), ": invalid ZARK magic"),
    "version": (header(version=2) + bytes(8),
                ": unsupported ZARK format version; regenerate the artifact"),
    "short-header": (header()[:20], ": unexpected EOF while parsing ZARK metadata"),
    "size-3": (b"ZAR", ": unexpected EOF while parsing ZARK metadata"),
    # metadata
    "metadata-count-too-large": (header(metadata=2) + u64(1) + b"k" + u32(U8) + b"\x01",
                                 ": unexpected EOF while parsing ZARK metadata"),
    "duplicate-key-before-its-value": (
        raw_metadata(u64(1) + b"k" + u32(U8) + b"\x01" + u64(1) + b"k" + u32(99), 2),
        ": duplicate metadata key: k"),
    "unknown-value-type": (raw_metadata(u64(1) + b"k" + u32(13)),
                           ": unknown ZARK metadata value type"),
    "unknown-array-element-type": (raw_metadata(u64(1) + b"k" + u32(ARRAY) + u32(13) + u64(1)),
                                   ": unknown ZARK metadata value type"),
    "string-past-end": (header(metadata=1) + u64(1) + b"k" + u32(STRING) + u64(2**63) + b"ab",
                        ": unexpected EOF while parsing ZARK metadata"),
    "key-past-end": (header(metadata=1) + u64(2**64 - 1) + b"k",
                     ": unexpected EOF while parsing ZARK metadata"),
    "huge-array-count": (raw_metadata(u64(1) + b"k" + u32(ARRAY) + u32(U8) + u64(2**62)),
                         ": unexpected EOF while parsing ZARK metadata"),
    "huge-string-array": (raw_metadata(u64(1) + b"k" + u32(ARRAY) + u32(STRING) + u64(2**40)),
                          ": unexpected EOF while parsing ZARK metadata"),
    # directory counts
    "chunk-count-without-format": (Container(metadata={"zark.chunk_directory.count": 0}),
                                   ": chunk directory requires zark.chunk_directory.format=v1"),
    "chunk-format-v2": (Container(metadata={"zark.chunk_directory.count": 0,
                                            "zark.chunk_directory.format": "v2"}),
                        ": chunk directory requires zark.chunk_directory.format=v1"),
    "segment-count-without-format": (Container(metadata={"zark.segment_directory.count": 0}),
                                     ": segment directory requires "
                                     "zark.segment_directory.format=v1"),
    "moe-count-without-format": (Container(metadata={"zark.moe.expert_table.count": 1}),
                                 ": MoE expert table requires zark.moe.expert_table.format=v1"),
    "tensor-count-too-large": (Container(tensor_count=2**63),
                               ": unexpected EOF while parsing ZARK metadata"),
    "chunk-count-too-large": (Container(metadata={"zark.chunk_directory.count": 2**60,
                                                  "zark.chunk_directory.format": "v1"}),
                              ": unexpected EOF while parsing ZARK metadata"),
    # tensor directory
    "duplicate-name": (Container([Tensor("w", "U8", (0,)), Tensor("w", "U8", (0,))]),
                       ": duplicate tensor name: w"),
    "duplicate-empty-name": (Container([Tensor("", "U8", (0,)), Tensor("", "U8", (0,))]),
                             ": duplicate tensor name: "),
    "directory-flags": (one(Tensor("w", dir_flags=64)), ": tensor w has unknown directory flags"),
    "huge-rank": (header(tensors=1) + compact("w") + u32(0) + u32(2**32 - 1) + u64(1),
                  ": unexpected EOF while parsing ZARK metadata"),
    "checksum-less-nonzero": (one(Tensor("w", "F32", (2, 3), checksum_type=0,
                                         checksum=crc_field(31))),
                              ": checksum-less tensor w must use a zero checksum field"),
    "crc32-byte-7": (one(Tensor("w", "F32", (2, 3), checksum_type=1, checksum=crc_field(7))),
                     ": CRC32 tensor w checksum must use only the first 4 bytes"),
    "crc32-byte-4": (one(Tensor("w", "F32", (2, 3), checksum_type=1, checksum=crc_field(4))),
                     ": CRC32 tensor w checksum must use only the first 4 bytes"),
    "checksum-kind-3": (one(Tensor("w", "F32", (2, 3), checksum_type=3)),
                        ": tensor w uses unknown checksum type"),
    "tensor-flags-4": (one(Tensor("w", "F32", (2, 3), tensor_flags=4)),
                       ": tensor w has unknown tensor flags"),
    "codec-2": (one(Tensor("w", "F32", (2, 3), tensor_flags=1, codec=2)),
                ": tensor w has unknown compression codec"),
    "empty-storage-format": (one(Tensor("w", "F32", (2, 3), storage_format="")),
                             ": tensor w has empty dtype or storage format"),
    "uncompressed-with-codec": (one(Tensor("w", "F32", (2, 3), codec=1)),
                                ": uncompressed tensor w has non-NONE codec"),
    "raw-dense-size": (one(Tensor("w", "F32", (2, 3), stored_nbytes=23)),
                       ": raw_dense tensor w stored_nbytes != logical_nbytes"),
    "shuffled-raw-dense-size": (one(Tensor("w", "F32", (2, 3), stored_nbytes=20, tensor_flags=2,
                                           shuffle=4)),
                                ": raw_dense tensor w stored_nbytes != logical_nbytes"),
    "compressed-none": (one(Tensor("w", "F32", (2, 3), tensor_flags=1)),
                        ": compressed tensor w has NONE codec"),
    "shuffle-zero": (one(Tensor("w", "F32", (2, 3), tensor_flags=2)),
                     ": byte-shuffled tensor w has zero shuffle size"),
    "shuffle-incompatible": (one(Tensor("w", "F32", (2, 3), tensor_flags=2, shuffle=5)),
                             ": byte-shuffled tensor w has incompatible logical size"),
    "payload-range-overflow": (one(Tensor("w", "F32", (2, 3), payload_offset=2**64 - 8)),
                               ": tensor w payload range overflows"),
    "overlap": (Container([Tensor("a", "U8", (4,)), Tensor("b", "U8", (4,), payload_offset=3)],
                          payload=bytes(8)), ": tensor payload ranges overlap"),
    "exceeds-file": (one(Tensor("w", "F32", (2, 3), payload_offset=1)),
                     ": tensor payload range exceeds file size"),
    # chunk directory
    "chunk-tensor-id": (chunked(Chunk(2, 0, 0, 8, 0, 8)),
                        ": chunk record references invalid tensor_id"),
    "chunk-duplicate": (chunked(Chunk(0, 1, 0, 4, 0, 4), Chunk(0, 1, 4, 4, 4, 4)),
                        ": duplicate chunk record"),
    "chunk-reserved": (chunked(Chunk(0, 0, 0, 8, 0, 8, reserved=1)),
                       ": chunk record has non-zero reserved field"),
    "chunk-flags": (chunked(Chunk(0, 0, 0, 8, 0, 8, flags=4)), ": chunk record has unknown flags"),
    "chunk-codec": (chunked(Chunk(0, 0, 0, 8, 0, 8, flags=1, codec=2)),
                    ": chunk record has unknown codec"),
    "chunk-compressed-none": (chunked(Chunk(0, 0, 0, 8, 0, 8, flags=1)),
                              ": compressed chunk has NONE codec"),
    "chunk-uncompressed-codec": (chunked(Chunk(0, 0, 0, 8, 0, 8, codec=1)),
                                 ": uncompressed chunk has non-NONE codec"),
    "chunk-zero-logical": (chunked(Chunk(0, 0, 0, 0, 0, 8)), ": chunk record has zero size"),
    "chunk-zero-stored": (chunked(Chunk(0, 0, 0, 8, 0, 0)), ": chunk record has zero size"),
    "chunk-non-chunked": (chunked(Chunk(1, 0, 0, 4, 0, 4)),
                          ": chunk record attached to non-chunked tensor"),
    "chunk-custom-format": (Container([Tensor("x", "U8", (4,), storage_format="other")],
                                      chunks=[Chunk(0, 0, 0, 4, 0, 4)], payload=bytes(4)),
                            ": chunk record attached to non-chunked tensor"),
    "chunk-past-tensor": (chunked(Chunk(0, 0, 4, 8, 0, 8)),
                          ": chunk logical range exceeds tensor logical size"),
    "chunk-offset-past-tensor": (chunked(Chunk(0, 0, 9, 1, 0, 1)),
                                 ": chunk logical range exceeds tensor logical size"),
    "chunk-shuffle": (chunked(Chunk(0, 0, 0, 8, 0, 8, flags=2)),
                      ": byte-shuffled chunk has incompatible shuffle size"),
    "chunk-shuffle-size": (chunked(Chunk(0, 0, 0, 6, 0, 6, flags=2), Chunk(0, 1, 6, 2, 6, 2),
                                   shuffle=4),
                           ": byte-shuffled chunk has incompatible shuffle size"),
    "chunk-payload-overflow": (chunked(Chunk(0, 0, 0, 8, 2**64 - 4, 8)),
                               ": chunk payload range overflows"),
    "chunk-checksum": (chunked(Chunk(0, 0, 0, 8, 0, 8, checksum=crc_field(0))),
                       ": checksum-less chunk record must use a zero checksum field"),
    "chunk-checksum-kind": (chunked(Chunk(0, 0, 0, 8, 0, 8, checksum_type=7)),
                            ": chunk record uses unknown checksum type"),
    "chunked-without-chunks": (chunked(), ": chunked_raw_dense tensor has no chunks"),
    "chunk-gap": (chunked(Chunk(0, 0, 0, 4, 0, 4), Chunk(0, 1, 5, 3, 4, 3)),
                  ": tensor c has non-contiguous chunk logical ranges"),
    "chunk-not-at-zero": (chunked(Chunk(0, 0, 1, 7, 0, 7)),
                          ": tensor c has non-contiguous chunk logical ranges"),
    "chunk-short": (chunked(Chunk(0, 0, 0, 4, 0, 4)),
                    ": tensor c chunks do not cover logical tensor bytes"),
    "chunk-overlaps-tensor": (chunked(Chunk(0, 0, 0, 8, 96, 8)), ": tensor payload ranges overlap"),
    "chunk-at-tensor-start": (chunked(Chunk(0, 0, 0, 8, 100, 8)),
                              ": tensor payload ranges overlap"),
    "chunk-past-area": (chunked(Chunk(0, 0, 0, 8, 104, 1)),
                        ": tensor payload range exceeds file size"),
    # segments
    "segment-duplicate": (segmented(Segment(1), Segment(1)), ": duplicate segment_id"),
    "segment-reserved": (segmented(Segment(1, reserved=1)),
                         ": segment record has non-zero reserved field"),
    "segment-layers": (segmented(Segment(1, layer_start=2, layer_end=1)),
                       ": segment layer range is reversed"),
    "segment-experts": (segmented(Segment(1, expert_start=2, expert_end=1)),
                        ": segment expert range is reversed"),
    "segment-tensors": (segmented(Segment(1, first_tensor_id=1, tensor_count=1)),
                        ": segment tensor range exceeds tensor directory"),
    "segment-first-tensor": (segmented(Segment(1, first_tensor_id=2)),
                             ": segment tensor range exceeds tensor directory"),
    "segment-overflow": (segmented(Segment(1, payload_offset=2**64 - 1, payload_size=2)),
                         ": segment payload range overflows"),
    "segment-past-file": (segmented(Segment(1, payload_offset=4, payload_size=5)),
                          ": segment payload range exceeds file size"),
    # MoE
    "moe-reserved": (experts(Expert(0, reserved=1)),
                     ": MoE expert record has non-zero reserved field"),
    "moe-tensor-id": (experts(Expert(2)), ": MoE expert record references invalid tensor_id"),
    "moe-duplicate": (experts(Expert(1), Expert(1)), ": duplicate MoE expert tensor_id"),
    "moe-n-experts": (experts(Expert(0, expert_id=3), metadata={"zark.moe.n_experts": 3}),
                      ": MoE expert_id exceeds zark.moe.n_experts"),
    "moe-unknown-segment": (experts(Expert(0, segment_id=7), segments=[Segment(1), Segment(2)]),
                            ": MoE expert record references unknown segment_id"),
    # payload area
    "alignment-zero": (Container(metadata={"general.alignment": 0}, alignment=1),
                       ": general.alignment must be non-zero"),
    "metadata-beyond-size": (header() + bytes(7), ": metadata extends beyond file size"),
}


@pytest.mark.parametrize("case", MALFORMED)
def test_malformed_containers(parse, case):
    source, message = MALFORMED[case]
    data = source.build() if isinstance(source, Container) else source
    with pytest.raises(RuntimeError) as info:
        parse(data)
    assert str(info.value) == PATH + message


NO_PATH = {
    "unknown-dtype": (one(Tensor("w", "f32", (2, 3))), "ZARK tensor uses unknown dtype: f32"),
    "fp32": (one(Tensor("w", "FP32", (2, 3))), "ZARK tensor uses unknown dtype: FP32"),
    "empty-dtype": (one(Tensor("w", "", (2, 3))), "ZARK tensor uses unknown dtype: "),
    "count-overflow": (one(Tensor("w", "nope", (2**32, 2**32))),
                       "ZARK tensor element count overflows"),
    "byte-overflow": (one(Tensor("w", "F32", (2**62, 1))), "ZARK tensor byte size overflows"),
    "f4-overflow": (one(Tensor("w", "F4", (2**64 - 1,))), "ZARK F4 tensor size overflows"),
}


@pytest.mark.parametrize("case", NO_PATH)
def test_size_errors_carry_no_path(case):
    source, message = NO_PATH[case]
    with pytest.raises(RuntimeError) as info:
        parse_bytes(source.build())
    assert str(info.value) == message


@pytest.mark.parametrize("metadata", [
    {"zark.chunk_directory.count": "1", "zark.chunk_directory.format": "v1"},
    {"zark.chunk_directory.count": Typed(F64, 1.0), "zark.chunk_directory.format": "v1"},
    {"zark.chunk_directory.count": Typed(I32, -1), "zark.chunk_directory.format": "v1"},
    {"zark.chunk_directory.count": 0, "zark.chunk_directory.format": 1},
    {"zark.moe.n_experts": Typed(I8, -1)},
    {"general.alignment": [32]},
], ids=["count-str", "count-float", "count-negative", "format-int", "n-experts-negative",
        "alignment-array"])
def test_format_keys_of_the_wrong_kind(metadata):
    with pytest.raises(RuntimeError, match="cast"):
        parse_bytes(Container(metadata=metadata).build())


@pytest.mark.parametrize("container", [
    Container(metadata=[(b"\xff", 1)]),
    Container(metadata={"k": Typed(STRING, b"\xc3")}),
    Container([Tensor(b"w\xff", "U8", (0,))]),
    Container([Tensor("w", "U8", (0,), storage_format=b"\xe2\x82")]),
], ids=["key", "string", "tensor-name", "storage-format"])
def test_invalid_utf8_raises_the_decoding_error(container):
    with pytest.raises(UnicodeDecodeError):
        parse_bytes(container.build())


# ---- Descriptor mode --------------------------------------------------------

def test_size_beyond_the_real_file_fails_to_read(tmp_path):
    data = worked_example()
    p = tmp_path / "c.zark"
    p.write_bytes(data[:50])  # cut inside the tensor directory
    with pytest.raises(RuntimeError) as info:
        parse_file(p, size=len(data))
    assert str(info.value) == f"{p}: failed to read ZARK metadata"


def test_small_size_fails_before_reading():
    # A closed descriptor would fail any pread; the bound check comes first.
    fd = os.open(os.devnull, os.O_RDONLY)
    os.close(fd)
    with pytest.raises(RuntimeError, match=r"^x: unexpected EOF while parsing ZARK metadata$"):
        zc.parse_metadata_fd(fd, "x", 3)


def test_claimed_size_beyond_the_file_fails_to_read(tmp_path):
    # The trailer probe is the first read past the real end.
    p = tmp_path / "c.zark"
    p.write_bytes(header(metadata=1) + u64(1) + b"k" + u32(STRING) + u64(2**40) + b"abc")
    with pytest.raises(RuntimeError) as info:
        parse_file(p, size=2**62)
    assert str(info.value) == f"{p}: failed to read ZARK metadata"


def test_file_ending_inside_a_string_fails_to_read(tmp_path):
    # Below 68 bytes there is no probe: the string read itself meets the end.
    p = tmp_path / "c.zark"
    p.write_bytes(header(metadata=1) + u64(1) + b"k" + u32(STRING) + u64(20) + b"abc")
    with pytest.raises(RuntimeError) as info:
        parse_file(p, size=67)
    assert str(info.value) == f"{p}: failed to read ZARK metadata"


# ---- Deep nesting ------------------------------------------------------------

def test_deeply_nested_arrays_parse_without_recursion():
    depth = 300_000
    value = u32(ARRAY) + (u32(ARRAY) + u64(1)) * (depth - 1) + u32(U8) + u64(1) + b"\x07"
    data = raw_metadata(u64(1) + b"k" + value)
    result = parse_bytes(data)["metadata"]["k"]
    levels = 0
    while isinstance(result, list):
        (result,) = result
        levels += 1
    assert (levels, result) == (depth, 7)


def test_deeply_nested_arrays_truncated():
    value = u32(ARRAY) + (u32(ARRAY) + u64(1)) * 200_000
    with pytest.raises(RuntimeError, match="unexpected EOF while parsing ZARK metadata"):
        parse_bytes(header(metadata=1) + u64(1) + b"k" + value)


def test_many_tensors_keep_their_order():
    tensors = [Tensor(f"t{i:05d}"[::-1], "U8", (1,), payload_offset=i) for i in range(3000)]
    result = parse_bytes(Container(tensors, payload=bytes(3000)).build())
    assert [r[0] for r in result["tensor_records"]] == [t.name for t in tensors]
    assert [r[1] for r in result["tensor_records"]] == list(range(3000))


def test_tuple_fields_are_independent_objects():
    # Mutating one tensor's chunk or shape list must not touch another's.
    c = Container([Tensor("a", "U8", (0,)), Tensor("b", "U8", (0,))])
    a, b = parse_bytes(c.build())["tensor_records"]
    a[13].append(1)
    a[3].append(1)
    assert b[13] == [] and b[3] == [0]


def test_chunk_tuples_sorted_by_offset_then_id():
    t = Tensor("c", "U8", (8,), storage_format="chunked_raw_dense", stored_nbytes=0)
    chunks = [Chunk(0, 9, 4, 4, 4, 4), Chunk(0, 2, 0, 4, 0, 4)]
    result = parse_bytes(Container([t], chunks=chunks, payload=bytes(8)).build())
    assert [c[1] for c in result["tensor_records"][0][13]] == [2, 9]


def test_stored_bytes_struct_layout():
    # The builder's own records have the documented sizes.
    assert len(Chunk(0, 0, 0, 1, 0, 1).encode()) == 88
    assert len(Segment(0).encode()) == 72
    assert len(Expert(0).encode()) == 32
    assert struct.calcsize("<8IQQ6I") == 72


# ---- Shuffle fields of other producers ----------------------------------------
# The layout asks only that a shuffle size be non-zero and divide the bytes
# shuffled (the refusals above); every other combination is a file some
# producer may write, and parses with its fields as stored.

def shuffled_chunks(*chunks, tensor_flags=None, shuffle=4) -> Container:
    """A chunked F32 tensor of 16 bytes whose chunks start at payload offset 0."""
    t = Tensor("c", "F32", (4,), storage_format="chunked_raw_dense", stored_nbytes=0,
               tensor_flags=tensor_flags, shuffle=shuffle)
    return Container([t], chunks=list(chunks), payload=bytes(32))


ZSTD_SHUFFLED = dict(codec=1, flags=3)
OTHER_PRODUCERS = {
    "shuffled-raw-tensor": one(Tensor("w", "F32", (2, 3), tensor_flags=2, shuffle=4)),
    "shuffle-size-of-another-dtype": one(
        Tensor("w", "F32", (2, 3), stored_nbytes=10, tensor_flags=3, codec=1, shuffle=2)),
    "shuffled-byte-dtype": one(
        Tensor("w", "U8", (8,), stored_nbytes=6, tensor_flags=3, codec=1, shuffle=2)),
    "shuffle-size-not-dividing-the-element": one(
        Tensor("w", "F32", (2, 3), tensor_flags=2, shuffle=3)),
    "shuffle-size-on-compressed-unshuffled": one(
        Tensor("w", "F32", (2, 3), stored_nbytes=10, tensor_flags=1, codec=1, shuffle=4)),
    "shuffle-size-on-raw": one(Tensor("w", "F32", (2, 3), shuffle=4)),
    "chunked-tensor-flags": shuffled_chunks(Chunk(0, 0, 0, 16, 0, 9, **ZSTD_SHUFFLED),
                                            tensor_flags=2),
    "chunk-shuffle-size-of-another-dtype": shuffled_chunks(
        Chunk(0, 0, 0, 16, 0, 9, **ZSTD_SHUFFLED), shuffle=8),
    "shuffled-raw-chunk": shuffled_chunks(Chunk(0, 0, 0, 16, 0, 16, flags=2)),
    "unshuffled-compressed-chunk": shuffled_chunks(Chunk(0, 0, 0, 8, 0, 5, **ZSTD_SHUFFLED),
                                                   Chunk(0, 1, 8, 8, 5, 5, codec=1, flags=1)),
    # What our writers produce.
    "shuffled-tensor": one(
        Tensor("w", "F32", (2, 3), stored_nbytes=10, tensor_flags=3, codec=1, shuffle=4)),
    "shuffled-chunks": shuffled_chunks(Chunk(0, 0, 0, 8, 0, 5, **ZSTD_SHUFFLED),
                                       Chunk(0, 1, 8, 8, 5, 8)),
    "unshuffled-chunks": shuffled_chunks(Chunk(0, 0, 0, 16, 0, 9, codec=1, flags=1),
                                         shuffle=None),
}


@pytest.mark.parametrize("case", OTHER_PRODUCERS)
def test_shuffle_fields_the_layout_allows_are_read_as_stored(parse, case):
    source = OTHER_PRODUCERS[case]
    (found,) = parse(source.build())["tensor_records"]
    (t,) = source.tensors
    assert found[7] == (t.tensor_flags or 0) and found[9] == (t.shuffle or 0)
    assert [c[7] for c in found[13]] == [c.flags for c in source.chunks]


# ---- Directory checksum --------------------------------------------------------

def directory_parsers(tmp_path):
    """Every parse entry point that reads a container's directories."""
    import zarkload._native as zn

    def via_fd(parse_fd, data):
        p = tmp_path / "c.zark"
        p.write_bytes(data)
        fd = os.open(p, os.O_RDONLY)
        try:
            return parse_fd(fd, PATH, len(data))
        finally:
            os.close(fd)

    def via_blocks(data):
        import ctypes
        buf = (ctypes.c_char * len(data)).from_buffer_copy(data)
        found, _, _ = zn.parse_metadata_blocks([(0, ctypes.addressof(buf), len(data))],
                                              len(data), PATH)
        return found
    return {"buffer": lambda data: parse_bytes(data, PATH),
            "cpp-fd": lambda data: via_fd(zc.parse_metadata_fd, data),
            "native-fd": lambda data: via_fd(zn.parse_container_fd, data)[0],
            "blocks": via_blocks}


@pytest.fixture(params=["buffer", "cpp-fd", "native-fd", "blocks"])
def any_parse(request, tmp_path):
    return directory_parsers(tmp_path)[request.param]


def test_sealed_container_parses_everywhere(any_parse):
    c, _ = full_container()
    sealed = c.sealed()
    found = any_parse(sealed.build())
    assert found["metadata"]["zark.directory_crc32"] == zlib.crc32(c.directories())


def field_offset(c: Container, tensor: int, skip: int) -> int:
    """File offset `skip` bytes into tensor entry `tensor` of `c`."""
    head = c.head()
    start = len(head) - len(c.directories())
    return start + sum(len(t.encode()) for t in c.tensors[:tensor]) + skip


def flipped(data: bytes, offset: int, mask: int = 1) -> bytes:
    return data[:offset] + bytes([data[offset] ^ mask]) + data[offset + 1:]


def entry_tail_offset(c: Container, tensor: int, back: int) -> int:
    """File offset `back` bytes before the end of tensor entry `tensor`."""
    return field_offset(c, tensor, len(c.tensors[tensor].encode()) - back)


# Faults in every directory that each pass the other checks: (offset, bit mask).
def directory_faults() -> tuple[Container, dict[str, tuple[int, int]]]:
    c = full_container()[0].sealed()
    chunks = len(c.head()) - len(c.directories()) + sum(len(t.encode()) for t in c.tensors)
    segments, experts = chunks + 2 * 88, chunks + 2 * 88 + 2 * 72
    # "packed" ends with its flags, codec, shuffle size, checksum kind and field.
    return c, {
        "shuffle-size-2-to-4": (entry_tail_offset(c, 1, 4 + 4 + 32), 6),
        "shuffled-bit-cleared": (entry_tail_offset(c, 1, 4 + 4 + 4 + 4 + 32), 2),
        "payload-offset": (entry_tail_offset(c, 0, 8), 1),
        "dimension": (field_offset(c, 0, 4 + 5 + 4 + 4), 1),
        "chunk-payload-offset": (chunks + 24, 1),
        "chunk-checksum": (chunks + 88 + 56, 1),
        "segment-priority": (segments + 8, 1),
        "moe-expert-id": (experts + 8, 2),
    }


@pytest.mark.parametrize("fault", directory_faults()[1])
def test_directory_checksum_catches_a_damaged_directory(any_parse, fault):
    c, faults = directory_faults()
    offset, mask = faults[fault]
    with pytest.raises(RuntimeError) as info:
        any_parse(flipped(c.build(), offset, mask))
    assert str(info.value) == (PATH + ": directory checksum mismatch: the tensor, chunk, "
                               "segment or MoE directory is damaged")


def test_directory_checksum_covers_nothing_but_the_directories(any_parse):
    c = full_container()[0].sealed()
    data = c.build()
    # The payload and the padding are the tensors' checksums' business.
    assert any_parse(flipped(data, len(data) - 1))["metadata"]["name"] == "model"


@pytest.mark.parametrize("value", [Typed(STRING, "1234"), Typed(U64, 2**32), Typed(BOOL, 1),
                                   Typed(F64, 1.0)])
def test_a_directory_checksum_that_is_no_crc_is_refused(any_parse, value):
    c = full_container()[0]
    bad = Container(c.tensors, list(c.metadata) + [("zark.directory_crc32", value)], c.chunks,
                    c.segments, c.experts, payload=c.payload, alignment=c.alignment)
    with pytest.raises(RuntimeError) as info:
        any_parse(bad.build())
    assert str(info.value) == PATH + ": zark.directory_crc32 is not a CRC-32 value"


# ---- Header checksum -----------------------------------------------------------
# Our writers also store "zark.header_crc32", the last metadata entry: a CRC-32
# of everything from the magic to the end of the directories with its own
# value taken as zero, so that the metadata that places the payloads (the
# alignment first of all) is covered too.

HEADER_MISMATCH = ": header checksum mismatch: the header, the metadata or a directory is damaged"


def test_header_sealed_container_parses_everywhere(any_parse):
    c, _ = full_container()
    sealed = c.header_sealed()
    found = any_parse(sealed.build())
    assert found["metadata"]["zark.header_crc32"] == sealed.metadata[-1][1].value
    assert found["metadata"]["zark.directory_crc32"] == zlib.crc32(c.directories())
    assert list(found["metadata"])[-2:] == ["zark.directory_crc32", "zark.header_crc32"]


def value_offset(data: bytes, key: bytes) -> int:
    """File offset of the value of the metadata entry `key` (after its type code)."""
    return data.index(key) + len(key) + 4


# Single-bit faults before the directories that every other check passes.
HEADER_FAULTS = {
    "alignment-64-to-96": (lambda d: value_offset(d, b"general.alignment"), 32),
    "alignment-key": (lambda d: d.index(b"general.alignment"), 1),
    "application-value": (lambda d: value_offset(d, b"name") + 8, 4),
    "n-experts-3-to-7": (lambda d: value_offset(d, b"zark.moe.n_experts"), 4),
    "application-key": (lambda d: d.index(b"name"), 1),
}


@pytest.mark.parametrize("fault", HEADER_FAULTS)
def test_header_checksum_catches_damaged_metadata(any_parse, fault):
    data = full_container()[0].header_sealed().build()
    where, mask = HEADER_FAULTS[fault]
    with pytest.raises(RuntimeError) as info:
        any_parse(flipped(data, where(data), mask))
    assert str(info.value) == PATH + HEADER_MISMATCH


def test_a_damaged_directory_under_both_checksums_names_the_directory(any_parse):
    c = full_container()[0].header_sealed()
    with pytest.raises(RuntimeError) as info:
        any_parse(flipped(c.build(), field_offset(c, 0, 4 + 5 + 4 + 4)))
    assert str(info.value) == (PATH + ": directory checksum mismatch: the tensor, chunk, "
                               "segment or MoE directory is damaged")


def test_header_checksum_covers_neither_padding_nor_payload(any_parse):
    c = full_container()[0].header_sealed()
    data = c.build()
    end = len(c.head())
    assert end < c.header_length()
    for at in (end, len(data) - 1):
        assert any_parse(flipped(data, at))["metadata"]["name"] == "model"


def test_an_overlay_on_a_header_sealed_container(any_parse):
    base = full_container()[0].header_sealed().build()
    found = any_parse(with_overlay(base, overlay_body({"name": "renamed"})))
    assert found["metadata"]["name"] == "renamed"
    assert list(found["metadata"])[-1] == "zark.header_crc32"


@pytest.mark.parametrize("entries,message", [
    ([("zark.header_crc32", Typed(U64, 5))], ": zark.header_crc32 is not a CRC-32 value"),
    ([("zark.header_crc32", Typed(STRING, "5"))], ": zark.header_crc32 is not a CRC-32 value"),
    ([("zark.header_crc32", Typed(U32, 5)), ("after", 1)],
     ": zark.header_crc32 is not the last metadata entry"),
], ids=["u64", "string", "not-last"])
def test_a_header_checksum_out_of_its_form_is_refused(any_parse, entries, message):
    c = full_container()[0]
    bad = Container(c.tensors, list(c.metadata) + entries, c.chunks, c.segments, c.experts,
                    payload=c.payload, alignment=c.alignment)
    with pytest.raises(RuntimeError) as info:
        any_parse(bad.build())
    assert str(info.value) == PATH + message


@pytest.mark.parametrize("seal", [lambda c: c, lambda c: c.sealed()],
                         ids=["no-checksum", "directory-checksum-only"])
def test_containers_without_a_header_checksum_parse_as_before(any_parse, seal):
    c = seal(full_container()[0])
    data = c.build()
    at = value_offset(data, b"general.alignment")
    # Nothing but the layout's rules guards their metadata.
    assert any_parse(flipped(data, at, 32))["metadata"]["general.alignment"] == 96
