"""parse_kv_fd over files built by an independent struct writer."""

from __future__ import annotations

import os
import struct

import pytest

import zarkload.cpp as zc
from kv_builder import Entry, data_start, header, kv_file, meta, meta_str, meta_u64

U64_MAX = 2**64 - 1


@pytest.fixture
def parse(tmp_path):
    """Writes `data` to a file and parses it; file_size defaults to its length."""
    path = str(tmp_path / "cache.zkv")

    def run(data: bytes, file_size: int | None = None):
        with open(path, "wb") as f:
            f.write(data)
        fd = os.open(path, os.O_RDONLY)
        try:
            return zc.parse_kv_fd(fd, path, len(data) if file_size is None else file_size)
        finally:
            os.close(fd)

    run.path = path
    return run


def fails(parse, data: bytes, text: str, file_size: int | None = None, exc=RuntimeError):
    with pytest.raises(exc) as info:
        parse(data, file_size)
    assert str(info.value) == parse.path + text
    return info


# ---- The empty file and the data start ---------------------------------------

def test_bare_header_lacks_its_padding(parse):
    fails(parse, header(0, 0), ": ZARKKV directory extends beyond file size")


def test_empty_file_of_32_bytes(parse):
    assert parse(header(0, 0) + bytes(8)) == {
        "version": 1, "metadata": {}, "entries": [], "payload_offset": 32}


def test_alignment_one_puts_data_right_after_the_directory(parse):
    md = [meta_u64("general.alignment", 1)]
    entries = [Entry(name=b"abc", shape=[3])]
    data = kv_file(entries, md, alignment=1)
    result = parse(data)
    assert result["payload_offset"] == len(data) == data_start(entries, md, 1)
    assert result["metadata"] == {"general.alignment": 1}


@pytest.mark.parametrize("alignment", [8, 32, 4096])
def test_data_start_follows_general_alignment(parse, alignment):
    md = [meta_u64("general.alignment", alignment)]
    entries = [Entry(stored_nbytes=4, logical_nbytes=4)]
    result = parse(kv_file(entries, md, payload=b"abcd", alignment=alignment))
    assert result["payload_offset"] % alignment == 0
    assert result["payload_offset"] == data_start(entries, md, alignment)


def test_zero_alignment_fails_even_without_entries(parse):
    fails(parse, kv_file([], [meta_u64("general.alignment", 0)]),
          ": general.alignment must be non-zero")


def test_alignment_of_a_foreign_type_fails_with_the_cast_error(parse):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        parse(kv_file([], [meta_str("general.alignment", "32")]))


# ---- Parsed entries --------------------------------------------------------------

def test_entry_dict_keys_values_and_order(parse):
    checksum = bytes(range(32))
    e = Entry(name="schlüssel".encode(), layer_id=7, kv_role=1, sequence_id=2**40,
              token_start=128, token_count=16, shape=[2, 16, 4], dtype=b"F16",
              payload_offset=3, logical_nbytes=256, stored_nbytes=100, flags=3, codec=1,
              shuffle_elem_size=2, checksum_type=2, checksum=checksum)
    empty = Entry(name=b"s", dtype=b"F32", checksum_type=1, checksum=b"\x01\x02\x03\x04" + bytes(28))
    result = parse(kv_file([e, empty], payload=bytes(103)))
    assert list(result) == ["version", "metadata", "entries", "payload_offset"]
    first, second = result["entries"]
    assert list(first.items()) == [
        ("entry_id", 0), ("name", "schlüssel"), ("layer_id", 7), ("kv_role", 1),
        ("sequence_id", 2**40), ("token_start", 128), ("token_count", 16),
        ("shape", [2, 16, 4]), ("dtype", "F16"), ("payload_offset", 3),
        ("logical_nbytes", 256), ("stored_nbytes", 100), ("flags", 3), ("codec", 1),
        ("shuffle_elem_size", 2), ("checksum_type", 2), ("checksum", checksum),
    ]
    assert second["entry_id"] == 1 and second["shape"] == []
    assert second["checksum"] == b"\x01\x02\x03\x04" + bytes(28)


def test_metadata_is_returned_in_file_order(parse):
    md = [meta_str("model", "m"), meta("layers", 4, struct.pack("<I", 2)),
          meta_u64("general.alignment", 32)]
    result = parse(kv_file([], md))
    assert list(result["metadata"].items()) == [
        ("model", "m"), ("layers", 2), ("general.alignment", 32)]


def test_parse_leaves_the_file_position_alone(parse, tmp_path):
    data = kv_file([Entry()])
    path = tmp_path / "p.zkv"
    path.write_bytes(data)
    fd = os.open(path, os.O_RDONLY)
    try:
        os.lseek(fd, 5, os.SEEK_SET)
        zc.parse_kv_fd(fd, str(path), len(data))
        assert os.lseek(fd, 0, os.SEEK_CUR) == 5
    finally:
        os.close(fd)


# ---- Payload ranges --------------------------------------------------------------

def ranged(*ranges: tuple[int, int]) -> list[Entry]:
    return [Entry(name=b"e%d" % i, payload_offset=o, stored_nbytes=n, logical_nbytes=n)
            for i, (o, n) in enumerate(ranges)]


@pytest.mark.parametrize("ranges", [
    [(0, 100), (100, 100)],
    [(100, 100), (0, 100)],
    [(150, 50), (0, 10)],  # gaps are allowed
    [(0, 200), (U64_MAX, 0)],  # an empty entry's offset is not examined
    [(0, 0), (0, 200), (200, 0)],
])
def test_accepted_ranges(parse, ranges):
    entries = ranged(*ranges)
    result = parse(kv_file(entries, payload=bytes(200)))
    assert [e["payload_offset"] for e in result["entries"]] == [o for o, _ in ranges]


@pytest.mark.parametrize("ranges", [
    [(0, 100), (50, 100)],
    [(50, 100), (0, 100)],
    [(0, 100), (0, 100)],
    [(10, 20), (0, 200)],
])
def test_overlapping_ranges_fail_in_any_order(parse, ranges):
    fails(parse, kv_file(ranged(*ranges), payload=bytes(200)),
          ": ZARKKV entry payload ranges overlap")


def test_range_may_end_exactly_at_the_file_end(parse):
    entries = ranged((0, 10))
    data = kv_file(entries, payload=bytes(10))
    parse(data)
    fails(parse, data[:-1], ": ZARKKV entry payload range exceeds file size")
    # file_size, not the real size, is what counts.
    fails(parse, data, ": ZARKKV entry payload range exceeds file size", len(data) - 1)


def test_overlap_is_reported_before_a_later_range_past_the_end(parse):
    fails(parse, kv_file(ranged((0, 8), (4, 100)), payload=bytes(8)),
          ": ZARKKV entry payload ranges overlap")


# ---- Malformed files, each with its exact message -------------------------------

def entry_file(**fields) -> bytes:
    return kv_file([Entry(**fields)])


MALFORMED = [
    ("zark-magic", kv_file(magic=b"ZARK"), ": invalid ZARKKV magic"),
    ("zero-magic", kv_file(magic=bytes(4)), ": invalid ZARKKV magic"),
    ("version-2", kv_file(version=2), ": unsupported ZARKKV version"),
    ("version-0", kv_file(version=0), ": unsupported ZARKKV version"),
    ("short-magic", b"ZRK", ": unexpected EOF while parsing ZARKKV"),
    ("short-header", header(0, 0)[:20], ": unexpected EOF while parsing ZARKKV"),
    ("missing-entry", header(1, 0) + bytes(8), ": unexpected EOF while parsing ZARKKV"),
    ("missing-metadata", header(0, 1) + bytes(8), ": unexpected EOF while parsing ZARKKV"),
    ("duplicate-key", kv_file([], [meta_str("a", "x"), meta("a", 99, b"")]),
     ": duplicate ZARKKV metadata key: a"),
    ("unknown-value-type", kv_file([], [meta("a", 13, b"")]), ": unknown ZARKKV value type"),
    ("empty-name", entry_file(name=b""), ": ZARKKV entry has empty name or dtype"),
    ("empty-dtype", entry_file(dtype=b""), ": ZARKKV entry has empty name or dtype"),
    ("reserved", entry_file(reserved=1), ": ZARKKV entry has non-zero reserved field"),
    ("flags-4", entry_file(flags=4), ": ZARKKV entry has unknown flags"),
    ("codec-2", entry_file(flags=1, codec=2), ": ZARKKV entry has unknown codec"),
    ("codec-2-uncompressed", entry_file(codec=2), ": ZARKKV entry has unknown codec"),
    ("compressed-none", entry_file(flags=1), ": compressed ZARKKV entry has NONE codec"),
    ("uncompressed-zstd", entry_file(codec=1), ": uncompressed ZARKKV entry has non-NONE codec"),
    ("shuffle-zero", entry_file(flags=2, logical_nbytes=8),
     ": byte-shuffled ZARKKV entry has incompatible shuffle size"),
    ("shuffle-indivisible", entry_file(flags=2, shuffle_elem_size=4, logical_nbytes=10),
     ": byte-shuffled ZARKKV entry has incompatible shuffle size"),
    ("range-wraps", entry_file(payload_offset=U64_MAX - 9, stored_nbytes=10),
     ": ZARKKV entry payload range overflows"),
    ("checksum-less-nonzero", entry_file(checksum=b"\x01" + bytes(31)),
     ": checksum-less ZARKKV entry must use a zero checksum field"),
    ("crc32-stray-byte", entry_file(checksum_type=1, checksum=bytes(4) + b"\x01" + bytes(27)),
     ": CRC32 ZARKKV entry checksum must use only the first 4 bytes"),
    ("checksum-kind-3", entry_file(checksum_type=3), ": ZARKKV entry uses unknown checksum type"),
    ("no-padding", header(1, 0) + Entry().pack(), ": ZARKKV directory extends beyond file size"),
    ("range-past-end", entry_file(stored_nbytes=1, logical_nbytes=1),
     ": ZARKKV entry payload range exceeds file size"),
]


@pytest.mark.parametrize("data,text", [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_files(parse, data, text):
    fails(parse, data, text)


@pytest.mark.parametrize("fields,text", [
    # Each pair breaks two rules; the earlier check is the one reported.
    (dict(name=b"", reserved=1), ": ZARKKV entry has empty name or dtype"),
    (dict(reserved=1, flags=9), ": ZARKKV entry has non-zero reserved field"),
    (dict(flags=8, codec=7), ": ZARKKV entry has unknown flags"),
    (dict(codec=2, flags=2), ": ZARKKV entry has unknown codec"),
    (dict(flags=3, codec=0), ": compressed ZARKKV entry has NONE codec"),
    (dict(flags=2, codec=1, shuffle_elem_size=0), ": uncompressed ZARKKV entry has non-NONE codec"),
    (dict(flags=2, payload_offset=U64_MAX, stored_nbytes=1),
     ": byte-shuffled ZARKKV entry has incompatible shuffle size"),
    (dict(payload_offset=U64_MAX, stored_nbytes=1, checksum_type=9),
     ": ZARKKV entry payload range overflows"),
])
def test_checks_run_in_order(parse, fields, text):
    fails(parse, entry_file(**fields), text)


def test_shuffle_size_ignores_stored_size(parse):
    e = Entry(flags=2, shuffle_elem_size=4, logical_nbytes=12, stored_nbytes=5)
    assert parse(kv_file([e], payload=bytes(5)))["entries"][0]["logical_nbytes"] == 12


def test_first_bad_entry_ends_the_parse(parse):
    fails(parse, kv_file([Entry(), Entry(reserved=1), Entry(name=b"")]),
          ": ZARKKV entry has non-zero reserved field")


@pytest.mark.parametrize("field", ["name", "dtype"])
def test_invalid_utf8_raises_the_decoding_error_after_the_checks(parse, field):
    with pytest.raises(UnicodeDecodeError):
        parse(entry_file(**{field: b"\xff\xfe"}))
    fails(parse, entry_file(**{field: b"\xff\xfe"}, reserved=1),
          ": ZARKKV entry has non-zero reserved field")


def test_file_size_beyond_the_real_end_fails_the_read(parse):
    data = kv_file([Entry()])
    fails(parse, data[:40], ": failed to read ZARKKV", file_size=len(data))


@pytest.mark.parametrize("cut", [4, 8, 24, 30, 33, 60, 100, 150])
def test_every_truncation_is_an_end_of_data(parse, cut):
    data = kv_file([Entry(name=b"block", shape=[1, 2, 3], dtype=b"BF16")])
    assert cut < 24 + len(Entry(name=b"block", shape=[1, 2, 3], dtype=b"BF16").pack())
    fails(parse, data[:cut], ": unexpected EOF while parsing ZARKKV")


def with_u64_at(offset: int, value: int, fmt: str = "<Q") -> bytes:
    record = bytearray(Entry(name=b"n").pack())
    struct.pack_into(fmt, record, offset, value)
    return bytes(record)


# In a record named "n": the name length at 0, ndim at 41, the dtype length at 45.
HUGE_COUNTS = {
    "name-length": header(1, 0) + with_u64_at(0, 2**63),
    "ndim": header(1, 0) + with_u64_at(41, 2**32 - 1, "<I"),
    "dtype-length": header(1, 0) + with_u64_at(45, 2**62),
    "entry-count": header(U64_MAX, 0) + Entry(name=b"n").pack(),
    "metadata-count": header(0, U64_MAX) + meta_u64("a", 1),
    "string-value": header(0, 1) + meta("s", 11, struct.pack("<Q", 2**63)),
    "array-count": header(0, 1) + meta("a", 12, struct.pack("<IQ", 6, U64_MAX)),
}


@pytest.mark.parametrize("data", HUGE_COUNTS.values(), ids=HUGE_COUNTS.keys())
def test_huge_lengths_and_counts_reserve_nothing(parse, data):
    """A crafted length or count is believed only as far as the bytes go, even
    when the caller's file_size would allow it."""
    fails(parse, data, ": failed to read ZARKKV", file_size=U64_MAX)
    fails(parse, data, ": unexpected EOF while parsing ZARKKV")
