"""zarkload._native.write_container reading tensor bytes from open files
("source": (fd, offset)) instead of memory ("data").

The oracle is the writer's own in-memory path, already checked against
independent tools in test_writer_streaming.py: the same bytes given from a
file must make the same container, byte for byte."""

from __future__ import annotations

import os

import ml_dtypes
import numpy as np
import pytest

import zarkload
from zarkload import _native
from conftest import clean_env, run_python

RNG = np.random.default_rng(7)
# Above the writer's 8 MiB copy piece, so whole raw tensors take several.
LARGE = (9 << 20) + 6


def weight_bytes(nbytes: int) -> np.ndarray:
    values = RNG.normal(0, 0.02, size=nbytes // 2).astype(ml_dtypes.bfloat16)
    return values.view(np.uint8)


def tensors() -> dict[str, np.ndarray]:
    return {"w": weight_bytes(30_000), "empty": np.zeros(0, np.uint8),
            "large": weight_bytes(LARGE), "odd": weight_bytes(3_002)}


def write_source(path, arrays: dict[str, np.ndarray], lead: int = 5) -> dict[str, int]:
    """Writes the arrays back to back after `lead` junk bytes; returns their offsets."""
    offsets, position = {}, lead
    with open(path, "wb") as f:
        f.write(b"j" * lead)
        for name, a in arrays.items():
            offsets[name] = position
            f.write(a.tobytes())
            position += a.nbytes
        f.write(b"trailing")
    return offsets


def record(name: str, array: np.ndarray, **fields) -> dict:
    """The writer's record of `array`'s bytes as BF16; `fields` adds "data" or
    "source" and the storage options."""
    return {"name": name, "logical_dtype": "BF16", "shape": [array.nbytes // 2], **fields}


def write(path, records, threads=2):
    return _native.write_container(str(path), records, {"general.name": "m"}, 32, [], [],
                                   threads, False)


@pytest.fixture
def source(tmp_path):
    arrays = tensors()
    offsets = write_source(tmp_path / "src.bin", arrays)
    fd = os.open(tmp_path / "src.bin", os.O_RDONLY)
    yield arrays, offsets, fd
    os.close(fd)


@pytest.mark.parametrize("checksum_type", [0, 1, 2])
@pytest.mark.parametrize("chunk_size", [0, 4096])
@pytest.mark.parametrize("codec", [0, 1])
def test_file_sources_write_the_same_container_as_memory(tmp_path, source, codec, chunk_size,
                                                         checksum_type):
    arrays, offsets, fd = source
    options = {"codec": codec, "chunk_size": chunk_size, "checksum_type": checksum_type,
               "shuffle": 2, "level": 1}
    from_memory = [record(n, a, data=a, **options) for n, a in arrays.items()]
    from_file = [record(n, a, source=(fd, offsets[n]), **options) for n, a in arrays.items()]
    assert write(tmp_path / "memory.zark", from_memory) == write(tmp_path / "file.zark", from_file)
    assert (tmp_path / "file.zark").read_bytes() == (tmp_path / "memory.zark").read_bytes()
    with zarkload.open(tmp_path / "file.zark") as f:
        for name, a in arrays.items():
            assert f.get(name).view(np.uint8).tobytes() == a.tobytes(), name
        if codec:
            assert f.info("large").compression == "zstd"


def test_sources_and_data_mix_in_one_call(tmp_path, source):
    arrays, offsets, fd = source
    options = {"codec": 1, "chunk_size": 65536, "checksum_type": 1, "shuffle": 2}
    mixed = [record(n, a, **options, **({"data": a} if i % 2 else {"source": (fd, offsets[n])}))
             for i, (n, a) in enumerate(arrays.items())]
    write(tmp_path / "mixed.zark", mixed, threads=3)
    write(tmp_path / "memory.zark", [record(n, a, data=a, **options) for n, a in arrays.items()])
    assert (tmp_path / "mixed.zark").read_bytes() == (tmp_path / "memory.zark").read_bytes()


@pytest.mark.parametrize("checksum_type", [0, 2])
def test_a_source_without_kernel_copies_is_read_through_a_buffer(tmp_path, checksum_type):
    """A memory file: the kernel may refuse to copy from it to a disk file,
    and the writer must then copy through its buffer."""
    data = weight_bytes(LARGE)
    fd = os.memfd_create("weights")
    try:
        os.write(fd, data.tobytes())
        write(tmp_path / "file.zark", [record("w", data, source=(fd, 0),
                                              checksum_type=checksum_type)])
    finally:
        os.close(fd)
    write(tmp_path / "memory.zark", [record("w", data, data=data, checksum_type=checksum_type)])
    assert (tmp_path / "file.zark").read_bytes() == (tmp_path / "memory.zark").read_bytes()


# ---- sources that cannot be read ------------------------------------------------------


STORAGE = {"streamed": {}, "worker-read": {"codec": 1}, "chunked": {"chunk_size": 1000}}


@pytest.mark.parametrize("options", list(STORAGE.values()), ids=list(STORAGE))
def test_short_source_is_refused_before_writing(tmp_path, source, options):
    arrays, offsets, fd = source
    w = arrays["w"]
    recs = [record("w", w, source=(fd, os.fstat(fd).st_size - w.nbytes + 1),
                   source_name="src.bin", **options)]
    with pytest.raises(RuntimeError, match=f"tensor w: source src.bin holds {os.fstat(fd).st_size} "
                                           f"bytes, but the tensor needs {w.nbytes} bytes"):
        write(tmp_path / "x.zark", recs)
    assert not (tmp_path / "x.zark").exists()


@pytest.mark.parametrize("options", list(STORAGE.values()), ids=list(STORAGE))
def test_a_source_that_ends_early_while_read_is_an_error(tmp_path, options):
    """/dev/null passes the up-front check (it has no size to check against)
    and then reads nothing."""
    data = weight_bytes(4000)
    fd = os.open(os.devnull, os.O_RDONLY)
    try:
        with pytest.raises(RuntimeError, match=r"x\.zark: tensor w: source null ended at byte 3, "
                                               r"but the tensor needs 4000 bytes from byte 3"):
            write(tmp_path / "x.zark", [record("w", data, source=(fd, 3), source_name="null",
                                               **options)])
    finally:
        os.close(fd)


@pytest.mark.parametrize("options", list(STORAGE.values()), ids=list(STORAGE))
def test_a_failing_read_names_the_tensor_and_source(tmp_path, options):
    """A pipe cannot be read at an offset: every read fails."""
    data = weight_bytes(4000)
    r, w = os.pipe()
    try:
        with pytest.raises(RuntimeError, match=r"tensor w: failed to read source descriptor "
                                               rf"{r} at byte 0: Illegal seek"):
            write(tmp_path / "x.zark", [record("w", data, source=(r, 0), **options)])
    finally:
        os.close(r)
        os.close(w)


def closed_fd(tmp_path) -> int:
    fd = os.open(tmp_path, os.O_RDONLY)
    os.close(fd)
    return fd


@pytest.mark.parametrize("make_fd, message", [
    (closed_fd, "is not an open file descriptor"),
    (lambda tmp_path: -1, "is not an open file descriptor"),
    (lambda tmp_path: os.open(tmp_path / "wo", os.O_WRONLY | os.O_CREAT), "is not open for reading"),
    (lambda tmp_path: os.open(tmp_path, os.O_RDONLY), "is a directory"),
], ids=["closed", "negative", "write-only", "directory"])
def test_bad_descriptors_are_refused_before_writing(tmp_path, make_fd, message):
    fd = make_fd(tmp_path)
    try:
        with pytest.raises(RuntimeError, match=f"x.zark: tensor w: source descriptor {fd} {message}"):
            write(tmp_path / "x.zark", [record("w", np.zeros(8, np.uint8), source=(fd, 0))])
    finally:
        if "open file" not in message:
            os.close(fd)
    assert not (tmp_path / "x.zark").exists()


@pytest.mark.parametrize("fields", [
    {"source": 3}, {"source": (3,)}, {"source": (3, -1)}, {"source": (1.5, 0)},
    {"source": (3, 0, 1)}, {"source": (0, 0), "data": np.zeros(8, np.uint8)}, {},
], ids=["int", "one", "negative-offset", "float-fd", "three", "both", "neither"])
def test_malformed_sources_are_type_errors(tmp_path, fields):
    with pytest.raises(TypeError, match="tensor w"):
        write(tmp_path / "x.zark", [{"name": "w", "logical_dtype": "U8", "shape": [8], **fields}])
    assert not (tmp_path / "x.zark").exists()


def test_the_output_cannot_be_a_source(tmp_path):
    path = tmp_path / "x.zark"
    path.write_bytes(bytes(64))
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(RuntimeError, match="output file is also a tensor source"):
            write(path, [record("w", np.zeros(8, np.uint8), source=(fd, 0))])
    finally:
        os.close(fd)
    assert path.read_bytes() == bytes(64)


# ---- memory ------------------------------------------------------------------------


def test_whole_raw_tensors_stream_without_a_buffer_of_their_size(tmp_path):
    """A 1 GiB tensor (a sparse file, so no disk is spent on the source) is
    written raw, with and without a checksum, under a 768 MiB address-space
    cap: only bounded pieces of it are ever held."""
    src = tmp_path / "big.bin"
    with open(src, "wb") as f:
        f.truncate(1 << 30)
    run_python(f"""
        import os
        from zarkload import _native
        fd = os.open({str(src)!r}, os.O_RDONLY)
        for checksum in (0, 1):
            rec = {{"name": "w", "logical_dtype": "U8", "shape": [1 << 30], "source": (fd, 0),
                    "checksum_type": checksum}}
            _native.write_container({str(tmp_path / "out.zark")!r}, [rec], {{}}, 32, [], [], 2,
                                    False)
    """, memory_cap=768 << 20, timeout=300, env=clean_env(OPENBLAS_NUM_THREADS="1"))
    with zarkload.open(tmp_path / "out.zark") as f:
        assert f.info("w").checksum_kind == "crc32"
        assert not f.get("w").any()  # the checksum taken over the pieces holds


def test_progress_hears_of_a_streamed_tensor_piece_by_piece(tmp_path, source):
    arrays, offsets, fd = source
    heard = []
    summary = _native.write_container(
        str(tmp_path / "x.zark"), [record(n, a, source=(fd, offsets[n])) for n, a in arrays.items()],
        {}, 32, [], [], 2, False, lambda start, end: heard.append((start, end)))
    starts = {start for start, _ in heard}
    ends = [end for _, end in heard]
    assert len(starts) == 1 and min(starts) >= summary["header_length"]
    assert ends == sorted(set(ends))
    assert ends[-1] == os.path.getsize(tmp_path / "x.zark")
    # "large" (9 MiB) alone is told in two pieces; the other two tensors once each
    assert len(heard) == 4
