"""write_kv_file: defaults, checksums, errors, and the bytes it produces."""

from __future__ import annotations

import hashlib
import os
import struct
import zlib

import pytest

import zarkload.cpp as zc
from kv_builder import Entry, kv_file, meta_str, meta_u32


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "cache.zkv")


def parse(path: str) -> dict:
    fd = os.open(path, os.O_RDONLY)
    try:
        return zc.parse_kv_fd(fd, path, os.path.getsize(path))
    finally:
        os.close(fd)


def entry(data: bytes = b"abc", **fields) -> dict:
    return {"logical_dtype": "U8", "data": data, "shape": [len(data)], **fields}


def written(path: str, entries, metadata=None, alignment=32) -> bytes:
    zc.write_kv_file(path, entries, {} if metadata is None else metadata, alignment)
    with open(path, "rb") as f:
        return f.read()


# ---- The bytes written ------------------------------------------------------

def test_empty_file_is_header_and_padding(path):
    assert written(path, []) == b"ZRKV" + struct.pack("<IQQ", 1, 0, 0) + bytes(8)


def test_alignment_one_writes_no_padding(path):
    data = written(path, [entry(b"xyz")], {"general.alignment": 1}, alignment=1)
    assert data.endswith(b"xyz")
    assert parse(path)["payload_offset"] == len(data) - 3


def test_bytes_match_an_independent_writer(path):
    crc = zlib.crc32(b"hello").to_bytes(4, "little") + bytes(28)
    entries = [
        entry(b"hello", name="L0.K.s1", layer_id=3, kv_role=1, sequence_id=9, token_start=64,
              token_count=5, logical_dtype="F16", shape=[1, 5], logical_nbytes=10, flags=1,
              codec=1, checksum_type=1),
        entry(b"", name=b"empty", shape=[], checksum_type=0),
        entry(b"0123456789ab", shuffle_elem_size=4, flags=2, checksum=bytes(range(32))),
    ]
    expected = kv_file([
        Entry(name=b"L0.K.s1", layer_id=3, kv_role=1, sequence_id=9, token_start=64, token_count=5,
              shape=[1, 5], dtype=b"F16", payload_offset=0, logical_nbytes=10, stored_nbytes=5,
              flags=1, codec=1, checksum_type=1, checksum=crc),
        Entry(name=b"empty", payload_offset=5),
        Entry(name=b"kv.2", shape=[12], payload_offset=5, logical_nbytes=12, stored_nbytes=12,
              flags=2, shuffle_elem_size=4, checksum_type=2, checksum=bytes(range(32))),
    ], [meta_str("model", "demo"), meta_u32("general.alignment", 64)],
        payload=b"hello0123456789ab", alignment=64)
    assert written(path, entries, {"model": "demo", "general.alignment": 64}, 64) == expected


def test_file_mode_is_0644_before_the_umask(path):
    old = os.umask(0)
    try:
        written(path, [])
    finally:
        os.umask(old)
    assert os.stat(path).st_mode & 0o777 == 0o644


def test_existing_file_is_truncated(path):
    with open(path, "wb") as f:
        f.write(b"x" * 1000)
    assert len(written(path, [])) == 32


# ---- Defaults and computed checksums ------------------------------------------

def test_three_entries_get_offsets_0_5_5(path):
    written(path, [entry(b"a" * 5), entry(b""), entry(b"b" * 7)])
    assert [e["payload_offset"] for e in parse(path)["entries"]] == [0, 5, 5]


def test_default_names_use_the_position(path):
    written(path, [entry(name="first"), entry(), entry(name=b"third"), entry()])
    assert [e["name"] for e in parse(path)["entries"]] == ["first", "kv.1", "third", "kv.3"]


def test_defaults(path):
    written(path, [entry(b"four")])
    (e,) = parse(path)["entries"]
    assert e == {
        "entry_id": 0, "name": "kv.0", "layer_id": 0, "kv_role": 0, "sequence_id": 0,
        "token_start": 0, "token_count": 0, "shape": [4], "dtype": "U8", "payload_offset": 0,
        "logical_nbytes": 4, "stored_nbytes": 4, "flags": 0, "codec": 0,
        "shuffle_elem_size": 0, "checksum_type": 2,
        "checksum": hashlib.sha256(b"four").digest(),
    }


@pytest.mark.parametrize("kind,expected", [
    (0, lambda d: bytes(32)),
    (1, lambda d: zlib.crc32(d).to_bytes(4, "little") + bytes(28)),
    (2, lambda d: hashlib.sha256(d).digest()),
])
@pytest.mark.parametrize("data", [b"", b"\x00", b"payload bytes" * 1000], ids=["empty", "one", "13k"])
def test_computed_checksums(path, kind, expected, data):
    written(path, [entry(data, checksum_type=kind)])
    assert parse(path)["entries"][0]["checksum"] == expected(data)


def test_supplied_checksum_is_written_unchanged(path):
    wrong = bytes(range(100, 132))
    written(path, [entry(b"data", checksum=wrong), entry(b"x", checksum_type=1,
                                                          checksum=bytearray(b"\xff" * 4 + bytes(28)))])
    got = [e["checksum"] for e in parse(path)["entries"]]
    assert got == [wrong, b"\xff" * 4 + bytes(28)]


def test_byte_string_forms(path):
    written(path, [{"name": bytearray(b"ba"), "logical_dtype": b"I8", "data": "é", "shape": ()}])
    (e,) = parse(path)["entries"]
    assert (e["name"], e["dtype"], e["stored_nbytes"], e["shape"]) == ("ba", "I8", 2, [])


@pytest.mark.parametrize("make", [list, tuple, lambda items: (i for i in items), iter],
                         ids=["list", "tuple", "generator", "iterator"])
def test_any_iterable_of_dicts(path, make):
    written(path, make([entry(b"1"), entry(b"22")]))
    assert [e["stored_nbytes"] for e in parse(path)["entries"]] == [1, 2]


def test_parser_checks_are_not_the_writers(path):
    written(path, [entry(flags=1, codec=0)])
    with pytest.raises(RuntimeError, match=": compressed ZARKKV entry has NONE codec$"):
        parse(path)


def test_alignment_the_parser_does_not_know_gives_a_different_data_start(path):
    data = written(path, [entry(b"z")], alignment=4096)
    assert len(data) == 4097
    assert parse(path)["payload_offset"] != 4096


# ---- Round trips -------------------------------------------------------------------

@pytest.mark.parametrize("kind", [None, 0, 1, 2])
@pytest.mark.parametrize("alignment", [1, 32, 4096])
def test_round_trip(path, kind, alignment):
    items = []
    for layer in range(2):
        for role in range(2):
            data = os.urandom(37 * (layer + 1) + role)
            fields = dict(name=f"L{layer}.{'KV'[role]}", layer_id=layer, kv_role=role,
                          sequence_id=1000 + layer, token_start=16 * role, token_count=16,
                          logical_dtype="BF16", shape=[1, len(data)], logical_nbytes=2 * len(data))
            if kind is not None:
                fields["checksum_type"] = kind
            items.append(entry(data, **fields))
    metadata = {"general.alignment": alignment, "model": "m", "layers": [0, 1], "tags": ["a"]}
    raw = written(path, items, metadata, alignment)
    result = parse(path)
    assert result["metadata"] == metadata
    assert result["payload_offset"] % alignment == 0
    for item, e in zip(items, result["entries"], strict=True):
        for key in ("name", "layer_id", "kv_role", "sequence_id", "token_start", "token_count",
                    "shape", "logical_nbytes"):
            assert e[key] == item[key]
        assert e["dtype"] == item["logical_dtype"]
        assert e["stored_nbytes"] == len(item["data"])
        start = result["payload_offset"] + e["payload_offset"]
        assert raw[start:start + e["stored_nbytes"]] == item["data"]
        assert e["checksum_type"] == (2 if kind is None else kind)


# ---- Failures -------------------------------------------------------------------------

class Boom(Exception):
    pass


def exploding():
    yield entry()
    raise Boom("from the iterator")


def test_zero_alignment_fails_before_entries_are_touched(path):
    def untouched():
        raise AssertionError("entries were iterated")
        yield

    with pytest.raises(RuntimeError) as info:
        zc.write_kv_file(path, untouched(), {}, 0)
    assert str(info.value) == "ZARKKV alignment must be non-zero"
    assert not os.path.exists(path)


FAILURES = [
    ("stored-mismatch", [entry(b"0123456789", stored_nbytes=11)], {}, RuntimeError,
     "ZARKKV stored_nbytes must match data length"),
    ("checksum-31", [entry(checksum=bytes(31))], {}, RuntimeError,
     "ZARKKV checksum must be exactly 32 bytes"),
    ("checksum-33", [entry(checksum=bytes(33))], {}, RuntimeError,
     "ZARKKV checksum must be exactly 32 bytes"),
    ("computed-kind-3", [entry(checksum_type=3)], {}, RuntimeError,
     "unsupported ZARKKV checksum type"),
    ("supplied-kind-3", [entry(checksum_type=3, checksum=bytes(32))], {}, RuntimeError,
     "{path}: ZARKKV entry uses unknown checksum type"),
    ("crc-stray", [entry(checksum_type=1, checksum=bytes(31) + b"\x01")], {}, RuntimeError,
     "{path}: CRC32 ZARKKV entry checksum must use only the first 4 bytes"),
    ("none-nonzero", [entry(checksum_type=0, checksum=b"\x01" + bytes(31))], {}, RuntimeError,
     "{path}: checksum-less ZARKKV entry must use a zero checksum field"),
    ("metadata-float", [entry()], {"x": 1.5}, RuntimeError, "unsupported ZARKKV metadata value type"),
    ("missing-dtype", [{"data": b"", "shape": []}], {}, KeyError, "'logical_dtype'"),
    ("missing-data", [{"logical_dtype": "U8", "shape": []}], {}, KeyError, "'data'"),
    ("missing-shape", [{"logical_dtype": "U8", "data": b""}], {}, KeyError, "'shape'"),
    ("later-entry", [entry(), entry(), entry(stored_nbytes=0)], {}, RuntimeError,
     "ZARKKV stored_nbytes must match data length"),
    ("iterator-error", exploding(), {}, Boom, "from the iterator"),
    ("not-a-dict", [entry(), [("data", b"")]], {}, TypeError,
     "write_kv_file: entries[1] must be a dict, not list"),
    ("none-item", (None,), {}, TypeError,
     "write_kv_file: entries[0] must be a dict, not NoneType"),
]


@pytest.mark.parametrize("entries,metadata,exc,text", [c[1:] for c in FAILURES],
                         ids=[c[0] for c in FAILURES])
def test_failures_create_no_file(path, entries, metadata, exc, text):
    with pytest.raises(exc) as info:
        zc.write_kv_file(path, entries, metadata, 32)
    assert str(info.value) == text.format(path=path)
    assert not os.path.exists(path)


@pytest.mark.parametrize("fields", [
    dict(layer_id=-1), dict(kv_role=2**32), dict(sequence_id=2**64), dict(flags=1.0),
    dict(logical_nbytes="3"), dict(shape=[1, -2]), dict(name=5), dict(data=[1, 2]),
    dict(checksum_type=None), dict(checksum=17),
], ids=lambda f: next(iter(f)))
def test_conversion_errors_leave_an_existing_file_untouched(path, fields):
    with open(path, "wb") as f:
        f.write(b"keep")
    with pytest.raises((RuntimeError, TypeError)):
        zc.write_kv_file(path, [entry(**fields)], {}, 32)
    with open(path, "rb") as f:
        assert f.read() == b"keep"


def test_conversion_errors_are_the_binding_layers(path):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        zc.write_kv_file(path, [entry(layer_id=-1)], {}, 32)
    with pytest.raises(TypeError):
        zc.write_kv_file(path, [entry(shape=5)], {}, 32)
    with pytest.raises(TypeError):
        zc.write_kv_file(path, 5, {}, 32)
    assert not os.path.exists(path)


def test_shape_longer_than_the_record_can_count(path):
    class Endless:
        def __len__(self):
            return 2**32

        def __iter__(self):
            raise AssertionError("iterated")

    with pytest.raises(RuntimeError) as info:
        zc.write_kv_file(path, [entry(shape=Endless())], {}, 32)
    assert str(info.value) == "ZARKKV shape has too many dimensions"


def test_open_failure(tmp_path):
    missing = str(tmp_path / "no" / "such" / "dir.zkv")
    with pytest.raises(RuntimeError) as info:
        zc.write_kv_file(missing, [entry()], {}, 32)
    assert str(info.value) == missing + ": failed to open ZARKKV file for writing"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_write_failure():
    with pytest.raises(RuntimeError) as info:
        zc.write_kv_file("/dev/full", [entry()], {}, 32)
    assert str(info.value) == "/dev/full: failed to write ZARKKV file: No space left on device"
