"""Parsing a container from loaded blocks of it (zarkload._native), as loads
from object storage do: the parse names the bytes it still needs, and once
it has them gives exactly what a parse of the whole buffer gives, result or
error."""

from __future__ import annotations

import ctypes

import pytest

import zarkload._native as zn
from test_format_overlay import PROBE_CASES
from zark_builder import (Chunk, Container, Expert, Segment, Tensor, overlay_body, parse_bytes,
                          with_overlay, worked_example)

PATH = "s3://bucket/model.zark"


class Blocks:
    """Loaded stretches of `data`, each a private copy at a stable address."""

    def __init__(self, data: bytes):
        self.data = data
        self.kept: list = []
        self.blocks: list[tuple[int, int, int]] = []

    def load(self, offset: int, length: int) -> None:
        piece = self.data[offset:offset + length]
        buffer = ctypes.create_string_buffer(piece, max(len(piece), 1))
        self.kept.append(buffer)
        self.blocks.append((offset, ctypes.addressof(buffer), len(piece)))


def parse_by_blocks(data: bytes, head: int, tail: int, max_rounds: int = 10_000):
    """Starts from the first `head` and last `tail` bytes and loads exactly
    what each round asks for. Returns (result, rounds)."""
    blocks = Blocks(data)
    blocks.load(0, head)
    if tail:
        blocks.load(max(0, len(data) - tail), tail)
    for rounds in range(max_rounds):
        result, offset, length = zn.parse_metadata_blocks(blocks.blocks, len(data), PATH)
        if result is not None:
            return result, rounds
        assert length > 0 and offset + length <= len(data), (offset, length)
        blocks.load(offset, length)
    raise AssertionError("the parse kept asking for bytes")


def rich_container() -> bytes:
    chunks = [Chunk(2, 1, 16, 16, 40, 16), Chunk(2, 0, 0, 16, 60, 16)]
    tensors = [Tensor("embed", "BF16", (4, 2), payload_offset=0),
               Tensor("packed", "F16", (8,), payload_offset=16, stored_nbytes=12,
                      tensor_flags=3, codec=1, shuffle=2, checksum_type=2,
                      checksum=b"\xaa" * 32),
               Tensor("chunked", "F32", (8,), storage_format="chunked_raw_dense",
                      stored_nbytes=0)]
    segments = [Segment(5, payload_offset=0, payload_size=76, first_tensor_id=0, tensor_count=3)]
    experts = [Expert(1, expert_id=2, segment_id=5)]
    meta = [("name", "model"), ("list", [1, 2, 3]), ("zark.moe.n_experts", 3)]
    return Container(tensors, meta, chunks, segments, experts, payload=bytes(80)).build()


BASE = rich_container()
CONTAINERS = {
    "worked-example": worked_example(),
    "rich": BASE,
    "overlay": with_overlay(BASE, overlay_body({"name": "over", "new": 25})),
    "stacked-overlays": with_overlay(with_overlay(BASE, overlay_body({"a": 1})),
                                     overlay_body({"b": "x" * 300}), generation=2,
                                     base_size=len(BASE)),
    "big-metadata": Container([Tensor("w", "U8", (3,))],
                              {f"k{i}": "v" * 50 for i in range(300)}, payload=b"abc").build(),
}


@pytest.mark.parametrize("head,tail", [(1, 0), (24, 68), (100, 1), (1 << 20, 1 << 16)])
@pytest.mark.parametrize("name", CONTAINERS)
def test_results_equal_the_whole_buffer_parse(name, head, tail):
    data = CONTAINERS[name]
    result, rounds = parse_by_blocks(data, head, tail)
    assert result == parse_bytes(data, PATH)
    if head >= len(data):
        assert rounds == 0


def test_missing_bytes_are_named_exactly():
    data = worked_example()
    blocks = Blocks(data)
    blocks.load(0, 24)  # the header only: metadata count 0, then the first entry's name
    result, offset, length = zn.parse_metadata_blocks(blocks.blocks, len(data), PATH)
    assert result is None and (offset, length) == (len(data) - 68, 4)  # the trailer probe first
    blocks.load(len(data) - 68, 68)
    result, offset, length = zn.parse_metadata_blocks(blocks.blocks, len(data), PATH)
    assert result is None and (offset, length) == (24, 4)  # then the name's length


FAULTS = {name: data for name, (data, _) in PROBE_CASES.items()}
FAULTS.update({
    "bad-magic": b"ZARQ" + worked_example()[4:],
    "truncated-directory": worked_example()[:50],
    "payload-past-end": worked_example()[:119],
    "crafted-name-length": worked_example()[:24] + b"\xff\xff\xff\x7f" + bytes(200),
})


@pytest.mark.parametrize("name", FAULTS)
def test_errors_equal_the_whole_buffer_parse(name):
    data = FAULTS[name]
    with pytest.raises(RuntimeError) as whole:
        parse_bytes(data, PATH)
    with pytest.raises(RuntimeError) as by_blocks:
        parse_by_blocks(data, 16, 68)
    assert str(by_blocks.value) == str(whole.value)


def test_reads_past_the_size_are_errors_not_requests():
    # A size beyond the loaded bytes is the caller's claim: reads within it
    # become requests, reads past it the parser's own end-of-data error.
    data = worked_example()
    blocks = Blocks(data)
    blocks.load(0, len(data))
    with pytest.raises(RuntimeError, match="metadata extends beyond file size"):
        zn.parse_metadata_blocks(blocks.blocks, 90, PATH)
    result, offset, length = zn.parse_metadata_blocks(blocks.blocks, len(data) + 1000, PATH)
    assert result is None and offset >= len(data)


def test_blocks_are_checked_by_type():
    with pytest.raises(TypeError):
        zn.parse_metadata_blocks([(0, 0)], 10, PATH)
