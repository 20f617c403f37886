"""decode_chunks_fd: tensors stored as independently decodable chunks."""

from __future__ import annotations

import os

import pytest
import zstandard

import zarkload
import zarkload.cpp as zc
from zarkload import _native
from conftest import clean_env, run_json
from payload_cases import (NO_FD, Destination, PayloadFile, crc_field, io_log, open_fds,
                           sha_field, shuffle)

PATH = "model.zark"
BASE = 40  # payload_base: chunk payload offsets count from here
TENSOR = os.urandom(512) + bytes(1024) + bytes(range(256)) * 4 + b"end." * 16  # 2624 bytes

# Chunk layouts: (logical size, flags, codec, checksum kind). All sizes are
# multiples of the shuffle element size 4.
LAYOUT = [
    (512, 0, 0, 0),     # raw; checksum-less chunks carry no "checksum" key
    (1024, 1, 1, 1),    # ZSTD, CRC-32
    (512, 2, 0, 2),     # byte-shuffled, SHA-256
    (512, 3, 1, 1),     # byte-shuffled then ZSTD, CRC-32
    (64, 1, 1, 0),      # ZSTD, no checksum
]
SHUFFLE = 4


def encode_chunk(logical: bytes, flags: int) -> bytes:
    stored = shuffle(logical, SHUFFLE) if flags & 2 else logical
    return zstandard.ZstdCompressor().compress(stored) if flags & 1 else stored


class ChunkedTensor:
    """Chunks of TENSOR written to a file in reverse order of their logical
    offsets (so stored and logical order differ), with their chunk dicts."""

    def __init__(self, path, layout=LAYOUT, first_id=10):
        self.file = PayloadFile(path, prefix=b"\xee" * BASE)
        pieces, offset = [], 0
        for i, (size, flags, codec, kind) in enumerate(layout):
            logical = TENSOR[offset:offset + size]
            stored = encode_chunk(logical, flags)
            pieces.append((i, offset, size, stored, flags, codec, kind))
            offset += size
        self.logical_nbytes = offset
        self.chunks = [None] * len(pieces)
        for i, logical_offset, size, stored, flags, codec, kind in reversed(pieces):
            chunk = dict(tensor_id=7, chunk_id=first_id + i, logical_offset=logical_offset,
                         logical_size=size, payload_offset=self.file.add(stored) - BASE,
                         stored_size=len(stored), codec=codec, flags=flags, checksum_type=kind)
            if kind:
                chunk["checksum"] = (crc_field if kind == 1 else sha_field)(stored)
            self.chunks[i] = chunk
        self.fd = self.file.open()

    def stored(self, i: int) -> tuple[int, int]:
        c = self.chunks[i]
        return BASE + c["payload_offset"], c["stored_size"]

    def corrupt(self, i: int) -> None:
        offset, _ = self.stored(i)
        with open(self.file.path, "r+b") as f:
            f.seek(offset + 2)
            f.write(b"\xff\xfe")

    def decode(self, chunks=None, destination=None, logical_nbytes=None, fd=None, device=False):
        dst = destination or Destination(self.logical_nbytes)
        zc.decode_chunks_fd(self.fd if fd is None else fd, PATH, "w", BASE,
                            self.chunks if chunks is None else chunks,
                            self.logical_nbytes if logical_nbytes is None else logical_nbytes,
                            SHUFFLE, dst.address, device)
        return dst


@pytest.fixture
def tensor(tmp_path):
    t = ChunkedTensor(tmp_path / "chunks.bin")
    yield t
    os.close(t.fd)


def test_chunks_decode_into_their_logical_ranges(tensor):
    assert tensor.decode().bytes == TENSOR[:tensor.logical_nbytes]


@pytest.mark.parametrize("kind", [bytes, bytearray, lambda b: b.decode("latin-1")],
                         ids=["bytes", "bytearray", "str"])
def test_checksum_accepts_byte_strings(tensor, kind):
    # A str goes in as its UTF-8 bytes, so only ASCII survives unchanged: use
    # the checksum-less chunk, whose field is all zero.
    chunks = [dict(c) for c in tensor.chunks]
    chunks[0]["checksum"] = kind(bytes(32))
    assert tensor.decode(chunks).bytes == TENSOR[:tensor.logical_nbytes]


def test_missing_checksum_key_compares_a_zero_crc(tensor):
    chunks = [dict(c) for c in tensor.chunks]
    del chunks[1]["checksum"]
    with pytest.raises(RuntimeError) as e:
        tensor.decode(chunks)
    assert str(e.value) == f"{PATH}: tensor w chunk 11 checksum mismatch"


def test_empty_list_for_an_empty_tensor_does_nothing():
    zc.decode_chunks_fd(NO_FD, PATH, "w", 0, [], 0, 0, 0, False)


# ---- validation before any read -----------------------------------------------

def reorder(chunks):
    return [chunks[1], chunks[0]] + chunks[2:]


def with_field(i, **fields):
    return lambda chunks: [dict(c, **fields) if j == i else c for j, c in enumerate(chunks)]


VALIDATION = [
    ("reversed", reorder, None, " has non-contiguous chunk logical ranges"),
    ("zero-size", with_field(4, logical_size=0), None, " has zero-sized chunk"),
    ("short-cover", lambda c: c[:-1], None, " chunks do not cover logical tensor bytes"),
    ("empty-list", lambda c: [], None, " chunks do not cover logical tensor bytes"),
    ("long-cover", lambda c: c, 10_000, " chunks do not cover logical tensor bytes"),
    ("shuffle-size", with_field(2, logical_size=510), None, " chunk has incompatible shuffle size"),
]


@pytest.mark.parametrize("change,logical_nbytes,message", [v[1:] for v in VALIDATION],
                         ids=[v[0] for v in VALIDATION])
def test_list_is_validated_as_a_whole_before_any_read(tensor, change, logical_nbytes, message):
    dst = Destination(tensor.logical_nbytes)
    with pytest.raises(RuntimeError) as e:
        tensor.decode(change(tensor.chunks), dst, logical_nbytes, fd=NO_FD)
    assert str(e.value) == f"{PATH}: tensor w{message}"
    assert dst.untouched()


def wrapped_positions(tensor):
    """Every chunk offset lifted so that with a payload base near 2^64 the sum
    wraps round to the chunk's real position."""
    base = 2**64 - 8
    return base, [dict(c, payload_offset=c["payload_offset"] + BASE + 8) for c in tensor.chunks]


def end_past_2_64(tensor):
    chunks = list(tensor.chunks)
    chunks[4] = dict(chunks[4], payload_offset=2**64 - 1 - BASE)
    return BASE, chunks


@pytest.mark.parametrize("layout,chunk_id", [(wrapped_positions, 10), (end_past_2_64, 14)],
                         ids=["start-wraps", "end-wraps"])
def test_chunk_positions_past_2_64_are_refused_before_any_chunk(tensor, layout, chunk_id):
    # A wrapped position would read whatever lies at the low offset it wraps to.
    base, chunks = layout(tensor)
    dst = Destination(tensor.logical_nbytes)
    with pytest.raises(RuntimeError) as e:
        zc.decode_chunks_fd(tensor.fd, PATH, "w", base, chunks, tensor.logical_nbytes, SHUFFLE,
                            dst.address, False)
    assert str(e.value) == f"{PATH}: tensor w chunk {chunk_id} payload range overflows"
    assert dst.untouched()


# ---- conversion before any file access --------------------------------------------

def without(key):
    return lambda chunks: chunks[:-1] + [{k: v for k, v in chunks[-1].items() if k != key}]


CONVERSION = [
    ("missing-key", without("stored_size"), KeyError, None),
    ("float", with_field(4, codec=1.0), RuntimeError, None),
    ("negative", with_field(4, logical_offset=-1), RuntimeError, None),
    ("too-wide", with_field(4, chunk_id=1 << 32), RuntimeError, None),
    ("checksum-31", with_field(4, checksum=bytes(31)), RuntimeError,
     "ZARK chunk checksum field must be 32 bytes"),
    ("checksum-int", with_field(4, checksum=0), RuntimeError, None),
    ("not-a-dict", lambda c: c[:-1] + [tuple(c[-1].values())], TypeError,
     "decode_chunks_fd: chunks[4] must be a dict, not tuple"),
    ("none", lambda c: c + [None], TypeError, "decode_chunks_fd: chunks[5] must be a dict, not NoneType"),
]


@pytest.mark.parametrize("change,error,message", [c[1:] for c in CONVERSION],
                         ids=[c[0] for c in CONVERSION])
def test_conversion_errors_come_before_any_chunk_is_decoded(tensor, change, error, message):
    # The fault sits in the last element; nothing before it may be written.
    dst = Destination(tensor.logical_nbytes)
    with pytest.raises(error) as e:
        tensor.decode(change(tensor.chunks), dst)
    if message:
        assert str(e.value) == message
    assert dst.untouched()


def test_bools_count_as_ints(tensor):
    chunks = [dict(c) for c in tensor.chunks]
    chunks[0]["tensor_id"] = True
    assert tensor.decode(chunks).bytes == TENSOR[:tensor.logical_nbytes]


def test_tuple_list_is_rejected_by_the_binding(tensor):
    with pytest.raises(TypeError):
        zc.decode_chunks_fd(tensor.fd, PATH, "w", BASE, tuple(tensor.chunks),
                            tensor.logical_nbytes, SHUFFLE, 0, False)


# ---- failing chunks --------------------------------------------------------------------

def test_failing_chunk_stops_the_call_after_the_chunks_before_it(tensor):
    tensor.corrupt(3)
    dst = Destination(tensor.logical_nbytes)
    with pytest.raises(RuntimeError) as e:
        tensor.decode(destination=dst)
    assert str(e.value) == f"{PATH}: tensor w chunk 13 checksum mismatch"
    done = sum(c["logical_size"] for c in tensor.chunks[:3])
    assert dst.bytes[:done] == TENSOR[:done]
    assert dst.untouched(done)


def test_chunk_messages_carry_the_decimal_chunk_id(tmp_path):
    t = ChunkedTensor(tmp_path / "c.bin", first_id=0)
    t.corrupt(3)
    with pytest.raises(RuntimeError) as e:
        t.decode()
    assert str(e.value) == f"{PATH}: tensor w chunk 3 checksum mismatch"
    os.close(t.fd)


def test_unknown_chunk_flags_use_the_tensor_message(tensor):
    chunks = with_field(1, flags=4)(tensor.chunks)
    with pytest.raises(RuntimeError) as e:
        tensor.decode(chunks)
    assert str(e.value) == f"{PATH}: tensor w has unknown tensor flags"


def test_null_destination_fails_at_the_first_chunk(tensor):
    with pytest.raises(RuntimeError) as e:
        zc.decode_chunks_fd(tensor.fd, PATH, "w", BASE, tensor.chunks, tensor.logical_nbytes,
                            SHUFFLE, 0, False)
    assert str(e.value) == "ZARK decode destination pointer is null"


# A chunk's failure has the kind a whole payload's has: zarkload._native
# raises its class, zarkload.cpp a plain RuntimeError, both with the words
# zarkload.cpp has always given it.
@pytest.mark.parametrize("change,error,words", [
    # A ZSTD frame without a checksum of its own, its magic damaged.
    (lambda t: t.corrupt(4) or t.chunks, zarkload.CorruptFileError,
     "ZARK ZSTD payload decompression failed: Unknown frame descriptor"),
    (lambda t: with_field(1, codec=7)(t.chunks), zarkload.UnsupportedError,
     "ZARK payload uses unknown compression codec; only ZSTD is supported"),
], ids=["damaged-frame", "unknown-codec"])
def test_chunk_failures_carry_their_kind(tensor, change, error, words):
    chunks = change(tensor)
    dst = Destination(tensor.logical_nbytes)
    with pytest.raises(RuntimeError) as plain:
        tensor.decode(chunks, destination=dst)
    with pytest.raises(error) as kinded:
        _native.decode_chunks_fd(tensor.fd, PATH, "w", BASE, chunks, tensor.logical_nbytes,
                                 SHUFFLE, dst.address, False)
    assert type(plain.value) is RuntimeError
    assert str(plain.value) == str(kinded.value) == words


def test_failures_leave_no_descriptor_open(tensor):
    before = open_fds()
    tensor.corrupt(1)
    with pytest.raises(RuntimeError):
        tensor.decode()
    assert open_fds() == before


# ---- device destinations (fresh interpreters with a stand-in runtime) ----------------

DEVICE_SCRIPT = """
    import json, os, sys
    sys.path.insert(0, {tests!r})
    import zarkload.cpp as zc
    from payload_cases import Destination
    zc.load_library_functions({runtime!r})
    chunks = {chunks!r}
    fd = os.open({path!r}, os.O_RDONLY)
    dst = Destination({size})
    address = dst.address if {destination!r} is None else {destination!r}
    try:
        zc.decode_chunks_fd(fd, "P", "w", {base}, chunks, {size}, {shuffle}, address, True)
        print(json.dumps(dst.bytes.hex()))
    except RuntimeError as e:
        print(json.dumps(str(e)))
"""


def device_decode(fakes, tensor, tmp_path, destination=None, **settings):
    script = DEVICE_SCRIPT.format(tests=os.path.dirname(__file__), runtime=fakes.path("cuda"),
                                  chunks=tensor.chunks, path=str(tensor.file.path),
                                  size=tensor.logical_nbytes, destination=destination, base=BASE,
                                  shuffle=SHUFFLE)
    log = tmp_path / "calls.log"
    result, _ = run_json(script, env=clean_env(FAKE_CUDA_CALL_LOG=str(log), **settings))
    return result, log.read_text().splitlines()


def test_each_chunk_is_copied_and_synchronized(fakes, tensor, tmp_path):
    result, calls = device_decode(fakes, tensor, tmp_path)
    assert bytes.fromhex(result) == TENSOR[:tensor.logical_nbytes]
    copies = [line for line in calls if line.startswith(("memcpy", "synchronize"))]
    expected = []
    for c in tensor.chunks:
        expected += [f"memcpy count={c['logical_size']} kind=1", "synchronize"]
    assert copies == expected


def test_destination_overflow_is_found_after_the_chunk_decoded(fakes, tensor, tmp_path):
    # The first chunk's copy is discarded by the stand-in; the second chunk's
    # target wraps past the top of the address space.
    top = (1 << 64) - 16
    result, calls = device_decode(fakes, tensor, tmp_path, destination=top,
                                  FAKE_CUDA_COPY_DISCARD="1")
    assert result == "P: tensor w destination pointer overflows"
    assert [line for line in calls if line.startswith("memcpy")] == [
        f"memcpy count={tensor.chunks[0]['logical_size']} kind=1 discarded"]


def test_file_work_runs_without_the_interpreter_lock(fakes, tensor, tmp_path):
    code = f"""
        import ctypes, os
        import zarkload.cpp as zc
        buf = ctypes.create_string_buffer({tensor.logical_nbytes})
        fd = os.open({str(tensor.file.path)!r}, os.O_RDONLY)
        zc.decode_chunks_fd(fd, "P", "w", {BASE}, {tensor.chunks!r}, {tensor.logical_nbytes},
                            {SHUFFLE}, ctypes.addressof(buf), False)
    """
    sizes = {c["stored_size"] for c in tensor.chunks}
    reads = [line for line in io_log(fakes, tmp_path, code)
             if int(line.split()[1].split("=")[1]) in sizes]
    assert len(reads) == len(tensor.chunks)
    assert all(line.endswith(" gil=0") for line in reads)
