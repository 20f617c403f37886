"""Footer overlays: appending, stacking, the probe's checks and the merge, and
the metadata writer's encoding as seen in an appended body."""

from __future__ import annotations

import hashlib
import struct

import pytest

import zarkload.cpp as zc
from conftest import run_json
from zark_builder import (
    ARRAY, STRING, U32, U64, Container, Expert, Tensor, Typed, entries, overlay_body,
    parse_bytes, parse_file, trailer, u32, u64, with_overlay, worked_example,
)

PATH = "mem.zark"


@pytest.fixture
def container(tmp_path):
    """A valid base container on disk, with metadata to override."""
    data = Container([Tensor("w", "U8", (8,))], {"a": 0, "keep": "base"},
                     payload=bytes(8)).build()
    p = tmp_path / "c.zark"
    p.write_bytes(data)
    return p


def trailer_fields(data: bytes) -> tuple:
    t = data[-68:]
    return (t[:4],) + struct.unpack("<QQQQ", t[4:36]) + (t[36:],)


def test_single_override_example(container):
    base = container.read_bytes()
    size = len(base)
    zc.append_footer_overlay_file(str(container), {"a": 1}, 5)

    data = container.read_bytes()
    body = b"ZKOV" + u64(1) + u64(1) + b"a" + u32(4) + u32(1)
    assert len(body) == 29 and len(data) == size + 29 + 68
    assert data[:size] == base and data[size:size + 29] == body
    assert trailer_fields(data) == (b"ZKOV", 5, size, 29, size, hashlib.sha256(body).digest())

    result = parse_file(container)
    assert result["footer_overlay"] == {
        "present": True, "generation": 5, "overlay_offset": size, "overlay_size": 29,
        "base_size": size, "checksum": hashlib.sha256(body).digest()}
    assert result["payload_end"] == size
    assert result["metadata"] == {"a": 1, "keep": "base"}
    assert list(result["metadata"]) == ["a", "keep"]  # an override keeps its place


def test_overlays_stack_and_only_the_last_counts(container):
    size = container.stat().st_size
    zc.append_footer_overlay_file(str(container), {"a": 1, "new": "x"}, 5)
    zc.append_footer_overlay_file(str(container), {"other": [1, 2]}, 6)
    data = container.read_bytes()
    second = overlay_body({"other": [1, 2]})
    result = parse_file(container)
    overlay = result["footer_overlay"]
    assert (overlay["generation"], overlay["base_size"]) == (6, size)
    assert overlay["overlay_offset"] == len(data) - 68 - len(second)
    assert data[overlay["overlay_offset"]:-68] == second
    # The first overlay's keys are gone; its bytes are just unused.
    assert result["metadata"] == {"a": 0, "keep": "base", "other": [1, 2]}


def test_second_overlay_offset_follows_first_trailer(container):
    size = container.stat().st_size
    zc.append_footer_overlay_file(str(container), {"a": 1}, 5)
    zc.append_footer_overlay_file(str(container), {"a": 2}, 6)
    fields = trailer_fields(container.read_bytes())
    assert fields[1:5] == (6, size + 29 + 68, 29, size)
    assert parse_file(container)["metadata"]["a"] == 2


def test_empty_overrides(container):
    zc.append_footer_overlay_file(str(container), {}, 1)
    result = parse_file(container)
    assert result["footer_overlay"]["overlay_size"] == 12
    assert result["footer_overlay"]["present"] is True
    assert result["metadata"] == {"a": 0, "keep": "base"}


def test_payload_ending_at_the_base_size_survives_appends(tmp_path):
    p = tmp_path / "w.zark"
    p.write_bytes(worked_example())
    for generation in range(1, 6):
        zc.append_footer_overlay_file(str(p), {"g": generation}, generation)
    result = parse_file(p)
    assert (result["payload_end"], result["metadata"]) == (120, {"g": 5})


@pytest.mark.parametrize("override,error", [
    (6, None),
    (4, r"MoE expert_id exceeds zark.moe.n_experts \(with the new footer overlay"),
    ("four", "(?i)cast"),
])
def test_n_experts_override_must_leave_a_file_that_parses(tmp_path, override, error):
    c = Container([Tensor("e", "U8", (0,))], {"zark.moe.n_experts": 8},
                  experts=[Expert(0, expert_id=5)])
    p = tmp_path / "moe.zark"
    p.write_bytes(c.build())
    if error is None:
        zc.append_footer_overlay_file(str(p), {"zark.moe.n_experts": override}, 1)
        assert parse_file(p)["metadata"]["zark.moe.n_experts"] == override
        return
    with pytest.raises(RuntimeError, match=error):
        zc.append_footer_overlay_file(str(p), {"zark.moe.n_experts": override}, 1)
    assert p.read_bytes() == c.build()
    assert parse_file(p)["metadata"]["zark.moe.n_experts"] == 8


def test_tail_without_magic_is_no_overlay():
    data = worked_example() + bytes(100)
    result = parse_bytes(data)
    assert result["footer_overlay"]["present"] is False and result["payload_end"] == 220


# ---- Append failures ----------------------------------------------------------

def test_generation_zero_touches_nothing(tmp_path):
    with pytest.raises(RuntimeError) as info:
        zc.append_footer_overlay_file(str(tmp_path / "missing"), {"a": 1}, 0)
    assert str(info.value) == "ZARK footer overlay generation must be non-zero"


def test_missing_file(tmp_path):
    p = tmp_path / "missing"
    with pytest.raises(RuntimeError) as info:
        zc.append_footer_overlay_file(str(p), {"a": 1}, 1)
    assert str(info.value) == f"{p}: failed to open ZARK file for footer overlay"
    assert not p.exists()


@pytest.mark.parametrize("key", ["general.alignment", "zark.tensor_info.format",
                                 "zark.chunk_directory.format", "zark.chunk_directory.count",
                                 "zark.segment_directory.format", "zark.segment_directory.count",
                                 "zark.moe.expert_table.format", "zark.moe.expert_table.count",
                                 "zark.directory_crc32", "zark.header_crc32"])
def test_structural_keys_are_refused_before_opening(container, key):
    before = container.read_bytes()
    with pytest.raises(RuntimeError) as info:
        zc.append_footer_overlay_file(str(container), {"fine": 1, key: "v1"}, 1)
    assert str(info.value) == f"ZARK footer overlay cannot override structural key: {key}"
    assert container.read_bytes() == before


def test_append_to_damaged_overlay_fails_and_writes_nothing(container):
    zc.append_footer_overlay_file(str(container), {"a": 1}, 5)
    data = bytearray(container.read_bytes())
    data[-68 - 1] ^= 1  # last byte of the body
    container.write_bytes(bytes(data))
    message = f"{container}: ZARK footer overlay checksum mismatch"
    with pytest.raises(RuntimeError) as info:
        parse_file(container)
    assert str(info.value) == message
    with pytest.raises(RuntimeError) as info:
        zc.append_footer_overlay_file(str(container), {"a": 2}, 6)
    assert str(info.value) == message
    assert container.read_bytes() == bytes(data)


def test_append_to_invalid_container_writes_nothing(tmp_path):
    p = tmp_path / "bad.zark"
    p.write_bytes(b"NOPE" + bytes(60))
    with pytest.raises(RuntimeError, match=r"invalid ZARK magic$"):
        zc.append_footer_overlay_file(str(p), {"a": 1}, 1)
    assert p.read_bytes() == b"NOPE" + bytes(60)


# An append that cannot write everything: the file size limit stops it after
# `room` bytes. SIGXFSZ is ignored so that the write fails instead of the
# process ending.
APPEND_UNDER_A_SIZE_LIMIT = """
    import json, resource, signal
    import zarkload.cpp as zc
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
    try:
        zc.append_footer_overlay_file({path!r}, {overrides!r}, 6)
        print(json.dumps("appended"))
    except RuntimeError as e:
        print(json.dumps(str(e)))
"""

LIMITED_OVERRIDES = {"a": 2, "note": "x" * 100}
LIMITED_BODY = len(overlay_body(LIMITED_OVERRIDES))  # 153 bytes


@pytest.mark.parametrize("room", [0, 1, 68, LIMITED_BODY - 1, LIMITED_BODY,
                                  LIMITED_BODY + 67],
                         ids=["nothing", "one-byte", "68-bytes", "body-less-one", "body-only",
                              "trailer-less-one"])
def test_append_cut_short_leaves_the_file_as_it_was(container, room):
    # The earlier overlay must stay in force, and the file must take further
    # appends, whatever part of the new one reached the disk.
    zc.append_footer_overlay_file(str(container), {"a": 1}, 5)
    before = container.read_bytes()
    got, _ = run_json(APPEND_UNDER_A_SIZE_LIMIT.format(
        limit=len(before) + room, path=str(container), overrides=LIMITED_OVERRIDES))
    assert got == f"{container}: failed to write ZARK container: File too large"
    assert container.read_bytes() == before
    assert parse_file(container)["metadata"] == {"a": 1, "keep": "base"}
    zc.append_footer_overlay_file(str(container), {"a": 3}, 7)
    assert parse_file(container)["metadata"] == {"a": 3, "keep": "base"}


def test_dict_subclass_is_accepted(container):
    class Ordered(dict):
        pass
    zc.append_footer_overlay_file(str(container), Ordered(b=1), 2)
    assert parse_file(container)["metadata"]["b"] == 1


# ---- The metadata writer, seen through an appended body ------------------------

class Text(str):
    pass


class Count(int):
    pass


@pytest.mark.parametrize("value,stored,read_back", [
    (True, u32(10) + b"\x01", True),
    (False, u32(10) + b"\x00", False),
    (1, u32(U32) + u32(1), 1),
    (0xFFFFFFFF, u32(U32) + u32(0xFFFFFFFF), 0xFFFFFFFF),
    (2**32, u32(U64) + u64(2**32), 2**32),
    (2**64 - 1, u32(U64) + u64(2**64 - 1), 2**64 - 1),
    ("héllo", u32(STRING) + u64(6) + "héllo".encode(), "héllo"),
    (Text("sub"), u32(STRING) + u64(3) + b"sub", "sub"),
    (Count(7), u32(U32) + u32(7), 7),
    ([], u32(ARRAY) + u32(STRING) + u64(0), []),
    (["a", b"bc", bytearray(b"d")], u32(ARRAY) + u32(STRING) + u64(3) + u64(1) + b"a" + u64(2)
     + b"bc" + u64(1) + b"d", ["a", "bc", "d"]),
    ([True, 2], u32(ARRAY) + u32(U32) + u64(2) + u32(1) + u32(2), [1, 2]),
    ((5, 6), u32(ARRAY) + u32(U32) + u64(2) + u32(5) + u32(6), [5, 6]),
], ids=["true", "false", "one", "u32-max", "2^32", "u64-max", "str", "str-subclass",
        "int-subclass", "empty-list", "str-list", "bool-int-list", "tuple"])
def test_writer_encoding(container, value, stored, read_back):
    size = container.stat().st_size
    zc.append_footer_overlay_file(str(container), {"k": value}, 1)
    data = container.read_bytes()
    assert data[size:-68] == b"ZKOV" + u64(1) + u64(1) + b"k" + stored
    got = parse_file(container)["metadata"]["k"]
    assert got == read_back and type(got) is type(read_back)


@pytest.mark.parametrize("key,expected", [(b"raw", "raw"),
                                          ("ключ", "ключ")])
def test_writer_keys(container, key, expected):
    zc.append_footer_overlay_file(str(container), {key: 1}, 1)
    assert parse_file(container)["metadata"][expected] == 1


@pytest.mark.parametrize("overrides,message", [
    ({"k": 1.5}, "^unsupported ZARKKV metadata value type$"),
    ({"k": None}, "^unsupported ZARKKV metadata value type$"),
    ({"k": b"bytes"}, "^unsupported ZARKKV metadata value type$"),
    ({"k": {"a": 1}}, "^unsupported ZARKKV metadata value type$"),
    ({"k": [1.5]}, "^unsupported ZARKKV metadata value type$"),
    ({"k": [None]}, "^unsupported ZARKKV metadata value type$"),
    ({"k": [1, 2**32]}, "^ZARKKV metadata array integer exceeds UINT32$"),
    ({"k": -1}, "cast"),
    ({"k": 2**64}, "cast"),
    ({"k": ["a", 1]}, "cast"),
    ({"k": [1, "a"]}, "cast"),
    ({"k": [1, -1]}, "cast"),
    ({1: "v"}, "cast"),
], ids=["float", "none", "bytes", "dict", "float-list", "none-list", "u32-overflow", "negative",
        "2^64", "str-then-int", "int-then-str", "negative-element", "int-key"])
def test_writer_rejections_leave_the_file_alone(container, overrides, message):
    before = container.read_bytes()
    with pytest.raises(RuntimeError, match=message):
        zc.append_footer_overlay_file(str(container), overrides, 1)
    assert container.read_bytes() == before


# ---- The probe's checks ----------------------------------------------------------

BASE = worked_example()
T = len(BASE) + 29  # trailer offset after a 29-byte body
BODY = overlay_body({"a": 1})


def overlay_case(body=BODY, **fields) -> bytes:
    return with_overlay(BASE, body, **fields)


PROBE_CASES = {
    "generation-zero": (overlay_case(generation=0, base_size=0, overlay_size=0),
                        ": ZARK footer overlay generation must be non-zero"),
    "base-size-zero": (overlay_case(base_size=0), ": ZARK footer overlay base size is invalid"),
    "base-size-past-trailer": (overlay_case(base_size=T + 1, overlay_offset=T + 1),
                               ": ZARK footer overlay base size is invalid"),
    "empty": (overlay_case(overlay_size=0), ": ZARK footer overlay is empty"),
    "offset-before-base": (overlay_case(overlay_offset=len(BASE) - 1),
                           ": ZARK footer overlay range is invalid"),
    "offset-past-trailer": (overlay_case(overlay_offset=T + 1, base_size=T),
                            ": ZARK footer overlay range is invalid"),
    "body-into-trailer": (overlay_case(overlay_size=30), ": ZARK footer overlay range is invalid"),
    "body-size-huge": (overlay_case(overlay_size=2**64 - 1),
                       ": ZARK footer overlay range is invalid"),
    "checksum": (overlay_case(checksum=bytes(32)), ": ZARK footer overlay checksum mismatch"),
    "body-magic": (overlay_case(overlay_body({"a": 1}, magic=b"ZKOW")),
                   ": invalid ZARK footer overlay magic"),
    "trailing-bytes": (overlay_case(overlay_body({"a": 1}, extra=b"\0")),
                       ": ZARK footer overlay has trailing bytes"),
    "short-body": (overlay_case(overlay_body({"a": 1}, count=2)),
                   ": unexpected EOF while parsing ZARK footer overlay"),
    "duplicate-key": (overlay_case(overlay_body([("a", 1), ("a", 2)])),
                      ": duplicate footer overlay metadata key: a"),
    "unknown-type": (overlay_case(b"ZKOV" + u64(1) + u64(1) + b"a" + u32(13)),
                     ": unknown ZARK footer overlay value type"),
    "huge-entry-count": (overlay_case(overlay_body({}, count=2**63)),
                         ": unexpected EOF while parsing ZARK footer overlay"),
}


@pytest.mark.parametrize("case", PROBE_CASES)
def test_probe_rejections(case):
    data, message = PROBE_CASES[case]
    with pytest.raises(RuntimeError) as info:
        parse_bytes(data, PATH)
    assert str(info.value) == PATH + message


def test_probe_reads_only_the_body_it_names():
    # The body may sit after unused bytes and need not reach the trailer.
    data = BASE + b"junk" + BODY + b"gap" + b"ZKOV" + struct.pack(
        "<QQQQ", 9, len(BASE) + 4, len(BODY), len(BASE)) + hashlib.sha256(BODY).digest()
    result = parse_bytes(data)
    assert result["metadata"] == {"a": 1} and result["footer_overlay"]["generation"] == 9


def test_overlay_base_confines_the_parse():
    # The base's payload must fit within the recorded base size, not the file.
    data = with_overlay(BASE[:119], BODY)
    with pytest.raises(RuntimeError, match=r"tensor payload range exceeds file size$"):
        parse_bytes(data)


def test_overlay_may_not_override_structural_keys():
    data = with_overlay(BASE, overlay_body({"x": 1, "general.alignment": 1}))
    with pytest.raises(RuntimeError) as info:
        parse_bytes(data)
    assert str(info.value) == "ZARK footer overlay cannot override structural key: general.alignment"


def test_files_shorter_than_a_trailer_have_no_overlay():
    data = b"ZARK" + u32(1) + u64(0) + u64(0) + bytes(8)
    assert parse_bytes(data)["footer_overlay"]["present"] is False


def test_overlay_value_types_read_back():
    body = b"ZKOV" + u64(1) + entries([("v", Typed(ARRAY, [Typed(ARRAY, [1], U32)], ARRAY))])
    assert parse_bytes(with_overlay(BASE, body))["metadata"] == {"v": [[1]]}


# ---- Container bytes that only look like a trailer -------------------------------

def ending_with(tail: bytes) -> bytes:
    """A valid container whose one payload ends with `tail`."""
    payload = bytes(range(40)) + tail
    return Container([Tensor("w", "U8", (len(payload),))], {"k": "v"}, payload=payload).build()


def trailer_shaped(**fields) -> bytes:
    t = dict(generation=1, overlay_offset=0, overlay_size=1, base_size=1, checksum=bytes(32))
    t.update(fields)
    return trailer(**t)


# Tails that fail each of the trailer's checks in turn.
LOOKALIKE_TAILS = {
    "magic-then-zeros": b"ZKOV" + bytes(64),
    "base-size-zero": trailer_shaped(base_size=0),
    "base-size-past-trailer": trailer_shaped(base_size=2**40),
    "empty-body": trailer_shaped(overlay_size=0),
    "range-invalid": trailer_shaped(overlay_offset=2**63),
    "checksum-mismatch": trailer_shaped(overlay_offset=0, overlay_size=16),
    "body-that-is-no-overlay": trailer_shaped(
        overlay_offset=100, overlay_size=8, base_size=100,
        checksum=hashlib.sha256(ending_with(b"ZKOV" + bytes(64))[100:108]).digest()),
}


@pytest.mark.parametrize("tail", LOOKALIKE_TAILS.values(), ids=LOOKALIKE_TAILS)
def test_payload_ending_like_a_trailer_parses_as_a_plain_container(tmp_path, tail):
    data = ending_with(tail)
    assert data.endswith(tail) and len(tail) == 68
    path = tmp_path / "c.zark"
    path.write_bytes(data)
    for result in (parse_bytes(data), parse_file(path)):
        assert result["footer_overlay"]["present"] is False
        assert (result["payload_end"], result["metadata"]) == (len(data), {"k": "v"})
    # It takes an overlay like any other container.
    zc.append_footer_overlay_file(str(path), {"k": "new"}, 1)
    result = parse_file(path)
    assert (result["payload_end"], result["metadata"]) == (len(data), {"k": "new"})


def test_metadata_ending_like_a_trailer_parses_as_a_plain_container():
    # No payload at all: the look-alike is the end of the last metadata value.
    metadata = {"general.alignment": 1, "k": "ZKOV" + "\0" * 64}
    data = Container([], metadata, alignment=1).build()
    assert data[-68:-64] == b"ZKOV"
    result = parse_bytes(data)
    assert result["footer_overlay"]["present"] is False
    assert (result["payload_end"], result["metadata"]) == (len(data), metadata)


@pytest.mark.parametrize("damage,message", [
    (lambda d: d[:-68] + b"ZKOV" + bytes(64), ": ZARK footer overlay generation must be non-zero"),
    (lambda d: d[:-69] + bytes([d[-69] ^ 1]) + d[-68:], ": ZARK footer overlay checksum mismatch"),
    (lambda d: d[:-60] + u64(2**40) + d[-52:], ": ZARK footer overlay range is invalid"),
], ids=["zeroed-trailer", "body-byte", "offset"])
def test_damaged_overlay_is_still_an_error(container, damage, message):
    # However plausible the base container, the trailer sits past every byte
    # it uses: the overlay's fault is reported, never the base's metadata.
    zc.append_footer_overlay_file(str(container), {"a": 1}, 5)
    container.write_bytes(damage(container.read_bytes()))
    with pytest.raises(RuntimeError) as info:
        parse_file(container)
    assert str(info.value) == f"{container}{message}"
