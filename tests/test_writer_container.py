"""write_file: containers assembled from tensor records, checked against an
independent little writer built on struct."""

from __future__ import annotations

import os
import stat
import struct

import pytest

import zarkload.cpp as zc
from payload_cases import crc_field, io_log, open_fds


# ---- the independent writer ---------------------------------------------------------

def compact(text: str) -> bytes:
    raw = text.encode()
    return struct.pack("<I", len(raw)) + raw


def directory_entry(name, dtype, shape, payload_offset, *, storage_format=None,
                    stored_nbytes=None, tensor_flags=None, codec=None, shuffle_size=None,
                    checksum=None):
    """One directory entry; each keyword given adds its optional field."""
    flags, tail = 0, b""
    if storage_format is not None:
        flags, tail = flags | 1, tail + compact(storage_format)
    if stored_nbytes is not None:
        flags, tail = flags | 2, tail + struct.pack("<Q", stored_nbytes)
    if tensor_flags is not None:
        flags, tail = flags | 4, tail + struct.pack("<I", tensor_flags)
    if codec is not None:
        flags, tail = flags | 8, tail + struct.pack("<I", codec)
    if shuffle_size is not None:
        flags, tail = flags | 16, tail + struct.pack("<I", shuffle_size)
    if checksum is not None:
        kind, field = checksum
        flags, tail = flags | 32, tail + struct.pack("<I", kind) + field
    dims = b"".join(struct.pack("<Q", d) for d in reversed(shape))
    return (compact(name) + struct.pack("<II", flags, len(shape)) + dims + compact(dtype) +
            struct.pack("<Q", payload_offset) + tail)


def metadata_entry(key: str, value) -> bytes:
    k = key.encode()
    head = struct.pack("<Q", len(k)) + k
    if isinstance(value, str):
        return head + struct.pack("<IQ", 11, len(value.encode())) + value.encode()
    return head + struct.pack("<II", 4, value)


def container(entries, payload=b"", metadata=(), alignment=32) -> bytes:
    head = b"ZARK" + struct.pack("<IQQ", 1, len(entries), len(metadata))
    head += b"".join(metadata_entry(k, v) for k, v in metadata) + b"".join(entries)
    return head + bytes(-len(head) % alignment) + payload


# ---- fixtures ---------------------------------------------------------------------------

@pytest.fixture
def source(tmp_path):
    data = bytes(range(256)) * 64  # 16 KiB
    path = tmp_path / "source.bin"
    path.write_bytes(data)
    return str(path), data


def record(src, name="w", dtype="F32", shape=(2, 3), payload_offset=0, src_offset=0, **extra):
    shape = list(shape) if isinstance(shape, tuple) else shape
    return dict(name=name, logical_dtype=dtype, shape=shape, payload_offset=payload_offset,
                src_filename=src, src_offset=src_offset, **extra)


def write(tmp_path, tensors, metadata=None, alignment=32):
    out = tmp_path / "out.zark"
    zc.write_file(str(out), tensors, metadata or {}, alignment)
    return out.read_bytes()


# ---- layout -------------------------------------------------------------------------------

def test_one_raw_tensor_lays_out_as_documented(tmp_path, source):
    src, data = source
    out = write(tmp_path, [record(src, src_offset=100)])
    entry = directory_entry("w", "F32", [2, 3], 0)
    assert len(entry) == 44
    assert out == container([entry], data[100:124])
    assert len(out) == 120


def test_optional_fields_are_written_exactly_when_they_differ(tmp_path, source):
    src, data = source
    field = crc_field(data[:10])
    rec = record(src, name="q", dtype="U8", shape=(4, 5, 6), payload_offset=7,
                 storage_format="blocked", stored_nbytes=10, tensor_flags=3,
                 compression_codec=1, shuffle_elem_size=2, checksum_type=1, checksum=field)
    entry = directory_entry("q", "U8", [4, 5, 6], 7, storage_format="blocked", stored_nbytes=10,
                            tensor_flags=3, codec=1, shuffle_size=2, checksum=(1, field))
    assert write(tmp_path, [rec]) == container([entry], data[:10])


def test_defaults_given_explicitly_write_the_same_bytes(tmp_path, source):
    src, _ = source
    plain = write(tmp_path, [record(src)])
    explicit = write(tmp_path, [record(src, storage_format="raw_dense", logical_nbytes=24,
                                       stored_nbytes=24, tensor_flags=0, compression_codec=0,
                                       shuffle_elem_size=0, checksum_type=0, checksum=bytes(32))])
    assert explicit == plain


@pytest.mark.parametrize("alignment", [1, 7, 32, 4096])
def test_padding_follows_the_alignment_argument(tmp_path, source, alignment):
    src, data = source
    out = write(tmp_path, [record(src)], alignment=alignment)
    assert out == container([directory_entry("w", "F32", [2, 3], 0)], data[:24], alignment=alignment)


def test_header_ending_on_a_multiple_gets_no_padding(tmp_path, source):
    src, data = source
    # 24 + 44 = 68 bytes of header; 4 divides it.
    assert write(tmp_path, [record(src)], alignment=4)[68:] == data[:24]


def test_empty_tensor_list_and_metadata(tmp_path):
    metadata = {"general.alignment": 64, "model": "tiny"}
    out = write(tmp_path, [], metadata, alignment=64)
    assert out == container([], metadata=list(metadata.items()), alignment=64)


def test_payloads_go_back_to_back_whatever_payload_offset_says(tmp_path, source):
    src, data = source
    tensors = [record(src, "a", "U8", [3], payload_offset=0, src_offset=10),
               record(src, "b", "U8", [5], payload_offset=999, src_offset=0),
               record(src, "c", "U8", [0], payload_offset=0, src_offset=1 << 40),
               record(src, "d", "U8", [2], payload_offset=8, src_offset=3)]
    entries = [directory_entry("a", "U8", [3], 0), directory_entry("b", "U8", [5], 999),
               directory_entry("c", "U8", [0], 0), directory_entry("d", "U8", [2], 8)]
    payload = data[10:13] + data[0:5] + data[3:5]
    assert write(tmp_path, tensors) == container(entries, payload)


def test_written_container_parses_back(tmp_path, source):
    src, data = source
    tensors = [record(src, "a", "BF16", [4, 2], payload_offset=0),
               record(src, "s", "F64", [], payload_offset=16, src_offset=16),
               record(src, "f4", "F4", [3], payload_offset=24, src_offset=24)]
    write(tmp_path, tensors, {"general.alignment": 16, "note": "x"}, alignment=16)
    path = str(tmp_path / "out.zark")
    fd = os.open(path, os.O_RDONLY)
    try:
        parsed = zc.parse_metadata_fd(fd, path, os.path.getsize(path))
    finally:
        os.close(fd)
    got = [(r[0], r[2], r[3], r[4], r[5]) for r in parsed["tensor_records"]]
    assert got == [("a", "BF16", [4, 2], 0, 16), ("s", "F64", [], 16, 8), ("f4", "F4", [3], 24, 2)]
    assert parsed["metadata"] == {"general.alignment": 16, "note": "x"}
    with open(path, "rb") as f:
        assert f.read()[parsed["header_length"]:] == data[:26]


def test_new_file_has_mode_0644_before_the_umask(tmp_path, source):
    old = os.umask(0)
    try:
        write(tmp_path, [record(source[0])])
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "out.zark").st_mode) == 0o644


# ---- faults found before the output is opened ------------------------------------------------

def with_(**fields):
    return lambda src: [record(src, **fields)]


def without(key):
    return lambda src: [{k: v for k, v in record(src).items() if k != key}]


OUT = "<out>"
BEFORE_OPEN = [
    ("alignment-0", with_(), 0, RuntimeError, "ZARK alignment must be non-zero"),
    ("nbytes-mismatch", with_(logical_nbytes=25), 32, RuntimeError,
     "ZARK tensor w logical_nbytes does not match dtype and shape"),
    ("unknown-dtype", with_(dtype="FP32"), 32, RuntimeError, "ZARK tensor uses unknown dtype: FP32"),
    ("checksum-31", with_(checksum=bytes(31)), 32, RuntimeError,
     "ZARK tensor checksum must be exactly 32 bytes"),
    ("checksum-33", with_(checksum=bytes(33)), 32, RuntimeError,
     "ZARK tensor checksum must be exactly 32 bytes"),
    ("checksum-less-nonzero", with_(checksum=b"\x01" * 32), 32, RuntimeError,
     f"{OUT}: checksum-less tensor w must use a zero checksum field"),
    ("crc-byte-4", with_(checksum_type=1, checksum=bytes(4) + b"\x01" + bytes(27)), 32,
     RuntimeError, f"{OUT}: CRC32 tensor w checksum must use only the first 4 bytes"),
    ("unknown-kind", with_(checksum_type=3), 32, RuntimeError,
     f"{OUT}: tensor w uses unknown checksum type"),
    ("missing-name", without("name"), 32, KeyError, None),
    ("missing-src-offset", without("src_offset"), 32, KeyError, None),
    ("negative-offset", with_(payload_offset=-1), 32, RuntimeError, None),
    ("float-offset", with_(payload_offset=1.0), 32, RuntimeError, None),
    ("u32-too-wide", with_(tensor_flags=1 << 32), 32, RuntimeError, None),
    ("shape-not-a-sequence", with_(shape=6), 32, RuntimeError, None),
    ("not-a-dict", lambda src: [record(src), ["w"]], 32, TypeError,
     "write_file: tensors[1] must be a dict, not list"),
]


@pytest.mark.parametrize("tensors,alignment,error,message", [c[1:] for c in BEFORE_OPEN],
                         ids=[c[0] for c in BEFORE_OPEN])
def test_record_faults_leave_an_existing_file_untouched(tmp_path, source, tensors, alignment,
                                                        error, message):
    out = tmp_path / "existing.zark"
    out.write_bytes(b"keep me")
    with pytest.raises(error) as e:
        zc.write_file(str(out), tensors(source[0]), {}, alignment)
    if message:
        assert str(e.value) == message.replace(OUT, str(out))
    assert out.read_bytes() == b"keep me"


def test_unsupported_metadata_value_fails_before_open(tmp_path, source):
    out = tmp_path / "existing.zark"
    out.write_bytes(b"keep me")
    with pytest.raises(RuntimeError) as e:
        zc.write_file(str(out), [record(source[0])], {"scale": 1.5}, 32)
    assert str(e.value) == "unsupported ZARKKV metadata value type"
    assert out.read_bytes() == b"keep me"


def test_alignment_0_creates_no_file(tmp_path):
    with pytest.raises(RuntimeError):
        zc.write_file(str(tmp_path / "new.zark"), [], {}, 0)
    assert not (tmp_path / "new.zark").exists()


# ---- faults in the file phase ---------------------------------------------------------------------

def test_missing_source_fails_even_for_an_empty_payload(tmp_path, source):
    src, _ = source
    missing = str(tmp_path / "missing.bin")
    tensors = [record(src), record(missing, "e", "U8", [0], payload_offset=24)]
    before = open_fds()
    with pytest.raises(RuntimeError) as e:
        write(tmp_path, tensors)
    assert str(e.value) == f"{missing}: failed to open tensor source file"
    assert open_fds() == before
    # Every source is opened before the output, so none is created.
    assert not (tmp_path / "out.zark").exists()


def test_short_source_fails_and_keeps_the_partial_output(tmp_path, source):
    src, data = source
    before = open_fds()
    with pytest.raises(RuntimeError) as e:
        write(tmp_path, [record(src, "a", "U8", [100], src_offset=len(data) - 40)])
    assert str(e.value) == "source file ended during ZARK payload copy"
    assert open_fds() == before
    assert (tmp_path / "out.zark").read_bytes().endswith(data[-40:])


def test_output_that_cannot_be_opened(tmp_path):
    with pytest.raises(RuntimeError) as e:
        zc.write_file(str(tmp_path), [], {}, 32)
    assert str(e.value) == f"{tmp_path}: failed to open ZARK file for writing"


def test_failed_write_names_the_output(source):
    with pytest.raises(RuntimeError) as e:
        zc.write_file("/dev/full", [record(source[0])], {}, 32)
    assert str(e.value) == "/dev/full: failed to write ZARK container: No space left on device"


# ---- the in-kernel copy and its fallback (fresh interpreters, preloaded stand-in) ------------------

COPY_SCRIPT = """
    import zarkload.cpp as zc
    zc.write_file({out!r}, {tensors!r}, {{}}, 32)
"""


def copy_with(fakes, tmp_path, tensors, **settings):
    out = tmp_path / "out.zark"
    lines = io_log(fakes, tmp_path, COPY_SCRIPT.format(out=str(out), tensors=tensors), **settings)
    return out.read_bytes(), [line for line in lines if line.startswith("sendfile")]


def big_records(src):
    return [record(src, "a", "U8", [10_000], src_offset=100),
            record(src, "b", "U8", [3_000], payload_offset=10_000, src_offset=7)]


def expected_payload(data):
    return data[100:10_100] + data[7:3_007]


def test_interrupted_copies_are_retried(fakes, tmp_path, source):
    src, data = source
    out, calls = copy_with(fakes, tmp_path, big_records(src), FAKE_SENDFILE_EINTR="2",
                           FAKE_SENDFILE_EAGAIN="1")
    assert out.endswith(expected_payload(data))
    assert [c.split()[4] for c in calls[:4]] == ["errno=4", "errno=4", "errno=11", "errno=0"]


def test_buffered_copy_continues_from_the_first_missing_byte(fakes, tmp_path, source):
    src, data = source
    out, calls = copy_with(fakes, tmp_path, big_records(src), FAKE_SENDFILE_LIMIT="4096",
                           FAKE_SENDFILE_FAIL_AFTER="6000")
    assert out.endswith(expected_payload(data))
    assert len(out) == 96 + 13_000
    counts = [c.split()[2] for c in calls]
    # 4096 + 1904 bytes in-kernel, a refusal, then the buffered copy; the
    # second record tries the in-kernel copy again first.
    assert counts == ["count=10000", "count=5904", "count=4000", "count=3000"]
    assert calls[2].split()[4] == "errno=22" and calls[3].split()[4] == "errno=22"


def test_buffered_copy_reports_a_short_source_by_its_name(fakes, tmp_path, source):
    src, data = source
    error = tmp_path / "error.txt"
    code = f"""
        import zarkload.cpp as zc
        try:
            zc.write_file({str(tmp_path / "out.zark")!r},
                          {[record(src, "a", "U8", [100], src_offset=len(data) - 40)]!r}, {{}}, 32)
        except RuntimeError as e:
            open({str(error)!r}, "w").write(str(e))
    """
    calls = io_log(fakes, tmp_path, code, FAKE_SENDFILE_FAIL_AFTER="0")
    assert [c.split()[4] for c in calls if c.startswith("sendfile")] == ["errno=22"]
    assert error.read_text() == f"{src}: failed to read ZARK tensor payload"


def test_one_descriptor_per_distinct_source_name(fakes, tmp_path, source):
    src, data = source
    alias = os.path.join(os.path.dirname(src), ".", os.path.basename(src))
    tensors = [record(src, "a", "U8", [4]), record(alias, "b", "U8", [4], payload_offset=4),
               record(src, "c", "U8", [4], payload_offset=8, src_offset=4)]
    out, calls = copy_with(fakes, tmp_path, tensors)
    assert out.endswith(data[:4] * 2 + data[4:8])
    ins = [c.split()[1] for c in calls]
    assert ins[0] == ins[2] != ins[1]


def test_file_phase_runs_without_the_interpreter_lock(fakes, tmp_path, source):
    _, calls = copy_with(fakes, tmp_path, big_records(source[0]))
    assert calls and all(c.endswith(" gil=0") for c in calls)


def test_tensors_must_be_a_list(tmp_path, source):
    with pytest.raises(TypeError):
        zc.write_file(str(tmp_path / "out.zark"), (record(source[0]),), {}, 32)
    assert not (tmp_path / "out.zark").exists()
