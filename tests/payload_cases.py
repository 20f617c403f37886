"""Small independent helpers for payload tests: checksum fields, byte
shuffling, destination buffers, stored-payload files, and a container of
every byte-shuffled layout."""

from __future__ import annotations

import ctypes
import hashlib
import os
import struct
import zlib
from pathlib import Path

import numpy as np
import zstandard

from zarkload.format.dtypes import numpy_dtype
from zark_builder import Chunk, Container, Tensor

ZERO_FIELD = bytes(32)
NO_FD = 999_999  # a descriptor number that is never open: any read through it fails


def crc_field(stored: bytes) -> bytes:
    return struct.pack("<I", zlib.crc32(stored)) + bytes(28)


def sha_field(stored: bytes) -> bytes:
    return hashlib.sha256(stored).digest()


def shuffle(data: bytes, width: int) -> bytes:
    """Byte planes: plane i holds byte i of every element, in element order."""
    return b"".join(data[i::width] for i in range(width))


def open_fds() -> set[str]:
    return set(os.listdir("/proc/self/fd"))


class Destination:
    """A host buffer pre-filled with a sentinel, so untouched bytes show."""

    SENTINEL = 0xA5

    def __init__(self, size: int):
        self.size = size
        self.buffer = ctypes.create_string_buffer(bytes([self.SENTINEL]) * max(size, 1))
        self.address = ctypes.addressof(self.buffer)

    @property
    def bytes(self) -> bytes:
        return self.buffer.raw[: self.size]

    def untouched(self, start: int = 0, end: int | None = None) -> bool:
        return set(self.bytes[start:end]) <= {self.SENTINEL}


class PayloadFile:
    """A file holding stored payloads after a prefix, opened read-only."""

    def __init__(self, path: Path, prefix: bytes = b""):
        self.path = path
        self.data = bytearray(prefix)

    def add(self, stored: bytes) -> int:
        """Appends `stored` and returns its absolute offset."""
        offset = len(self.data)
        self.data += stored
        return offset

    def open(self) -> int:
        self.path.write_bytes(bytes(self.data))
        return os.open(self.path, os.O_RDONLY)


def io_log(fakes, tmp_path: Path, code: str, **settings: str) -> list[str]:
    """Runs `code` in a fresh interpreter under the preloaded file-I/O stand-in
    and returns its call log: one line per sendfile or pread, each ending in
    gil=1 or gil=0 for whether the interpreter lock was held."""
    from conftest import clean_env, run_python

    log = tmp_path / "io.log"
    env = clean_env(LD_PRELOAD=fakes.path("file_io"), FAKE_IO_LOG=str(log), **settings)
    run_python(code, env=env)
    return log.read_text().splitlines() if log.exists() else []


def element_order(stored: bytes, width: int) -> bytes:
    """numpy's own unshuffle of byte planes: the oracle the readers are held to."""
    return np.frombuffer(stored, np.uint8).reshape(width, -1).T.tobytes()


class _Payload:
    """Stored payloads laid end to end, each at an 8-byte boundary."""

    def __init__(self) -> None:
        self.data = b""

    def add(self, stored: bytes) -> int:
        at = len(self.data)
        self.data += stored + bytes(-len(stored) % 8)
        return at


def shuffled_layouts() -> tuple[Container, dict[str, tuple[str, tuple, bytes]]]:
    """A container of one tensor per byte-shuffled layout the format allows
    (our writers produce few of them: other producers may shuffle by any size
    dividing the bytes, shuffle payloads they do not compress, and mix
    shuffled and unshuffled, raw and compressed chunks in one tensor), and
    each tensor's (dtype, shape, logical bytes) as numpy unshuffles them."""
    rng = np.random.default_rng(31)
    payload = _Payload()
    tensors, chunks, expected = [], [], {}

    def uncompressed(size, flags, width):
        """Random bytes as stored before any compression, and what they decode to."""
        stored = rng.integers(0, 256, size, dtype=np.uint8).tobytes()
        return stored, element_order(stored, width) if flags & 2 else stored

    def nbytes(dtype, shape):
        return int(np.prod(shape)) * numpy_dtype(dtype).itemsize

    def whole(name, dtype, shape, flags, width, compress):
        stored, data = uncompressed(nbytes(dtype, shape), flags, width)
        expected[name] = (dtype, shape, data)
        stored = zstandard.ZstdCompressor().compress(stored) if compress else stored
        tensors.append(Tensor(name, dtype, shape, payload_offset=payload.add(stored),
                              stored_nbytes=len(stored) if compress else None,
                              tensor_flags=flags, codec=1 if compress else None,
                              shuffle=width))

    def chunked(name, dtype, shape, width, pieces, tensor_flags=None):
        tensors.append(Tensor(name, dtype, shape, storage_format="chunked_raw_dense",
                              stored_nbytes=0, tensor_flags=tensor_flags, shuffle=width))
        data, offset = b"", 0
        for chunk_id, (size, flags) in enumerate(pieces):
            stored, part = uncompressed(size, flags, width)
            data += part
            stored = zstandard.ZstdCompressor().compress(stored) if flags & 1 else stored
            chunks.append(Chunk(len(tensors) - 1, chunk_id, offset, size, payload.add(stored),
                                len(stored), codec=flags & 1, flags=flags))
            offset += size
        assert offset == nbytes(dtype, shape)
        expected[name] = (dtype, shape, data)

    whole("zstd-by-2-of-F32", "F32", (6, 4), 3, 2, True)
    whole("raw-by-8-of-U8", "U8", (4, 16), 2, 8, False)
    whole("raw-by-2-of-F16", "F16", (6, 4), 2, 2, False)
    whole("raw-by-3-of-BF16", "BF16", (3, 6), 2, 3, False)
    whole("size-without-the-bit", "F32", (2, 3), 0, 4, False)
    whole("zstd-with-size-without-the-bit", "F32", (6, 4), 1, 4, True)
    # A raw shuffled chunk beside a ZSTD one, the chunked tensor carrying
    # tensor flags of its own (which no reader uses).
    chunked("chunks-raw-and-zstd-shuffled", "F32", (8, 4), 4, [(64, 2), (64, 3)],
            tensor_flags=2)
    # An unshuffled ZSTD chunk, a shuffled raw one by 8 of an I16 tensor,
    # an unshuffled raw one.
    chunked("chunks-mixed-by-8", "I16", (12, 4), 8, [(32, 1), (32, 2), (32, 0)])
    return Container(tensors, chunks=chunks, payload=payload.data), expected
