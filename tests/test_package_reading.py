"""Reading containers through zarkload.open / load: where the bytes come from,
what a load verifies, how bad files fail, and how the file's lifetime meets
loads running in other threads."""

from __future__ import annotations

import dataclasses
import os
import struct
import subprocess
import sys
import threading
import tracemalloc
import zlib

import numpy as np
import pytest

import zarkload
from zarkload.format.records import CHUNK_KEYS, Record, TensorInfo
from conftest import SANITIZER_PRELOAD, clean_env, run_python
from payload_cases import shuffled_layouts
from zark_builder import Chunk, Container, Tensor, entries, u32, u64

RNG = np.random.default_rng(99)


def crc_field(data: bytes) -> bytes:
    return struct.pack("<I", zlib.crc32(data)) + bytes(28)


def zstd_frame(data: bytes) -> bytes:
    zstandard = pytest.importorskip("zstandard")
    return zstandard.ZstdCompressor(level=3).compress(data)


# ---- everything comes from the file that was opened ------------------------------


@pytest.mark.parametrize("options", [
    {}, {"checksum": "crc32"}, {"checksum": "sha256"}, {"compression": "zstd"},
], ids=["raw", "crc32", "sha256", "zstd"])
def test_replacing_the_path_does_not_change_what_an_open_file_reads(tmp_path, options):
    path = tmp_path / "m.zark"
    old = {"big": np.arange(1 << 16, dtype=np.int32), "small": np.arange(10, dtype=np.int16),
           "tiny": np.ones(3, np.float32)}
    new = {k: (v + 7).astype(v.dtype) for k, v in old.items()}
    zarkload.save(old, path, **options)
    with zarkload.open(path) as f:
        zarkload.save(new, tmp_path / "other.zark", **options)
        os.replace(tmp_path / "other.zark", path)
        got = f.load()
        one = f.get("big")
    for name, expected in old.items():
        assert np.array_equal(got[name], expected), name
    assert np.array_equal(one, old["big"])


# ---- close() and loads in other threads ------------------------------------------------


@pytest.mark.parametrize("checksum", [None, "crc32"])
def test_close_waits_for_a_load_running_in_another_thread(tmp_path, checksum):
    path, decoy = tmp_path / "m.zark", tmp_path / "decoy.zark"
    data = {"a": np.arange(100, dtype=np.int64), "b": np.arange(5000, dtype=np.float32)}
    zarkload.save(data, path, checksum=checksum)
    zarkload.save({k: v * 0 for k, v in data.items()}, decoy, checksum=checksum)
    f = zarkload.open(path)
    named, go_on = threading.Event(), threading.Event()

    def names():  # the load is running while it takes its names
        yield "a"
        named.set()
        go_on.wait(10)
        yield "b"

    result: dict = {}

    def load() -> None:
        try:
            result["arrays"] = f.load(names())
        except BaseException as e:  # noqa: BLE001 - reported below
            result["error"] = e

    loader = threading.Thread(target=load)
    loader.start()
    assert named.wait(10)
    closer = threading.Thread(target=f.close)
    closer.start()
    closer.join(0.5)
    # Were the descriptor closed now, the next open would take its number.
    decoy_fd = os.open(decoy, os.O_RDONLY) if not closer.is_alive() else None
    go_on.set()
    loader.join(10)
    closer.join(10)
    if decoy_fd is not None:
        os.close(decoy_fd)
    assert "error" not in result, result.get("error")
    for name, expected in data.items():
        assert np.array_equal(result["arrays"][name], expected)
    assert decoy_fd is None, "close() returned while a load was still running"
    assert f.closed
    with pytest.raises(ValueError, match="closed"):
        f.load()


# ---- checksums are verified whatever the logical size -------------------------------


@pytest.mark.parametrize("kind", [1, 2])
def test_checksum_of_an_emptied_tensor_is_still_verified(tmp_path, kind):
    # A checksummed tensor whose stored dimension was set to 0: no stored
    # bytes remain, and the digest of nothing does not match the field.
    data = np.arange(4, dtype=np.float32).tobytes()
    import hashlib
    field = crc_field(data) if kind == 1 else hashlib.sha256(data).digest()
    path = tmp_path / "m.zark"
    path.write_bytes(Container([Tensor("a", "F32", (0,), checksum_type=kind, checksum=field)],
                               payload=data).build())
    with zarkload.open(path) as f:
        with pytest.raises(zarkload.ZarkError, match="tensor a payload checksum mismatch"):
            f.load()
        with pytest.raises(zarkload.ZarkError, match="checksum mismatch"):
            f.get("a")


def test_a_real_checksum_of_no_bytes_passes(tmp_path):
    path = tmp_path / "m.zark"
    zarkload.save({"e": np.zeros((0, 3), np.float32)}, path, checksum="crc32")
    assert zarkload.load(path)["e"].shape == (0, 3)


@pytest.mark.parametrize("checksum", ["crc32", "sha256"])
@pytest.mark.parametrize("where", ["first", "last"])
def test_corrupt_checksummed_tensor_returns_nothing(tmp_path, checksum, where):
    path = tmp_path / "m.zark"
    big = RNG.integers(0, 1 << 30, size=(48 << 20) // 4, dtype=np.int32)
    zarkload.save({"big": big, "small": np.arange(7)}, path, checksum=checksum)
    with zarkload.open(path) as f:
        offset = f.header_length + f.info("big").payload_offset
    offset += 3 if where == "first" else big.nbytes - 1
    with open(path, "r+b") as fh:
        fh.seek(offset)
        byte = fh.read(1)
        fh.seek(offset)
        fh.write(bytes([byte[0] ^ 1]))
    for threads in (1, 4):
        with pytest.raises(zarkload.ZarkError, match="tensor big payload checksum mismatch"):
            zarkload.load(path, threads=threads)
    assert np.array_equal(zarkload.load(path, ["small"])["small"], np.arange(7))


# ---- bad files fail with ZarkError, before memory is reserved -----------------------------


def _tensor_file(tensor: Tensor, payload: bytes = b"", metadata=None) -> bytes:
    return Container([tensor], metadata=metadata or {}, payload=payload).build()


def _raw_metadata(key: bytes, value: bytes) -> bytes:
    """A container whose one metadata entry has a string value, both given as bytes."""
    body = (b"ZARK" + u32(1) + u64(0) + u64(1) + u64(len(key)) + key + u32(11)
            + u64(len(value)) + value)
    return body + bytes(-len(body) % 32)


BAD_FILES = {
    "name not UTF-8": (_tensor_file(Tensor(b"w\xff", "U8", (2,)), b"ab"), "not valid UTF-8"),
    "storage format not UTF-8": (
        _tensor_file(Tensor("w", "U8", (2,), storage_format=b"raw\xc3"), b"ab"),
        "not valid UTF-8"),
    "metadata key not UTF-8": (_raw_metadata(b"k\xfe", b"v"), "not valid UTF-8"),
    "metadata value not UTF-8": (_raw_metadata(b"k", b"\xc0\x80"), "not valid UTF-8"),
    "rank 65": (_tensor_file(Tensor("w", "U8", (1,) * 65), b"a"), "65 dimensions"),
    "dimension beyond any array": (
        _tensor_file(Tensor("w", "U8", (0, 1 << 63))), "cannot be held in an array"),
    "1 TiB claimed by a compressed payload": (
        _tensor_file(Tensor("w", "U8", (1 << 40,), stored_nbytes=100, tensor_flags=1, codec=1),
                     bytes(100)), "more than its 100 stored bytes can decode to"),
    "1 TiB claimed by a compressed chunk": (
        Container([Tensor("w", "U8", (1 << 40,), storage_format="chunked_raw_dense",
                          stored_nbytes=0)],
                  chunks=[Chunk(0, 0, 0, 1 << 40, 0, 64, codec=1, flags=1)],
                  payload=bytes(64)).build(), "more than its 64 stored bytes can decode to"),
    "uncompressed payload shorter than its tensor": (
        _tensor_file(Tensor("w", "U8", (1 << 40,), storage_format="odd_format",
                            stored_nbytes=8), bytes(8)), "stored size differs"),
}


@pytest.mark.parametrize("case", list(BAD_FILES), ids=list(BAD_FILES))
def test_bad_files_fail_with_zark_error(tmp_path, case):
    data, message = BAD_FILES[case]
    path = tmp_path / "bad.zark"
    path.write_bytes(data)
    with pytest.raises(zarkload.ZarkError, match=message) as e:
        with zarkload.open(path) as f:
            f.load()
    assert str(path) in str(e.value)
    assert len(str(e.value).splitlines()) == 1


# ---- a huge directory opens without an object per tensor -----------------------------------


def test_opening_builds_objects_only_for_tensors_touched(tmp_path):
    count = 50_000
    tensors = [Tensor(f"layers.{i}.w", "U8", (1,), payload_offset=i) for i in range(count)]
    path = tmp_path / "many.zark"
    payload = bytes(range(256)) * (count // 256 + 1)
    path.write_bytes(Container(tensors, payload=payload[:count]).build())
    tracemalloc.start()
    try:
        f = zarkload.open(path)
        opened, _ = tracemalloc.get_traced_memory()
        got = f.get("layers.777.w")
        assert "layers.49999.w" in f and "layers.50000.w" not in f and 5 not in f
        assert len(f) == count
    finally:
        tracemalloc.stop()
    # One tuple, list, str and ints per tensor would take well over 10 MB.
    assert opened < 2_000_000, opened
    assert got.tolist() == [777 % 256]
    names = f.keys()
    assert names[:2] == ["layers.0.w", "layers.1.w"] and len(names) == count
    assert f.info("layers.3.w").payload_offset == 3
    with pytest.raises(KeyError, match="no tensor named"):
        f.info("layers.x.w")
    f.close()


# ---- many small tensors read together ----------------------------------------------------------


def _mixed_tensors() -> dict[str, object]:
    tensors: dict[str, object] = {}
    for i in range(300):
        n = int(RNG.integers(0, 40))
        dtype = [np.int8, np.float16, np.float32, np.int64][i % 4]
        tensors[f"s{i}"] = RNG.integers(-100, 100, size=(n,)).astype(dtype)
    tensors["scalar"] = np.array(2.5, np.float64)
    tensors["matrix"] = RNG.standard_normal((33, 17)).astype(np.float32)
    tensors["large"] = RNG.standard_normal((3 << 20) // 8)
    tensors["f4"] = zarkload.PackedF4(RNG.integers(0, 256, size=3, dtype=np.uint8), (5,))
    return tensors


@pytest.mark.parametrize("alignment", [32, 1, 8, 4096])
@pytest.mark.parametrize("threads", [1, 3])
def test_small_neighbours_load_correctly(tmp_path, alignment, threads):
    tensors = _mixed_tensors()
    path = tmp_path / "m.zark"
    zarkload.save(tensors, path, alignment=alignment)
    got = zarkload.load(path, threads=threads)
    assert list(got) == list(tensors)
    for name, expected in tensors.items():
        if isinstance(expected, zarkload.PackedF4):
            assert got[name].tobytes() == expected.packed.tobytes()
            continue
        assert got[name].dtype == expected.dtype and got[name].shape == expected.shape, name
        assert np.array_equal(got[name], expected), name
    # Arrays are writable and independent of one another.
    before = got["s1"].copy()
    got["s0"][...] = 0
    got["s2"][...] = 0
    assert np.array_equal(got["s1"], before)
    assert all(a.flags.writeable for a in got.values())
    subset = zarkload.load(path, ["s5", "large", "s5", "s4"], threads=threads)
    assert list(subset) == ["s5", "large", "s4"]
    assert np.array_equal(subset["s4"], tensors["s4"])


def test_adjacent_small_tensors_are_read_together(tmp_path):
    from zarkload.loading import reading as _reading
    path = tmp_path / "m.zark"
    zarkload.save({f"t{i}": np.full(8, i, np.int32) for i in range(2000)}, path)
    with zarkload.open(path) as f:
        records = [f.record(n) for n in f.keys()]
        arrays = f.load(threads=1)
    assert [int(arrays[f"t{i}"][0]) for i in range(2000)] == list(range(2000))
    plan = _reading.plan_load(str(path), records, 4, _reading.HostArrays())
    assert sum(len(lane.reads) for lane in plan.lanes) == 1


# ---- the first fault of a directory is the one reported ----------------------------------


def _entries(*tensors: Tensor, truncate: int = 0) -> bytes:
    data = Container(list(tensors), payload=bytes(64)).build()
    return data[:len(data) - truncate] if truncate else data


FIRST_FAULT = {
    "repeat before a bad flag": (
        _entries(Tensor("a", "U8", (1,)), Tensor("a", "U8", (1,), payload_offset=1),
                 Tensor("c", "U8", (1,), payload_offset=2, dir_flags=64)),
        ": duplicate tensor name: a"),
    "bad flag before a repeat": (
        _entries(Tensor("a", "U8", (1,)), Tensor("b", "U8", (1,), dir_flags=64),
                 Tensor("a", "U8", (1,), payload_offset=2)),
        ": tensor b has unknown directory flags"),
    "repeat in the entry that fails": (
        _entries(Tensor("a", "U8", (1,)), Tensor("a", "U8", (1,), dir_flags=64)),
        ": duplicate tensor name: a"),
    "the earlier of two repeats": (
        _entries(Tensor("b", "U8", (1,)), Tensor("a", "U8", (1,), payload_offset=1),
                 Tensor("a", "U8", (1,), payload_offset=2),
                 Tensor("b", "U8", (1,), payload_offset=3)),
        ": duplicate tensor name: a"),
    "empty name read, then the file ends": (
        Container([Tensor("", "U8", (1,)), Tensor("", "U8", (1,))], tensor_count=3).head(),
        ": duplicate tensor name: "),
}


@pytest.mark.parametrize("case", list(FIRST_FAULT), ids=list(FIRST_FAULT))
def test_first_fault_of_a_directory_is_reported(tmp_path, case):
    data, message = FIRST_FAULT[case]
    path = tmp_path / "bad.zark"
    path.write_bytes(data)
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(RuntimeError) as native:
            zarkload.cpp.parse_metadata_fd(fd, str(path), len(data))
    finally:
        os.close(fd)
    assert str(native.value) == str(path) + message
    with pytest.raises(zarkload.ZarkError) as e:
        zarkload.open(path)
    assert str(e.value) == str(path) + message


# ---- memory a compressed load takes -----------------------------------------------------

_FAULTS = """
import resource, sys, zarkload
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
zarkload.load(sys.argv[1])
print(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
"""


def _load_faults(path) -> int:
    """Minor page faults of one load of `path` in a fresh interpreter."""
    done = subprocess.run([sys.executable, "-c", _FAULTS, str(path)], capture_output=True,
                          text=True, timeout=300, env=clean_env())
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


# A sanitizer's allocator holds freed blocks back from reuse, so there every
# buffer is fresh memory whatever the decoder does.
@pytest.mark.skipif(bool(SANITIZER_PRELOAD), reason="page faults follow the sanitizer's "
                    "allocator, not the decoder's reuse")
@pytest.mark.parametrize("options", [
    {}, {"checksum": "crc32"}, {"shuffle": False}, {"chunk_size": 256 << 10},
], ids=["shuffled", "crc32", "unshuffled", "small-chunks"])
def test_a_chunked_load_takes_fresh_memory_for_its_arrays_alone(tmp_path, options):
    # Values from a small set compress whether shuffled or not.
    model = {f"w{i}": RNG.integers(0, 16, 4 << 20).astype(np.float32) for i in range(4)}
    zarkload.save(model, tmp_path / "raw.zark")
    zarkload.save(model, tmp_path / "zstd.zark", compression="zstd", **options)
    with zarkload.open(tmp_path / "zstd.zark") as f:
        assert all(f.info(n).storage_format == "chunked_raw_dense" for n in model)
    pages = sum(a.nbytes for a in model.values()) // os.sysconf("SC_PAGE_SIZE")
    raw, packed = _load_faults(tmp_path / "raw.zark"), _load_faults(tmp_path / "zstd.zark")
    # Decoding buffers reused chunk after chunk cost a few hundred faults per
    # thread; buffers taken afresh for every chunk cost several per page.
    assert packed - raw < pages // 8, (packed, raw, pages)


# ---- a damaged directory in a saved container ------------------------------------

DIRECTORY_KEY = b"zark.directory_crc32"
HEADER_KEY = b"zark.header_crc32"


def value_at(data: bytes, key: bytes) -> int:
    """The file offset of the u32 value of the metadata entry `key`."""
    return data.index(key) + len(key) + 4


# Bytes of the scalar typed values (codes 0-10); 11 is a string.
_VALUE_SIZES = [1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 1]


def first_entry_fields(data: bytes) -> tuple[int, dict[str, int]]:
    """The end of the metadata (scalar and string values only) and the file
    offsets of the first tensor entry's optional fields."""
    (count,) = struct.unpack_from("<Q", data, 16)
    at = 24
    for _ in range(count):
        (key_length,) = struct.unpack_from("<Q", data, at)
        at += 8 + key_length
        (code,) = struct.unpack_from("<I", data, at)
        at += 4
        at += 8 + struct.unpack_from("<Q", data, at)[0] if code == 11 else _VALUE_SIZES[code]
    return at, entry_fields(data, at)


def entry_fields(data: bytes, at: int) -> dict[str, int]:
    """The file offsets of the optional fields of the tensor entry at `at`,
    and of its end."""
    (name_length,) = struct.unpack_from("<I", data, at)
    at += 4 + name_length
    flags, rank = struct.unpack_from("<II", data, at)
    at += 8 + 8 * rank
    (dtype_length,) = struct.unpack_from("<I", data, at)
    at += 4 + dtype_length + 8
    fields = {}
    if flags & 1:
        (format_length,) = struct.unpack_from("<I", data, at)
        at += 4 + format_length
    for bit, name, width in ((2, "stored_nbytes", 8), (4, "tensor_flags", 4), (8, "codec", 4),
                             (16, "shuffle", 4), (32, "checksum", 36)):
        if flags & bit:
            fields[name] = at
            at += width
    fields["end"] = at
    return fields


def directories_end(data: bytes, f: zarkload.ZarkFile) -> int:
    """Where the last directory of the saved file `data` (open as `f`) ends."""
    at = first_entry_fields(data)[0]
    for _ in f.keys():
        at = entry_fields(data, at)["end"]
    return (at + 88 * f.metadata.get("zark.chunk_directory.count", 0) + 72 * len(f.segments)
            + 32 * len(f.moe_experts))


def weights() -> np.ndarray:
    rng = np.random.default_rng(5)
    return (rng.standard_normal(1 << 16) * 0.02).astype(np.float32)


# Each turns the saved file into one that decodes into other values. The
# layout allows every one of them, so only the directory checksum tells the
# damage from a file another producer wrote that way.
DAMAGES = {
    "shuffled-bit-cleared": (dict(chunk_size=None), lambda f: (f["tensor_flags"], 3, 1)),
    "shuffle-size-4-to-2": (dict(chunk_size=None), lambda f: (f["shuffle"], 4, 2)),
    "chunk-shuffled-bit-cleared": (dict(chunk_size=1 << 16),
                                   lambda f: (f["end"] + 44, 3, 1)),
}


@pytest.mark.parametrize("damage", DAMAGES)
def test_damaged_shuffle_fields_fail_the_load(tmp_path, damage):
    options, where = DAMAGES[damage]
    path = tmp_path / "m.zark"
    zarkload.save({"w": weights()}, path, compression="zstd", checksum="crc32", **options)
    data = bytearray(path.read_bytes())
    _, fields = first_entry_fields(bytes(data))
    offset, before, after = where(fields)
    assert data[offset] == before
    data[offset] = after
    path.write_bytes(bytes(data))
    with pytest.raises(zarkload.CorruptFileError, match="directory checksum mismatch"):
        zarkload.load(path)


def test_saved_checksums_are_zlibs_crc32s_of_the_directories_and_the_header(tmp_path):
    path = tmp_path / "m.zark"
    # Alignment 1 puts the payload area right after the last directory.
    zarkload.save({"w": weights(), "ids": np.arange(5)}, path, compression="zstd",
                  chunk_size=1 << 16, segments=[{"tensors": ["ids"]}], alignment=1)
    data = path.read_bytes()
    metadata_end, _ = first_entry_fields(data)
    with zarkload.open(path) as f:
        head = bytearray(data[:f.header_length])
        directories = data[metadata_end:f.header_length]
        assert f.directory_crc32 == zlib.crc32(directories)
        header_value = value_at(data, HEADER_KEY)
        assert header_value == metadata_end - 4
        head[header_value:header_value + 4] = bytes(4)
        assert f.header_crc32 == zlib.crc32(head)
        assert not {"zark.directory_crc32", "zark.header_crc32"} & set(f.metadata)
    (stored,) = struct.unpack_from("<I", data, value_at(data, DIRECTORY_KEY))
    assert stored == zlib.crc32(directories)
    (stored,) = struct.unpack_from("<I", data, header_value)
    assert stored == zlib.crc32(head)


# ---- every bit before the payloads is covered ---------------------------------------
# A flipped bit anywhere in the header, metadata or directories of a saved
# file is refused when the file is opened, or changes nothing that is read:
# the alignment (its key and its value), which places every payload, above all.

def _outcome(path, expected: dict[str, np.ndarray]) -> str:
    """"refused" at open, "same" when copied and mapped loads give `expected`
    bit for bit, else what went wrong."""
    try:
        f = zarkload.open(path)
    except zarkload.CorruptFileError:
        return "refused"
    except Exception as e:
        return f"refused as {type(e).__name__}: {e}"
    with f:
        try:
            loads = [f.load(), f.load(mmap=True)]
        except Exception as e:
            return f"opened, then {type(e).__name__}: {e}"
    for got in loads:
        if set(got) != set(expected) or any(got[n].tobytes() != a.tobytes()
                                            for n, a in expected.items()):
            return "other values"
    return "same"


def _flip_in_place(fd: int, at: int, mask: int) -> int:
    (old,) = os.pread(fd, 1, at)
    os.pwrite(fd, bytes([old ^ mask]), at)
    return old


HEADER_SCANS = {
    "raw-aligned-4096": (dict(alignment=4096), False),
    "raw": ({}, False),
    "zstd-chunks-aligned-4096": (dict(alignment=4096, compression="zstd",
                                      chunk_size=1 << 13), True),
    "zstd-chunks": (dict(compression="zstd", chunk_size=1 << 13), True),
}


@pytest.mark.parametrize("scan", HEADER_SCANS)
def test_every_flipped_bit_of_the_header_is_refused_or_harmless(tmp_path, scan):
    options, compressible = HEADER_SCANS[scan]
    tensors = {"w": (np.arange(1 << 12) % 97).astype(np.float32) if compressible
               else RNG.standard_normal(1 << 10).astype(np.float32),
               "ids": np.arange(7, dtype=np.int64)}
    path = tmp_path / "m.zark"
    zarkload.save(tensors, path, metadata={"general.name": "scanned"}, **options)
    data = path.read_bytes()
    with zarkload.open(path) as f:
        header_length, end = f.header_length, directories_end(data, f)
    wrong = []
    fd = os.open(path, os.O_RDWR)
    try:
        # Every bit up to the end of the directories; the padding after them,
        # which no reader looks at, a byte at a time.
        flips = [(at, 1 << bit) for at in range(end) for bit in range(8)]
        flips += [(at, 0xFF) for at in range(end, header_length)]
        for at, mask in flips:
            old = _flip_in_place(fd, at, mask)
            try:
                result = _outcome(path, tensors)
            finally:
                os.pwrite(fd, bytes([old]), at)
            if result not in ("refused", "same"):
                wrong.append((at, mask, result))
    finally:
        os.close(fd)
    assert wrong == []
    assert _outcome(path, tensors) == "same"


def _older_file(path, values: np.ndarray) -> None:
    """A file as containers were written before the header checksum: the
    directory checksum alone, with a non-default alignment."""
    c = Container([Tensor("w", "F32", values.shape)], metadata={"general.alignment": 4096},
                  payload=values.tobytes(), alignment=4096).sealed()
    path.write_bytes(c.build())


def _write_file(path, values: np.ndarray) -> None:
    """A file from zarkload.cpp.write_file, which stores neither checksum."""
    import zarkload.cpp as zc
    source = path.with_suffix(".bin")
    source.write_bytes(values.tobytes())
    zc.write_file(str(path), [{"name": "w", "logical_dtype": "F32", "shape": list(values.shape),
                               "payload_offset": 0, "src_filename": str(source),
                               "src_offset": 0}], {"general.alignment": 4096}, 4096)


@pytest.mark.parametrize("write", [_older_file, _write_file], ids=["directory-checksum-only",
                                                                    "write_file"])
def test_files_without_a_header_checksum_load_as_before(tmp_path, write):
    values = np.arange(12, dtype=np.float32).reshape(3, 4)
    path = tmp_path / "m.zark"
    write(path, values)
    with zarkload.open(path) as f:
        assert f.header_crc32 is None and f.header_length == 4096
        for mapped in (False, True):
            assert f.load(mmap=mapped)["w"].tobytes() == values.tobytes()


# ---- byte-shuffled layouts our writers never produce -----------------------------
# Other producers may shuffle by any size that divides the bytes, shuffle
# payloads they do not compress, and mix shuffled and unshuffled, raw and
# compressed chunks in one tensor. Every reader decodes them.

def _bytes_of(arrays: dict[str, np.ndarray]) -> dict[str, bytes]:
    return {name: np.ascontiguousarray(a).tobytes() for name, a in arrays.items()}


def _load_cpp(path) -> dict[str, bytes]:
    """Every tensor through zarkload.cpp's parse and decoders."""
    import ctypes
    import zarkload.cpp as zc
    fd = os.open(path, os.O_RDONLY)
    try:
        found = zc.parse_metadata_fd(fd, str(path), os.path.getsize(path))
        out = {}
        for r in map(Record.of, found["tensor_records"]):
            buffer = ctypes.create_string_buffer(max(r.logical_nbytes, 1))
            address = ctypes.addressof(buffer)
            if r.storage_format == "chunked_raw_dense":
                zc.decode_chunks_fd(fd, str(path), r.name, found["header_length"],
                                    [dict(zip(CHUNK_KEYS, c)) for c in r.chunks],
                                    r.logical_nbytes, r.shuffle_elem_size, address, False)
            else:
                zc.decode_payload_fd(fd, str(path), r.name,
                                     found["header_length"] + r.payload_offset, r.stored_nbytes,
                                     r.logical_nbytes, r.flags, r.codec, r.shuffle_elem_size,
                                     r.checksum_type, r.checksum, address, False)
            out[r.name] = buffer.raw[:r.logical_nbytes]
        return out
    finally:
        os.close(fd)


def _load_from_memory(path) -> dict[str, bytes]:
    """Every tensor through the decoders of stored bytes held in memory, as
    loads from object storage decode them."""
    from zarkload import _native
    data = np.frombuffer(path.read_bytes(), np.uint8)
    out = {}
    with zarkload.open(path) as f:
        for name in f.keys():
            info = f.info(name)
            result = np.zeros(info.logical_nbytes, np.uint8)
            if info.storage_format == "chunked_raw_dense":
                _native.decode_chunks_memory(data.ctypes.data, data.size, 0, f.path, name,
                                             f.header_length, [dict(c) for c in info.chunks],
                                             info.logical_nbytes, info.shuffle_elem_size,
                                             result.ctypes.data, False)
            else:
                start = f.header_length + info.payload_offset
                stored = data[start:start + info.stored_nbytes]
                _native.decode_payload_memory(stored.ctypes.data, stored.size, f.path, name,
                                              info.stored_nbytes, info.logical_nbytes,
                                              info.flags, info.codec, info.shuffle_elem_size,
                                              info.checksum_type, info.checksum,
                                              result.ctypes.data, False)
            out[name] = result.tobytes()
    return out


def _get_each(path) -> dict[str, bytes]:
    with zarkload.open(path) as f:
        return _bytes_of({n: f.get(n) for n in f.keys()})


def _rows(path) -> dict[str, bytes]:
    """Rows 1..3 of every tensor, read through get_slice."""
    with zarkload.open(path) as f:
        return {n: np.ascontiguousarray(f.get_slice(n)[1:3]).tobytes() for n in f.keys()}


SHUFFLED_READERS = {
    "load": lambda p: _bytes_of(zarkload.load(p)),
    "load-on-lanes": lambda p: _bytes_of(zarkload.load(p, threads=4)),
    "get": _get_each,
    "mapped": lambda p: _bytes_of(zarkload.load(p, mmap=True)),
    "bytes": lambda p: _bytes_of(zarkload.load(p.read_bytes())),
    "zarkload.cpp": _load_cpp,
    "stored-bytes-in-memory": _load_from_memory,
}


@pytest.mark.parametrize("reader", SHUFFLED_READERS)
def test_every_shuffled_layout_decodes_as_numpy_unshuffles_it(tmp_path, reader):
    c, expected = shuffled_layouts()
    path = tmp_path / "shuffled.zark"
    path.write_bytes(c.build())
    got = SHUFFLED_READERS[reader](path)
    assert set(got) == set(expected)
    for name, (_, _, data) in expected.items():
        assert got[name] == data, name


def test_rows_of_every_shuffled_layout(tmp_path):
    c, expected = shuffled_layouts()
    path = tmp_path / "shuffled.zark"
    path.write_bytes(c.build())
    got = _rows(path)
    for name, (dtype, shape, data) in expected.items():
        row = len(data) // shape[0]
        assert got[name] == data[row:3 * row], name


def test_tensor_info_carries_every_field_of_the_directory_record(tmp_path):
    # TensorInfo is built positionally from the parsed record, so the two
    # field lists must not drift apart.
    assert [f.name for f in dataclasses.fields(TensorInfo)] == list(Record._fields)
    path = tmp_path / "m.zark"
    w = np.arange(3 << 18, dtype=np.float32).reshape(3, -1)
    zarkload.save({"w": w}, path, compression="zstd", chunk_size=1 << 20, checksum="crc32")
    with zarkload.open(path) as f:
        info, record = f.info("w"), f.record("w")
    assert info.shape == (3, 1 << 18) and info.dtype == "F32" and info.name == "w"
    assert info.storage_format == "chunked_raw_dense" and len(info.chunks) == 3
    assert [list(c) for c in info.chunks] == [list(CHUNK_KEYS)] * 3
    assert info.chunks[1]["logical_offset"] == 1 << 20 and info.checksum_kind == "crc32"
    assert info.stored_nbytes == record.stored_nbytes and info.flags == record.flags


def test_a_child_made_by_fork_loads_on_lanes_of_its_own(tmp_path):
    # Loads split over lanes run them on threads the process keeps; a child
    # made by fork has none of them, and must not queue its lanes for threads
    # that do not exist there.
    path = tmp_path / "m.zark"
    zarkload.save({"w": np.arange(3 << 20, dtype=np.float32)}, path)
    run_python(f"""
        import os, numpy as np, zarkload
        expected = np.arange(3 << 20, dtype=np.float32)
        assert (zarkload.load({str(path)!r}, threads=2)["w"] == expected).all()
        pid = os.fork()
        if pid == 0:
            ok = (zarkload.open({str(path)!r}).get("w") == expected).all()
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
    """, timeout=60, env=clean_env(TSAN_OPTIONS=":".join(filter(None, [
        # ThreadSanitizer refuses threads in a child forked from threads
        # unless told that this is meant.
        os.environ.get("TSAN_OPTIONS"), "die_after_fork=0"]))))
