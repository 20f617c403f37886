"""decode_payload_fd: stored payloads in a file decoded into host or device memory."""

from __future__ import annotations

import ctypes
import os
import subprocess

import pytest
import zstandard

import zarkload.cpp as zc
from conftest import SANITIZER_PRELOAD, clean_env, run_json
from payload_cases import (NO_FD, ZERO_FIELD, Destination, PayloadFile, crc_field, io_log, open_fds,
                           sha_field, shuffle)

PATH = "model.zark"
LOGICAL = bytes(range(256)) * 24 + b"the tail of the tensor.."  # 6168 bytes: 24 divides it


def zstd_frame(data: bytes) -> bytes:
    return zstandard.ZstdCompressor(level=3).compress(data)


def zstd_cli_frame(data: bytes, *options: str) -> bytes:
    return subprocess.run(["zstd", "-q", "-c", "-5", *options], input=data, capture_output=True,
                          check=True).stdout


def decode(fd, offset, stored_nbytes, logical_nbytes, *, flags=0, codec=0, shuffle_size=0,
           checksum_type=0, checksum=ZERO_FIELD, destination=None, name="w", device=False):
    dst = destination if destination is not None else Destination(logical_nbytes)
    address = dst.address if isinstance(dst, Destination) else dst
    zc.decode_payload_fd(fd, PATH, name, offset, stored_nbytes, logical_nbytes, flags, codec,
                         shuffle_size, checksum_type, checksum, address, device)
    return dst


@pytest.fixture
def payload_file(tmp_path):
    files = []

    def make(prefix=b"\x00" * 7):
        f = PayloadFile(tmp_path / f"payload{len(files)}.bin", prefix)
        files.append(f)
        return f

    yield make
    for f in files:
        if hasattr(f, "fd"):
            os.close(f.fd)


def stored_at(payload_file, stored: bytes) -> tuple[int, int]:
    f = payload_file()
    offset = f.add(stored)
    f.fd = f.open()
    return f.fd, offset


# ---- payloads that decode ----------------------------------------------------

def raw(data):
    return data, dict()


def zstd_lib(data):
    return zstd_frame(data), dict(flags=1, codec=1)


def zstd_cli(data):
    return zstd_cli_frame(data), dict(flags=1, codec=1)


def shuffled(width):
    def build(data):
        return shuffle(data, width), dict(flags=2, shuffle_size=width)
    build.__name__ = f"shuffled{width}"
    return build


def shuffled_zstd(width):
    def build(data):
        return zstd_frame(shuffle(data, width)), dict(flags=3, codec=1, shuffle_size=width)
    build.__name__ = f"shuffled{width}_zstd"
    return build


def compressed_flag_without_codec(data):
    return data, dict(flags=1, codec=0)


ENCODINGS = [raw, zstd_lib, zstd_cli, shuffled(1), shuffled(2), shuffled(3), shuffled(4),
             shuffled(8), shuffled_zstd(2), shuffled_zstd(3), compressed_flag_without_codec]


def with_checksum(kind):
    if kind == 0:
        return dict()
    field = crc_field if kind == 1 else sha_field
    return lambda stored: dict(checksum_type=kind, checksum=field(stored))


@pytest.mark.parametrize("checksum_type", [0, 1, 2], ids=["none", "crc32", "sha256"])
@pytest.mark.parametrize("encoding", ENCODINGS, ids=lambda e: e.__name__)
def test_payloads_decode_to_their_logical_bytes(payload_file, encoding, checksum_type):
    stored, args = encoding(LOGICAL)
    if checksum_type:
        args.update(with_checksum(checksum_type)(stored))
    fd, offset = stored_at(payload_file, stored)
    assert decode(fd, offset, len(stored), len(LOGICAL), **args).bytes == LOGICAL


def test_shuffle_planes_regroup_into_elements(payload_file):
    # Twelve bytes, three elements of four: plane i holds byte i of A, B, C.
    stored = bytes.fromhex("a0 b0 c0 a1 b1 c1 a2 b2 c2 a3 b3 c3")
    fd, offset = stored_at(payload_file, stored)
    out = decode(fd, offset, 12, 12, flags=2, shuffle_size=4).bytes
    assert out == bytes.fromhex("a0 a1 a2 a3 b0 b1 b2 b3 c0 c1 c2 c3")


def test_empty_payload_reads_and_writes_nothing():
    decode(NO_FD, 0, 0, 0, destination=0)


def test_large_payload_crosses_buffer_sizes(payload_file):
    data = os.urandom(1 << 16) * 200  # 12.5 MiB: the large-buffer path
    stored = zstd_frame(data)
    fd, offset = stored_at(payload_file, stored)
    out = decode(fd, offset, len(stored), len(data), flags=1, codec=1, checksum_type=1,
                 checksum=crc_field(stored))
    assert out.bytes == data


@pytest.mark.parametrize("checksum_type", [1, 2], ids=["crc32", "sha256"])
def test_checksum_spans_every_read_block(payload_file, checksum_type):
    # Stored bytes are digested block by block as they are read; a flip in the
    # last, partial block must still be seen, and intact bytes must still match.
    stored = os.urandom(3 * (1 << 20) + 12345)
    args = with_checksum(checksum_type)(stored)
    fd, offset = stored_at(payload_file, stored)
    assert decode(fd, offset, len(stored), len(stored), **args).bytes == stored
    fd, offset = stored_at(payload_file, flipped(stored, len(stored) - 7))
    with pytest.raises(RuntimeError, match="payload checksum mismatch"):
        decode(fd, offset, len(stored), len(stored), **args)


def test_descriptor_is_neither_closed_nor_moved(payload_file):
    fd, offset = stored_at(payload_file, LOGICAL)
    os.lseek(fd, 3, os.SEEK_SET)
    decode(fd, offset, len(LOGICAL), len(LOGICAL))
    assert os.lseek(fd, 0, os.SEEK_CUR) == 3


# ---- large frames (decoded in place where the frame allows) ---------------------
#
# A large frame's stored bytes are read into the end of one buffer and
# decompressed towards its start. Frames that need more room than is kept for
# that, and frames that fail there, are decoded again the ordinary way, so every
# outcome must match one out-of-place ZSTD_decompress of the system library.

BIG = 10 << 20


def weight_like(n: int) -> bytes:
    """Bytes shaped like 16-bit weights: random low bytes, high bytes from a few
    values. ZSTD keeps about four fifths of them, in full 128 KiB blocks."""
    out = bytearray(os.urandom(n))
    out[1::2] = out[1::2].translate(bytes(0x3C + (i & 3) for i in range(256)))
    return bytes(out)


BIG_DATA = weight_like(BIG)


def libzstd_outcome(frame: bytes, capacity: int) -> bytes | str:
    """The decoded bytes, or the library's error name, of one ZSTD_decompress
    into a separate buffer of `capacity` bytes."""
    lib = ctypes.CDLL("libzstd.so.1")
    lib.ZSTD_decompress.restype = ctypes.c_size_t
    lib.ZSTD_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p,
                                    ctypes.c_size_t]
    lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
    lib.ZSTD_getErrorName.argtypes = [ctypes.c_size_t]
    lib.ZSTD_getErrorName.restype = ctypes.c_char_p
    out = ctypes.create_string_buffer(max(capacity, 1))
    got = lib.ZSTD_decompress(out, capacity, frame, len(frame))
    if lib.ZSTD_isError(got):
        return lib.ZSTD_getErrorName(got).decode()
    return out.raw[:got]


LARGE_FRAMES = {
    "library": zstd_frame,
    "cli": zstd_cli_frame,
    # 1 KiB windows make 1 KiB blocks, each with its own header.
    "small-window": lambda d: zstd_cli_frame(d, "--zstd=wlog=10"),
    # A frame header per 512 bytes: more than the room kept for in-place
    # decoding allows, so these take the ordinary path.
    "many-small-frames": lambda d: b"".join(zstd_frame(d[i:i + 512])
                                            for i in range(0, len(d), 512)),
    "two-frames": lambda d: zstd_frame(d[:BIG // 3]) + zstd_frame(d[BIG // 3:]),
    # Random bytes stay in raw blocks: the frame is larger than its content.
    "incompressible": lambda d: zstd_frame(os.urandom(len(d))),
}


@pytest.mark.parametrize("checksum_type", [0, 1], ids=["none", "crc32"])
@pytest.mark.parametrize("kind", LARGE_FRAMES)
def test_large_frames_decode(payload_file, kind, checksum_type):
    stored = LARGE_FRAMES[kind](BIG_DATA)
    expected = libzstd_outcome(stored, 2 * BIG)
    args = dict(flags=1, codec=1)
    if checksum_type:
        args.update(with_checksum(checksum_type)(stored))
    fd, offset = stored_at(payload_file, stored)
    assert decode(fd, offset, len(stored), len(expected), **args).bytes == expected


BIG_FRAME = zstd_frame(BIG_DATA)


def corrupted(at: float, xor: int = 0x5A) -> bytes:
    i = int(len(BIG_FRAME) * at)
    return BIG_FRAME[:i] + bytes([BIG_FRAME[i] ^ xor]) + BIG_FRAME[i + 1:]


# (id, stored bytes, logical size) for frames that fail or decode to other bytes.
LARGE_FAULTS = [
    ("one-byte-short-destination", BIG_FRAME, BIG - 1),
    ("one-byte-too-many", BIG_FRAME, BIG + 1),
    ("truncated", BIG_FRAME[:-1000], BIG),
    ("block-header", corrupted(6 / 1024), BIG),
    ("early-block-data", corrupted(0.01), BIG),
    ("middle", corrupted(0.5), BIG),
    ("last-block", corrupted(0.999), BIG),
    ("duplicated-tail", BIG_FRAME + BIG_FRAME[-(1 << 20):], BIG),
]


@pytest.mark.parametrize("stored,logical", [f[1:] for f in LARGE_FAULTS],
                         ids=[f[0] for f in LARGE_FAULTS])
def test_damaged_large_frames_fail_as_one_plain_decompression_would(payload_file, stored,
                                                                     logical):
    expected = libzstd_outcome(stored, logical)
    fd, offset = stored_at(payload_file, stored)
    dst = Destination(logical)
    if isinstance(expected, bytes):
        if len(expected) == logical:  # the damage went unnoticed by the library
            assert decode(fd, offset, len(stored), logical, flags=1, codec=1,
                          destination=dst).bytes == expected
            return
        expected = "decoded length mismatch"
    with pytest.raises(RuntimeError) as e:
        decode(fd, offset, len(stored), logical, flags=1, codec=1, destination=dst)
    assert str(e.value) == "ZARK ZSTD payload decompression failed: " + expected
    assert dst.untouched()


def test_large_frame_checksum_mismatch_leaves_the_destination_untouched(payload_file):
    fd, offset = stored_at(payload_file, corrupted(0.5))
    dst = Destination(BIG)
    with pytest.raises(RuntimeError) as e:
        decode(fd, offset, len(BIG_FRAME), BIG, flags=1, codec=1, destination=dst,
               **with_checksum(2)(BIG_FRAME))
    assert str(e.value) == f"{PATH}: tensor w payload checksum mismatch"
    assert dst.untouched()


# The peak resident size of this process (not of the parent it was forked
# from, which ru_maxrss would carry over).
PEAK_SCRIPT = """
    import ctypes, json, os, re
    import zarkload.cpp as zc

    def peak():
        with open("/proc/self/status") as f:
            return int(re.search(r"VmHWM:\\s+(\\d+) kB", f.read()).group(1)) << 10

    fd = os.open({path!r}, os.O_RDONLY)
    dst = zc.cpu_malloc({logical})
    ctypes.memset(dst, 0, {logical})
    before = peak()
    zc.decode_payload_fd(fd, "P", "w", 0, {stored}, {logical}, {flags}, 1, 2, 0, bytes(32), dst,
                         False)
    print(json.dumps(peak() - before))
    zc.cpu_free(dst)
    os.close(fd)
"""


@pytest.mark.skipif("libasan" in SANITIZER_PRELOAD,
                    reason="AddressSanitizer holds freed blocks in quarantine")
@pytest.mark.parametrize("flags", [1, 3], ids=["plain", "byte-shuffled"])
def test_large_frame_decode_peak_memory(tmp_path, flags):
    # Plain frames decode in the memory of their output (plus a little room);
    # byte-shuffled ones take the ordinary path: a stored buffer and a decoded
    # one, then the decoded one and the un-shuffled one.
    logical = 64 << 20
    frame = zstd_frame(weight_like(logical))
    path = tmp_path / "frame.zst"
    path.write_bytes(frame)
    peak, _ = run_json(PEAK_SCRIPT.format(path=str(path), logical=logical, stored=len(frame),
                                          flags=flags))
    bound = logical + len(frame) // 2 if flags == 1 else 2 * logical
    assert logical - (4 << 20) < peak < bound + (4 << 20)


# Stored bytes that claim 6 GiB of output without holding it. Each decode runs
# in an interpreter whose address space is far smaller than the claim, so a
# buffer sized from the claim fails as MemoryError instead of the frame's
# own error.
CLAIM = 6 << 30
FRAME_HEADER_CLAIMING_6_GIB = (b"\x28\xb5\x2f\xfd" + bytes([0xC0, 0x50]) +
                               CLAIM.to_bytes(8, "little"))
CLAIMS = {
    "garbage": os.urandom(300 << 10),
    "header-then-garbage": FRAME_HEADER_CLAIMING_6_GIB + os.urandom(300 << 10),
    # Large enough for the in-place decode to be considered.
    "large-header-then-garbage": FRAME_HEADER_CLAIMING_6_GIB + os.urandom(6 << 20),
    # A real frame, which holds far less than its claimed logical size.
    "small-real-frame": zstd_frame(bytes(1 << 20)),
}

CLAIM_SCRIPT = """
    import json, os
    import zarkload.cpp as zc
    fd = os.open({path!r}, os.O_RDONLY)
    try:
        zc.decode_payload_fd(fd, "P", "w", 0, {stored}, {logical}, 1, 1, 0, 0, bytes(32), 1,
                             False)
        print(json.dumps("decoded"))
    except (RuntimeError, MemoryError) as e:
        print(json.dumps(type(e).__name__ + ": " + str(e)))
"""


@pytest.mark.parametrize("stored", CLAIMS.values(), ids=CLAIMS)
def test_memory_follows_the_frame_not_the_claimed_size(tmp_path, stored):
    path = tmp_path / "claim.bin"
    path.write_bytes(stored)
    got, _ = run_json(CLAIM_SCRIPT.format(path=str(path), stored=len(stored), logical=CLAIM),
                      memory_cap=768 << 20)
    assert got.startswith("RuntimeError: ZARK ZSTD payload decompression failed: ")


# ---- failures ------------------------------------------------------------------

def flipped(stored: bytes, at: int = 5) -> bytes:
    return stored[:at] + bytes([stored[at] ^ 0x40]) + stored[at + 1:]


FRAME = zstd_frame(LOGICAL)
SHORT_FRAME = zstd_frame(LOGICAL[:-1])
CRC_BYTE4 = crc_field(LOGICAL)[:4] + b"\x01" + bytes(27)

# (id, stored bytes, decode arguments, exact message). P is the path, w the name.
FAILURES = [
    ("unknown-flags", LOGICAL, dict(flags=4), "P: tensor w has unknown tensor flags"),
    ("uncompressed-with-codec", LOGICAL, dict(flags=0, codec=1),
     "P: tensor w is uncompressed but has a non-NONE codec"),
    ("zero-shuffle-size", LOGICAL, dict(flags=2, shuffle_size=0),
     "P: tensor w has zero shuffle element size"),
    ("crc-field-byte-4", LOGICAL, dict(checksum_type=1, checksum=CRC_BYTE4),
     "P: CRC32 payload checksum must use only the first 4 bytes"),
    ("checksum-less-nonzero-field", LOGICAL, dict(checksum=b"\x01" + bytes(31)),
     "P: checksum-less payload must use a zero checksum field"),
    ("unknown-checksum-kind", LOGICAL, dict(checksum_type=3),
     "P: payload uses unknown checksum type"),
    ("crc-mismatch", flipped(LOGICAL), dict(checksum_type=1, checksum=crc_field(LOGICAL)),
     "P: tensor w payload checksum mismatch"),
    ("sha-mismatch", flipped(FRAME), dict(flags=1, codec=1, checksum_type=2,
                                          checksum=sha_field(FRAME)),
     "P: tensor w payload checksum mismatch"),
    # The checksum is verified before the codec is looked at.
    ("mismatch-before-codec", flipped(LOGICAL), dict(flags=1, codec=2, checksum_type=1,
                                                     checksum=crc_field(LOGICAL)),
     "P: tensor w payload checksum mismatch"),
    ("unknown-codec", LOGICAL, dict(flags=1, codec=2),
     "ZARK payload uses unknown compression codec; only ZSTD is supported"),
    ("codec-none-wrong-size", LOGICAL[:-1], dict(flags=1, codec=0),
     "P: tensor w decoded size differs from logical size"),
    ("raw-wrong-size", LOGICAL[:-1], dict(), "P: tensor w stored size differs from logical size"),
    ("frame-too-short", SHORT_FRAME, dict(flags=1, codec=1),
     "ZARK ZSTD payload decompression failed: decoded length mismatch"),
    ("frame-too-long", zstd_frame(LOGICAL + b"!"), dict(flags=1, codec=1),
     "ZARK ZSTD payload decompression failed: Destination buffer is too small"),
    ("not-a-frame", LOGICAL, dict(flags=1, codec=1),
     "ZARK ZSTD payload decompression failed: Unknown frame descriptor"),
    ("shuffle-not-divisible", LOGICAL[:10], dict(flags=2, shuffle_size=4),
     "ZARK byte-shuffled payload length is not divisible by element size"),
]


@pytest.mark.parametrize("stored,args,message", [f[1:] for f in FAILURES],
                         ids=[f[0] for f in FAILURES])
def test_failures_name_their_cause_and_leave_the_destination_untouched(
        payload_file, stored, args, message):
    fd, offset = stored_at(payload_file, stored)
    logical_nbytes = 10 if message.startswith("ZARK byte-shuffled") else len(LOGICAL)
    dst = Destination(logical_nbytes)
    with pytest.raises(RuntimeError) as e:
        decode(fd, offset, len(stored), logical_nbytes, destination=dst, **args)
    assert str(e.value) == message.replace("P:", PATH + ":")
    assert dst.untouched()


@pytest.mark.parametrize("args", [dict(flags=4), dict(codec=1), dict(flags=2, shuffle_size=0),
                                  dict(checksum=bytes(31)), dict(checksum=bytes(33))],
                         ids=["flags", "codec", "shuffle", "checksum31", "checksum33"])
def test_description_faults_are_found_before_any_read(args):
    # NO_FD would fail any read, so reaching the read would change the message.
    with pytest.raises(RuntimeError) as e:
        decode(NO_FD, 0, 16, 16, **args)
    assert "failed to read" not in str(e.value)
    if "checksum" in args:
        assert str(e.value) == "ZARK tensor checksum field must be 32 bytes"


@pytest.mark.parametrize("offset_past_end", [0, 1, 1 << 40])
def test_stored_range_past_end_of_file_fails_as_a_read(payload_file, offset_past_end):
    fd, offset = stored_at(payload_file, LOGICAL)
    with pytest.raises(RuntimeError) as e:
        decode(fd, offset + offset_past_end, len(LOGICAL) + 1, len(LOGICAL) + 1)
    assert str(e.value) == f"{PATH}: failed to read ZARK tensor payload"


def test_huge_stored_size_is_refused_without_reserving_it(payload_file):
    fd, offset = stored_at(payload_file, LOGICAL)
    with pytest.raises(RuntimeError, match="failed to read ZARK tensor payload"):
        decode(fd, offset, 1 << 62, 16)


def test_null_destination_fails_only_after_decoding(payload_file):
    fd, offset = stored_at(payload_file, flipped(LOGICAL))
    args = dict(checksum_type=1, checksum=crc_field(LOGICAL), destination=0)
    with pytest.raises(RuntimeError, match="checksum mismatch"):
        decode(fd, offset, len(LOGICAL), len(LOGICAL), **args)
    fd, offset = stored_at(payload_file, LOGICAL)
    with pytest.raises(RuntimeError) as e:
        decode(fd, offset, len(LOGICAL), len(LOGICAL), destination=0)
    assert str(e.value) == "ZARK decode destination pointer is null"


@pytest.mark.parametrize("bad", [dict(checksum=bytearray(32)), dict(checksum="0" * 32),
                                 dict(offset=-1), dict(flags=1 << 32)],
                         ids=["bytearray", "str", "negative", "too-wide"])
def test_binding_rejects_wrong_argument_types(bad):
    args = dict(offset=0, flags=0, checksum=ZERO_FIELD)
    args.update(bad)
    with pytest.raises(TypeError):
        zc.decode_payload_fd(NO_FD, PATH, "w", args["offset"], 0, 0, args["flags"], 0, 0, 0,
                             args["checksum"], 0, False)


def test_failures_leave_no_descriptor_open(payload_file):
    fd, offset = stored_at(payload_file, LOGICAL)
    before = open_fds()
    for args in (dict(flags=1, codec=1), dict(checksum_type=1, checksum=crc_field(b"x"))):
        with pytest.raises(RuntimeError):
            decode(fd, offset, len(LOGICAL), len(LOGICAL), **args)
    assert open_fds() == before


# ---- device destinations (fresh interpreters with a stand-in runtime) -----------

DEVICE_SCRIPT = """
    import json, os, sys
    import zarkload.cpp as zc
    sys.path.insert(0, {tests!r})
    from payload_cases import Destination
    fd = os.open({path!r}, os.O_RDONLY)
    if {load!r} is not None:
        zc.load_library_functions({load!r})
    dst = Destination({size})
    try:
        zc.decode_payload_fd(fd, "P", "w", 0, {stored}, {size}, 1, 1, 0, 0, bytes(32),
                             dst.address, True)
        result = dst.bytes.hex()
    except RuntimeError as e:
        result = str(e)
    print(json.dumps(result))
"""


def device_decode(tmp_path, *, load, env=None):
    frame = zstd_frame(LOGICAL)
    path = tmp_path / "frame.bin"
    path.write_bytes(frame)
    script = DEVICE_SCRIPT.format(tests=os.path.dirname(__file__), path=str(path), load=load,
                                  size=len(LOGICAL), stored=len(frame))
    result, _ = run_json(script, env=env)
    return result


def test_device_copy_goes_through_the_runtime(fakes, tmp_path):
    log = tmp_path / "calls.log"
    env = clean_env(FAKE_CUDA_CALL_LOG=str(log))
    result = device_decode(tmp_path, load=fakes.path("cuda"), env=env)
    assert bytes.fromhex(result) == LOGICAL
    calls = log.read_text().splitlines()
    assert calls[-2:] == [f"memcpy count={len(LOGICAL)} kind=1", "synchronize"]


@pytest.mark.parametrize("setting,message", [
    ("FAKE_CUDA_COPY_STATUS", "ZARK decode cudaMemcpy HostToDevice failed"),
    ("FAKE_CUDA_SYNC_STATUS", "ZARK decode cudaDeviceSynchronize failed"),
])
def test_device_copy_failures(fakes, tmp_path, setting, message):
    env = clean_env(**{setting: "1"})
    assert device_decode(tmp_path, load=fakes.path("cuda"), env=env) == message


def test_device_destination_needs_a_loaded_runtime(tmp_path):
    result = device_decode(tmp_path, load=None)
    assert result == "ZARK decode destination is GPU but GPU runtime is not loaded"


def test_device_destination_over_host_substitutes(tmp_path):
    result = device_decode(tmp_path, load=str(tmp_path / "no-such-runtime.so"))
    assert bytes.fromhex(result) == LOGICAL


def test_file_work_runs_without_the_interpreter_lock(fakes, tmp_path):
    path = tmp_path / "payload.bin"
    path.write_bytes(LOGICAL)
    code = f"""
        import ctypes, os
        import zarkload.cpp as zc
        buf = ctypes.create_string_buffer({len(LOGICAL)})
        fd = os.open({str(path)!r}, os.O_RDONLY)
        zc.decode_payload_fd(fd, "P", "w", 0, {len(LOGICAL)}, {len(LOGICAL)}, 0, 0, 0, 0,
                             bytes(32), ctypes.addressof(buf), False)
    """
    reads = [line for line in io_log(fakes, tmp_path, code)
             if line.startswith(f"pread count={len(LOGICAL)} ")]
    assert reads == [f"pread count={len(LOGICAL)} gil=0"]
